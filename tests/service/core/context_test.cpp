#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "service/core/context.h"

using namespace std::chrono_literals;
using service::Context;

namespace {

TEST(Context, DeadlineAndCancellationReachChildren) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());

  auto expired = bg.WithTimeout(-1ms);
  EXPECT_TRUE(expired.Err() == service::DeadlineExceeded());
  EXPECT_EQ(expired.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(expired.Remaining(), 0ms);

  auto [parent, cancel] = bg.WithTimeout(10s).WithCancel();
  auto child = parent.WithValue(&parent, 5).WithTimeout(1h);
  EXPECT_LE(*child.Remaining(), 10s);  // the parent's earlier deadline applies
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(child.WaitFor(1h));
}

TEST(Context, ValuesAreFoundAlongTheChain) {
  static const char key1 = 0, key2 = 0;
  auto ctx = Context::Background().WithValue(&key1, std::string("a")).WithTimeout(1s).WithValue(&key2, 2);
  ASSERT_NE(ctx.Value(&key1), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(&key1)), "a");
  EXPECT_EQ(std::any_cast<int>(*ctx.Value(&key2)), 2);
  EXPECT_EQ(Context::Background().Value(&key1), nullptr);
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(1h));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace

// OnCancel: the callback runs on the cancelling thread, once, for a cancel
// anywhere along the chain; never after its registration is gone; at once
// when the context already is cancelled; and a deadline does not call it.
TEST(Context, OnCancelRunsOnceForACancelAlongTheChain) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(std::chrono::hours(1)).WithCancel();
  std::atomic<int> calls{0};
  std::thread::id ranOn;
  {
    auto reg = child.OnCancel([&] {
      ranOn = std::this_thread::get_id();
      ++calls;
    });
    std::thread([&, cancel = cancelParent] { cancel(); }).join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    cancelChild();  // the second cancel along the chain does not call it again
    EXPECT_EQ(calls.load(), 1);
  }
  // Already cancelled: called at once, on this thread.
  auto reg = child.OnCancel([&] {
    ranOn = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Context, OnCancelIsNotCalledAfterItsRegistrationOrForADeadline) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  { auto reg = ctx.OnCancel([&] { ++calls; }); }
  auto expired = ctx.WithTimeout(std::chrono::milliseconds(0));
  auto reg = expired.OnCancel([&] { calls += 10; });
  ASSERT_TRUE(expired.Done());
  EXPECT_EQ(calls.load(), 0);
  cancel();
  EXPECT_EQ(calls.load(), 10);  // the live registration only
}

// The owner may destroy what the callback uses right after the registration:
// its destruction waits for a call in progress on another thread.
TEST(Context, OnCancelRegistrationWaitsForACallInProgress) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  auto reg = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    finished = true;
  }));
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  bool destroyed = false, finishedFirst = false;
  std::thread owner([&] {
    reg.reset();
    std::lock_guard lk(mu);
    destroyed = true;
    finishedFirst = finished;
    cv.notify_all();
  });
  {
    // The owner cannot get past the registration while the callback is held
    // (given a moment to try; a correct wait never ends here).
    std::unique_lock lk(mu);
    EXPECT_FALSE(cv.wait_for(lk, 200ms, [&] { return destroyed; }));
    release = true;
    cv.notify_all();
  }
  owner.join();
  canceller.join();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(finishedFirst);
}
