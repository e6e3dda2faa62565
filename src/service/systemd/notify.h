// systemd integration: state notifications to the service manager and a
// watchdog feeder.
//
// The notifications go to the socket named by NOTIFY_SOCKET (systemd sets it
// for Type=notify units). Without it every call does nothing and returns no
// error, so the program runs the same outside systemd. The environment is
// left as it is, so later calls still reach the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/errors/error.h"

namespace service::systemd {

// "READY=1": start-up finished (the job worker is polling).
errors::Error Ready();
// "STOPPING=1": the service begins to stop (jobs drain).
errors::Error Stopping();
// "STATUS=<text>": one line shown by `systemctl status` (line breaks become
// blanks).
errors::Error Status(const std::string& text);
// "WATCHDOG=1": the watchdog ping.
errors::Error WatchdogPing();
// The watchdog interval the manager expects pings within (WatchdogSec=);
// zero when the watchdog is off or meant for another process.
std::chrono::microseconds WatchdogInterval();

// Pings the watchdog every half interval while `check` reports the process
// alive (an empty Error); while it does not, pings are withheld so the
// manager restarts a stuck process. The change into and out of that state is
// logged (with the reason) once each. With a zero interval nothing runs.
class WatchdogFeeder {
 public:
  using Check = std::function<errors::Error()>;
  using Ping = std::function<errors::Error()>;

  WatchdogFeeder(std::chrono::microseconds interval, Check check, Ping ping = WatchdogPing);
  ~WatchdogFeeder();  // Stop()
  WatchdogFeeder(const WatchdogFeeder&) = delete;
  WatchdogFeeder& operator=(const WatchdogFeeder&) = delete;

  // Ends the feeding thread and waits for it. Idempotent.
  void Stop();

 private:
  void Run(std::chrono::microseconds period);

  const Check check_;
  const Ping ping_;
  // mu_ guards stop_; cv_ wakes the feeding thread to stop.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace service::systemd
