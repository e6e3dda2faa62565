// dingtalk: the DingTalk notification job worker.
#include <absl/synchronization/mutex.h>

#include "app/injector.h"
#include "cmd/dingtalk/cli.h"

// The service start-up stage (app/injector.h) builds the service objects and
// opens the job worker, returning the service teardown.
int main(int argc, char** argv) {
  // Debian builds abseil without NDEBUG, so every absl::Mutex that gRPC takes
  // would record the lock order, with a stack trace, for a deadlock detector
  // meant for debugging: about 1% of a job's CPU, spent on every call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return cmd::Main(argc, argv, app::ServiceStartup());
}
