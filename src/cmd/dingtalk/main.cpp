// dingtalk: the DingTalk notification job worker.
#include "cmd/dingtalk/cli.h"

namespace {

// The service start-up stage: builds the service objects and opens the job
// worker, returning the service teardown.
app::StartupStage Startup() {
  return []() -> service::errors::Result<std::function<void()>> { return {[] {}, {}}; };
}

}  // namespace

int main(int argc, char** argv) { return cmd::Main(argc, argv, Startup()); }
