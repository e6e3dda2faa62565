/*
 * Sends state lines to systemd and runs a thread that pings the watchdog while a check passes. The
 * notification functions go through Send, which turns a negative sd_notify result into an Error.
 * WatchdogFeeder starts its thread in the constructor, Run repeats check and ping, and Stop sets
 * stop_, wakes the thread and joins it.
 */
#include "service/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "service/logger/logger.h"

namespace service::systemd {

namespace {

errors::Error Send(const std::string& state) {
  int r = ::sd_notify(0, state.c_str());
  // sd_notify returns a negative errno on failure. Only the name before '=' goes into the message,
  // so a long status text is left out.
  if (r < 0) return errors::Errorf("sd_notify {}: {}", state.substr(0, state.find('=')), std::strerror(-r));
  return {};
}

}  // namespace

errors::Error Ready() { return Send("READY=1"); }

errors::Error Stopping() { return Send("STOPPING=1"); }

errors::Error Status(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // A newline separates assignments in the sd_notify protocol, so one inside the text would
    // start a second assignment.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return Send("STATUS=" + line);
}

errors::Error WatchdogPing() { return Send("WATCHDOG=1"); }

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

WatchdogFeeder::WatchdogFeeder(std::chrono::microseconds interval, Check check, Ping ping)
    : check_(std::move(check)), ping_(std::move(ping)) {
  if (interval.count() <= 0) return;
  // An interval of 30 s gives a ping about every 15 s, leaving room for a late round.
  thread_ = std::thread([this, period = interval / 2] { Run(period); });
}

WatchdogFeeder::~WatchdogFeeder() { Stop(); }

void WatchdogFeeder::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WatchdogFeeder::Run(std::chrono::microseconds period) {
  bool withheld = false;
  std::unique_lock lock(mu_);
  while (!stop_) {
    // check_ and ping_ run unlocked so that Stop can set stop_ meanwhile; its join still waits for
    // a call in progress to return.
    lock.unlock();
    auto err = check_();
    if (!err) {
      if (withheld) logger::Infof("watchdog: alive again, pings resumed");
      withheld = false;
      if (auto ping_err = ping_()) logger::Warnf("watchdog: {}", ping_err.Text());
    } else if (!withheld) {
      withheld = true;
      std::string why = err.Text();
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      logger::Errorf("watchdog: not alive, pings withheld: {}", why);
    }
    lock.lock();
    cv_.wait_for(lock, period, [this] { return stop_; });
  }
}

}  // namespace service::systemd
