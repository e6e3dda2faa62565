// dingtalk: the DingTalk notification job worker.
#include "app/injector.h"
#include "cmd/dingtalk/cli.h"

// The service start-up stage (app/injector.h) builds the service objects and
// opens the job worker, returning the service teardown.
int main(int argc, char** argv) { return cmd::Main(argc, argv, app::ServiceStartup()); }
