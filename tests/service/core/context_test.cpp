#include <gtest/gtest.h>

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
