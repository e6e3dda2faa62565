#include "app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/config/config.h"
#include "service/zeebe/oauth.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"

namespace app {

namespace errors = service::errors;
namespace logger = service::logger;

namespace {

// Signals delivered to the process are taken by one receiver thread with
// sigwait (the signals are blocked in every thread, so no handler runs) and
// put into a queue with room for exactly one; while it is full, further
// signals are dropped.
class SignalQueue {
 public:
  static std::shared_ptr<SignalQueue> Subscribe(const std::vector<int>& signals) {
    auto q = std::make_shared<SignalQueue>();
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    // Blocked here, on the main thread, before any other thread of the
    // service starts: every thread created later inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The receiver lives until the process ends; it holds the queue.
    std::thread([q, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        q->Offer(sig);
      }
    }).detach();
    return q;
  }

  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return full_; });
    full_ = false;
    return sig_;
  }

 private:
  void Offer(int sig) {
    {
      std::lock_guard lock(mu_);
      if (full_) return;  // no room: dropped
      sig_ = sig;
      full_ = true;
    }
    cv_.notify_one();
  }

  std::mutex mu_;  // guards sig_ and full_
  std::condition_variable cv_;
  int sig_ = 0;
  bool full_ = false;
};

errors::Result<std::function<void()>> InitLogger() { return logger::NewLogger(config::C.Log); }

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Option SetStartupStage(StartupStage stage) {
  return [stage = std::move(stage)](options& o) { o.Startup = stage; };
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

errors::Result<std::function<void()>> Init(const service::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }

  config::MustLoad({o.ConfigFile});
  // The conventional ZEEBE_* / CAMUNDA_* variables fill what the file left empty.
  service::zeebe::ApplyEnvironment(config::C.Zeebe);
  config::PrintWithJSON();

  // Written before logging is set up: always text form on standard error.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                 static_cast<long>(::getpid()));

  auto log = InitLogger();
  if (log.err) return {nullptr, log.err};
  std::function<void()> log_cleanup = log.value;

  std::function<void()> service_teardown;
  if (o.Startup) {
    auto started = o.Startup(config::C);
    if (started.err) {
      if (log_cleanup) log_cleanup();
      return {nullptr, started.err};
    }
    service_teardown = std::move(started.value);
  }

  return {[service_teardown, log_cleanup] {
            if (service_teardown) service_teardown();
            if (log_cleanup) log_cleanup();
          },
          {}};
}

errors::Error Run(const service::Context& ctx, const std::vector<Option>& opts) {
  // Writes to a peer that has gone away must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto queue = SignalQueue::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT});

  auto init = Init(ctx, opts);
  if (init.err) return init.err;

  for (;;) {
    int sig = queue->Take();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig == SIGHUP) continue;
    break;
  }

  if (init.value) init.value();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Ends at once, like the end of a Go program: threads that outlive the
  // teardown (library internals) never meet destroyed statics.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace app
