#include <gtest/gtest.h>

#include <algorithm>

#include "service/metrics/listener.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using service::metrics::Health;
using service::metrics::Listener;
using service::metrics::Metrics;

testsupport::RunOutput RunDingtalk(const std::vector<std::string>& args) {
  std::vector<std::string> argv{DINGTALK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunCommand(argv, 120s);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

class CliHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Start("127.0.0.1:0", metrics_, health_);
    ASSERT_FALSE(l.err) << l.err.Text();
    listener_ = std::move(l.value);
    base_ = "http://127.0.0.1:" + std::to_string(listener_->Port());
  }

  Health health_;
  Metrics metrics_{service::metrics::Options{}};
  std::unique_ptr<Listener> listener_;
  std::string base_;
};

TEST_F(CliHealth, ExitStatusFollowsTheAnswer) {
  auto r = RunDingtalk({"health", base_ + "/readyz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, base_ + "/readyz: 503 gateway: no successful poll yet\n");

  health_.PollSucceeded();
  r = RunDingtalk({"health", base_ + "/readyz"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, base_ + "/readyz: 200 ready\n");

  r = RunDingtalk({"health", "--timeout", "10", base_ + "/healthz"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, base_ + "/healthz: 200 ok\n");

  // Several reasons on one line.
  health_.SetStopping();
  health_.PollFailed("connection refused");
  r = RunDingtalk({"health", base_ + "/readyz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, base_ + "/readyz: 503 stopping; gateway: last poll failed: connection refused\n");

  r = RunDingtalk({"health", base_ + "/nothing-here"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output.rfind(base_ + "/nothing-here: 404", 0), 0u) << r.output;
}

TEST_F(CliHealth, NoAnswerIsUnhealthy) {
  std::string url = base_ + "/readyz";
  listener_->Stop();
  auto r = RunDingtalk({"health", url});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output.rfind("Get \"" + url + "\": ", 0), 0u) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;

  r = RunDingtalk({"health", "ftp://127.0.0.1/readyz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
}

TEST_F(CliHealth, AServerThatNeverAnswersRunsIntoTheTimeout) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/readyz";
  auto r = RunDingtalk({"health", "-t", "1", url});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output.rfind("Get \"" + url + "\": ", 0), 0u) << r.output;
}

TEST(CliHealthUsage, HelpNamesTheDefaultAddressAndNoConfigIsNeeded) {
  auto r = RunDingtalk({"health", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("http://127.0.0.1:9464/readyz"), std::string::npos) << r.output;
  r = RunDingtalk({"health", "-t", "0", "http://127.0.0.1:1/readyz"});
  EXPECT_NE(r.exit_code, 0) << r.output;
}

}  // namespace
