// deploy/dingtalk.service checked by systemd's own tools.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/files.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const char* const kUnit = DINGTALK_UNIT_FILE;

using testsupport::ReadFile;

// Every "Key=value" line (the last one wins), comments skipped.
std::map<std::string, std::string> Directives(const std::string& unit) {
  // Section headers are dropped, so a key used in two sections shares one entry here.
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// "command -v" is built into the shell, hence the sh; it exits with 0 only when the tool is found.
bool HaveSystemdAnalyze() {
  auto r = testsupport::RunCommand({"sh", "-c", "command -v systemd-analyze"}, 30s);
  return !r.err && r.value.exit_code == 0;
}

class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = ReadFile(kUnit);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a text
    // and a directory being there.
    ASSERT_FALSE(text_.empty()) << kUnit;
    auto dir = testsupport::MakeTempDir("unit");
    ASSERT_FALSE(dir.err) << dir.err.Text();
    dir_ = dir.value;
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, when dir_ may still be empty.
    if (!dir_.empty()) testsupport::RemoveAll(dir_);
  }
  // A copy under the same name whose ExecStart runs /bin/true (the installed
  // program does not exist here, and verify checks that it does).
  std::string Copy(const std::string& extra = "") {
    std::string copy = text_;
    // The blank at the end keeps the match to the whole program name and leaves the arguments in
    // place.
    const std::string from = "ExecStart=/usr/local/bin/dingtalk ";
    auto at = copy.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) copy.replace(at, from.size(), "ExecStart=/bin/true ");
    // The extra text lands in whichever section comes last in the unit.
    copy += extra;
    std::string path = dir_ + "/dingtalk.service";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // tool reads it. A second Copy in the same test overwrites the first.
    std::ofstream(path) << copy;
    return path;
  }

  std::string text_;
  std::string dir_;
};

TEST_F(ServiceUnit, DeclaresHowTheServiceRuns) {
  auto d = Directives(text_);
  const std::pair<const char*, const char*> want[] = {
      {"Type", "notify"},
      {"NotifyAccess", "main"},
      {"ExecStart", "/usr/local/bin/dingtalk --conf /etc/dingtalk/dingtalk.yaml"},
      {"Restart", "on-failure"},
      {"TimeoutStopSec", "30s"},  // above the 10 s job drain bound
      {"WatchdogSec", "30s"},
      {"User", "dingtalk"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"},
      {"SystemCallFilter", "@system-service"},
  };
  // A directive absent from the unit reads as an empty string here and so shows up as a mismatch.
  for (const auto& [key, value] : want) EXPECT_EQ(d[key], value) << key;
  // The script engine's JIT needs pages made executable at run time.
  EXPECT_EQ(d.count("MemoryDenyWriteExecute"), 0u);
}

TEST_F(ServiceUnit, SystemdAnalyzeVerifyFindsNothing) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  auto r = testsupport::RunCommand({"systemd-analyze", "verify", Copy()}, 120s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.exit_code, 0) << r.value.output;
  // The output need not be empty: it must only not mention this unit.
  EXPECT_EQ(r.value.output.find("dingtalk.service"), std::string::npos) << r.value.output;

  // The check does see mistakes in the unit.
  r = testsupport::RunCommand({"systemd-analyze", "verify", Copy("RestartSecs=5s\n")}, 120s);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The exit code is not compared for the faulty copy; the finding has to appear in the output,
  // naming both unit and key.
  EXPECT_NE(r.value.output.find("dingtalk.service"), std::string::npos) << r.value.output;
  EXPECT_NE(r.value.output.find("RestartSecs"), std::string::npos) << r.value.output;
}

TEST_F(ServiceUnit, HardeningKeepsTheExposureLow) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  // Exposure 0.0 (locked down) .. 10.0 (unprotected); 2.0 is well inside "OK".
  auto r = testsupport::RunCommand(
      {"systemd-analyze", "security", "--offline=true", "--threshold=20", "--no-pager", Copy()}, 120s);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The tool exits with an error when the exposure is above the threshold, which it takes times
  // ten: 20 stands for 2.0.
  EXPECT_EQ(r.value.exit_code, 0) << r.value.output;
  EXPECT_NE(r.value.output.find("Overall exposure level for dingtalk.service"), std::string::npos) << r.value.output;
}

}  // namespace
