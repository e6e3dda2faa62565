#include "service/systemd/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "service/metrics/health.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace errors = service::errors;
namespace systemd = service::systemd;

// The service manager's side: a unix datagram socket in a temporary
// directory, named in NOTIFY_SOCKET while the object lives.
class NotifySocket {
 public:
  NotifySocket() {
    auto dir = testsupport::MakeTempDir("notify");
    if (dir.err) return;
    dir_ = dir.value;
    path_ = dir_ + "/notify.sock";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) testsupport::RemoveAll(dir_);
  }
  bool Ok() const { return fd_ >= 0; }

  // The next datagram, waiting up to `timeout`; nullopt when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Datagrams already waiting, without blocking.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    while (auto d = Receive(0ms)) got.push_back(*d);
    return got;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(Notify, SendsEachStateToTheManagersSocket) {
  NotifySocket manager;
  ASSERT_TRUE(manager.Ok());
  struct Case {
    std::function<errors::Error()> call;
    const char* datagram;
  };
  const Case cases[] = {
      {systemd::Ready, "READY=1"},
      {[] { return systemd::Status("polling jobs of type dingtalk"); }, "STATUS=polling jobs of type dingtalk"},
      {[] { return systemd::Status("two\nlines\r"); }, "STATUS=two lines "},
      {systemd::WatchdogPing, "WATCHDOG=1"},
      {systemd::Stopping, "STOPPING=1"},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(manager.Receive(30s), std::optional<std::string>(c.datagram));
  }
  // NOTIFY_SOCKET stays set: a second notification arrives too.
  EXPECT_FALSE(systemd::Ready());
  EXPECT_EQ(manager.Receive(30s), std::optional<std::string>("READY=1"));
}

TEST(Notify, HarmlessOutsideSystemd) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(systemd::Ready());
  EXPECT_FALSE(systemd::Stopping());
  EXPECT_FALSE(systemd::Status("x"));
  EXPECT_FALSE(systemd::WatchdogPing());
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(systemd::WatchdogInterval(), 0us);
  // A feeder with no interval starts nothing and stops at once.
  std::atomic<int> checks{0};
  systemd::WatchdogFeeder feeder(0us, [&] {
    ++checks;
    return errors::Error();
  });
  feeder.Stop();
  EXPECT_EQ(checks, 0);
}

TEST(Notify, ASocketThatIsGoneIsAnError) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent-dir/notify.sock", 1);
  auto err = systemd::Ready();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(err.Text().rfind("sd_notify READY: ", 0), 0u) << err.Text();
}

TEST(Notify, WatchdogIntervalComesFromTheEnvironment) {
  std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::string pid;  // empty: unset
    std::chrono::microseconds want;
  };
  const Case cases[] = {
      {"30000000", self, 30s},
      {"30000000", "", 30s},
      {"30000000", std::to_string(::getpid() + 1), 0us},  // meant for another process
      {"0", self, 0us},
      {"nonsense", self, 0us},
  };
  for (const auto& c : cases) {
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) ::unsetenv("WATCHDOG_PID");
    else ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(systemd::WatchdogInterval(), c.want) << c.usec << " " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// The feeder pings while the health state says alive and withholds pings
// while a watched thread is stalled.
TEST(Notify, FeederThreadPingsOnlyWhileAlive) {
  NotifySocket manager;
  ASSERT_TRUE(manager.Ok());
  std::atomic<int64_t> now_ms{1000000};
  service::metrics::HealthOptions ho;
  ho.Now = [&] { return service::SteadyClock::time_point(std::chrono::milliseconds(now_ms.load())); };
  service::metrics::Health health(ho);
  auto poller = health.Register("poller");

  // Every check is counted, so the test waits for the feeder's turns rather
  // than for time.
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  auto wait_checks = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return checks >= n; });
  };
  systemd::WatchdogFeeder feeder(20ms, [&]() -> errors::Error {
    auto st = health.Alive();
    {
      std::lock_guard lock(mu);
      ++checks;
    }
    cv.notify_all();
    return st.ok ? errors::Error() : errors::Plain(st.detail);
  });

  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Receive(60s), std::optional<std::string>("WATCHDOG=1")) << i;

  now_ms += 31000;  // the poller stalls
  int at_stall;
  {
    std::lock_guard lock(mu);
    at_stall = checks;
  }
  // Once the turn after the stall has begun, every ping of earlier turns has
  // been sent; nothing may come from the turns after.
  ASSERT_TRUE(wait_checks(at_stall + 2));
  manager.Drain();
  ASSERT_TRUE(wait_checks(at_stall + 6));
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{});

  poller->Beat();  // progress again
  EXPECT_EQ(manager.Receive(60s), std::optional<std::string>("WATCHDOG=1"));
  feeder.Stop();
  feeder.Stop();
}

}  // namespace
