// The process lifecycle, exercised on the real program (and on a probe build
// with a controllable start-up stage): command-line outcomes and exit
// statuses, the start record, signals during start-up, running and teardown.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;
using testsupport::Occurrences;
using testsupport::ReadFile;

// A child process with standard output and standard error in two files.
class Child {
 public:
  // The static counter runs across all Child objects in this test process, so several children in
  // one directory keep separate files: out0 and err0, then out1 and err1. Only the second use
  // increments it, which gives both files of a child the same number.
  Child(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& env = {}) {
    static int seq = 0;
    out_ = dir / ("out" + std::to_string(seq));
    err_ = dir / ("err" + std::to_string(seq++));
    testsupport::ProcessOptions options;
    options.output_file = out_.string();
    options.error_file = err_.string();
    options.env = env;
    auto started = testsupport::Process::Start(args, options);
    EXPECT_FALSE(started.err) << started.err.Text();
    process_ = std::move(started.value);
  }
  ~Child() {
    if (process_) process_->Stop(0ms);  // SIGKILL when it still runs
  }

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  void Signal(int sig) const {
    if (process_) process_->Signal(sig);
  }
  // Gives up as soon as the child has exited, so a crash fails at once instead of after 15 s. The
  // file is read again afterwards because the text may have been written between the last read and
  // the exit.
  bool WaitErr(const std::string& text) {
    return Eventually([&] { return Err().find(text) != std::string::npos || Exited(); }, 15s) &&
           Err().find(text) != std::string::npos;
  }
  bool Exited() { return !process_ || !process_->Running(); }
  // The exit status; -1 when killed by a signal or still running after the wait.
  int ExitCode(std::chrono::milliseconds timeout = 15s) {
    if (!process_) return -1;
    auto status = process_->WaitFor(timeout);
    if (!status) {
      process_->Stop(0ms);
      return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // True once every signal sent to the process has been taken by the
  // process's signal receiver and the receiver waits again.
  bool SignalsTaken() {
    // The order matters: an empty pending set shows that the signals were picked up, and a thread
    // seen waiting after that shows that the receiver has finished with them. Looking at the
    // thread first could catch it before it had woken up.
    return Eventually([&] {
      std::string status = ReadFile("/proc/" + std::to_string(Pid()) + "/status");
      // ShdPnd is the hexadecimal mask of signals pending for the whole process, with signal n at
      // bit n-1. A waiting SIGQUIT (3) would show as 0000000000000004.
      if (status.find("ShdPnd:\t0000000000000000") == std::string::npos) return false;
      // The receiver thread is back in rt_sigtimedwait.
      std::string task_dir = "/proc/" + std::to_string(Pid()) + "/task";
      for (const auto& t : fs::directory_iterator(task_dir)) {
        // The syscall file of a blocked thread starts with the call number and a space. rfind with
        // position 0 is a prefix test, and the space keeps a longer number with the same leading
        // digits from matching.
        std::string sc = ReadFile(t.path() / "syscall");
        if (sc.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0) return true;
      }
      return false;
    }, 15s);
  }

 private:
  fs::path out_, err_;
  // Null when the start failed; the accessors then report pid -1, exited and exit code -1 instead
  // of dereferencing it.
  std::unique_ptr<testsupport::Process> process_;
};

// Group 1 is the run mode, which may be empty, and group 2 the process id. The anchors make it
// describe one whole line without its newline, as Lines() delivers it.
const std::regex kStartRecord(
    "^time=\"[0-9T:+Z-]+\" level=info msg=\"服务启动，运行模式：([a-z]*)，版本号：v3\\.0\\.3，进程号：([0-9]+)\" "
    "tag=__main__ version=v3\\.0\\.3$");

// A final newline adds no empty element: "a\nb\n" gives two lines and empty text gives none. The
// exact line counts in the tests rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the service itself (the probe's own records left out).
std::vector<std::string> ServiceLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : Lines(text)) {
    if (line.find("probe-") == std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep test processes running in parallel apart. Removing the
    // directory first clears what an earlier run with the same pid may have left.
    dir_ = fs::temp_directory_path() / ("lifecycle_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Config(const std::string& yaml, const std::string& name = "flow.yaml") {
    fs::path p = dir_ / "conf" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child is started with the returned path.
    std::ofstream(p) << yaml;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The probe only checks with stat that the file exists, so the content is irrelevant.
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "go"; }

  fs::path dir_;
};

// Level 4 lets info records through. The signal, exit and probe records are all info, so tests
// that wait for them need it.
const char* kInfoConfig = "RunMode: debug\nLog:\n  Level: 4\n";

TEST_F(LifecycleTest, VersionPrintsOneLineAndReadsNothing) {
  // The last variant names a configuration file that does not exist; the version must still be
  // printed with status 0.
  for (std::vector<std::string> args : {std::vector<std::string>{DINGTALK_BIN, "--version"},
                                        {DINGTALK_BIN, "-v"},
                                        {DINGTALK_BIN, "-v", "-c", Path("missing/flow.yaml")}}) {
    Child c(args, dir_);
    EXPECT_EQ(c.ExitCode(), 0) << args.back();
    EXPECT_EQ(c.Out(), "dingtalk version v3.0.3\n") << args.back();
    EXPECT_EQ(c.Err(), "") << args.back();
  }
}

TEST_F(LifecycleTest, HelpPrintsUsageAndStartsNothing) {
  for (const char* flag : {"-h", "--help", "help"}) {
    Child c({DINGTALK_BIN, flag, "-c", Path("missing/flow.yaml")}, dir_);
    EXPECT_EQ(c.ExitCode(), 0) << flag;
    std::string out = c.Out();
    EXPECT_THAT(out, HasSubstr("钉钉服务")) << flag;
    EXPECT_THAT(out, HasSubstr("--conf")) << flag;
    EXPECT_THAT(out, HasSubstr("配置文件(.json,.yaml,.toml)")) << flag;
    EXPECT_THAT(c.Err(), Not(HasSubstr("Fatal"))) << flag;
  }
}

TEST_F(LifecycleTest, MissingConfOptionIsLoggedAndExitsOne) {
  Child c({DINGTALK_BIN}, dir_);
  EXPECT_EQ(c.ExitCode(), 1);
  std::string err = c.Err();
  EXPECT_THAT(err, HasSubstr("--conf"));  // the usage
  // The usage text precedes the record, so this searches for a line inside the output. After C++
  // and regex unescaping the pattern expects a backslash before each quote around conf, as the
  // text format escapes quotes within msg.
  std::regex record(
      "(^|\n)time=\"[0-9T:+Z-]+\" level=error msg=\"Required flag \\\\\"conf\\\\\" not set\" tag=__main__ "
      "version=v3\\.0\\.3\n");
  EXPECT_TRUE(std::regex_search(err, record)) << err;
  EXPECT_THAT(err, Not(HasSubstr("服务启动")));
}

TEST_F(LifecycleTest, InvalidOptionsAreLoggedAndExitOne) {
  // Two kinds of bad input: an unknown option next to a valid configuration, and -c without its
  // value.
  for (std::vector<std::string> args :
       {std::vector<std::string>{DINGTALK_BIN, "--bogus", "-c", Config(kInfoConfig)}, {DINGTALK_BIN, "-c"}}) {
    Child c(args, dir_);
    EXPECT_EQ(c.ExitCode(), 1) << args[1];
    std::string err = c.Err();
    EXPECT_THAT(err, HasSubstr("Incorrect Usage.")) << args[1];
    EXPECT_TRUE(std::regex_search(err, std::regex("level=error msg=\".+\" tag=__main__ version=v3\\.0\\.3\n"))) << err;
    EXPECT_THAT(err, Not(HasSubstr("服务启动")));
  }
}

TEST_F(LifecycleTest, MissingConfigFileIsFatalWithStatusOne) {
  Child c({DINGTALK_BIN, "-c", Path("nope/flow.yaml")}, dir_);
  EXPECT_EQ(c.ExitCode(), 1);
  // regex_match must cover all of standard error, so nothing but this one line may be written. The
  // message gives the file name without its extension and the directory searched.
  EXPECT_TRUE(std::regex_match(
      c.Err(), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  Config File "
                          "\"flow\" Not Found in \"\\[" +
                          Path("nope") + "\\]\"\n")))
      << c.Err();
  EXPECT_EQ(c.Out(), "");
}

TEST_F(LifecycleTest, ConfOptionSpellingsStartTheServiceAndTerminateStops) {
  std::string conf = Config(kInfoConfig);
  // Covers the short, the long and the single-dash long form, a stray positional argument, and a
  // repeated option where the last value wins: the first path is missing, yet the service starts.
  for (std::vector<std::string> args : {std::vector<std::string>{PROBE_BIN, "-c", conf},
                                        {PROBE_BIN, "--conf=" + conf},
                                        {PROBE_BIN, "-conf", conf, "ignored-positional"},
                                        {PROBE_BIN, "-c", Path("missing/flow.yaml"), "-c", conf}}) {
    Child c(args, dir_);
    ASSERT_TRUE(c.WaitErr("服务启动")) << args[1] << ": " << c.Err();
    // The start record comes before the start-up stage, so this signal may arrive while the stage
    // still runs. It is then handled afterwards, and the same three lines result.
    c.Signal(SIGTERM);
    EXPECT_EQ(c.ExitCode(), 0) << args[1];
    auto lines = ServiceLines(c.Err());
    ASSERT_EQ(lines.size(), 3u) << c.Err();
    std::smatch m;
    // The match results point into lines[0], so the string has to outlive m.
    ASSERT_TRUE(std::regex_match(lines[0], m, kStartRecord)) << lines[0];
    EXPECT_EQ(m[1], "debug");
    EXPECT_EQ(m[2], std::to_string(c.Pid()));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" level=info msg=\"接收到信号[terminated]\" tag=__main__ version=v3.0.3"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(" level=info msg=\"服务退出\" tag=__main__ version=v3.0.3")) << lines[2];
  }
}

TEST_F(LifecycleTest, HangupIsLoggedAndIgnoredInterruptTearsDown) {
  Child c({PROBE_BIN, "-c", Config(kInfoConfig)}, dir_);
  ASSERT_TRUE(c.WaitErr("probe-startup-done")) << c.Err();
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitErr("接收到信号[hangup]")) << c.Err();
  // The default action of SIGHUP would end the process; still running shows that it is handled.
  EXPECT_FALSE(c.Exited());
  c.Signal(SIGINT);
  EXPECT_EQ(c.ExitCode(), 0);
  std::string err = c.Err();
  size_t hup = err.find("接收到信号[hangup]"), intr = err.find("接收到信号[interrupt]");
  size_t td = err.find("probe-teardown-done"), bye = err.find("服务退出");
  // npos is the largest size_t, so a missing later record would satisfy the EXPECT_LT checks
  // below. Each position is therefore checked first.
  ASSERT_NE(intr, std::string::npos) << err;
  ASSERT_NE(td, std::string::npos) << err;
  ASSERT_NE(bye, std::string::npos) << err;
  EXPECT_LT(hup, intr);
  EXPECT_LT(intr, td);
  EXPECT_LT(td, bye);
}

TEST_F(LifecycleTest, StopSignalDuringStartupIsTakenAfterStartup) {
  // The stage stays in WaitForFile until Touch creates the file, for at most 30 s.
  Child c({PROBE_BIN, "-c", Config(kInfoConfig)}, dir_, {"PROBE_STARTUP_WAIT_FILE=" + Path("release")});
  ASSERT_TRUE(c.WaitErr("probe-startup-begun")) << c.Err();
  c.Signal(SIGQUIT);
  // Without this wait, the missing record checked next could just mean that the signal had not
  // been received yet.
  ASSERT_TRUE(c.SignalsTaken());
  EXPECT_THAT(c.Err(), Not(HasSubstr("接收到信号")));
  Touch("release");
  EXPECT_EQ(c.ExitCode(), 0);
  std::string err = c.Err();
  size_t done = err.find("probe-startup-done"), quit = err.find("接收到信号[quit]");
  ASSERT_NE(done, std::string::npos) << err;
  ASSERT_NE(quit, std::string::npos) << err;
  EXPECT_LT(done, quit);
  EXPECT_THAT(err, HasSubstr("服务退出"));
}

TEST_F(LifecycleTest, SecondSignalDuringStartupIsLost) {
  Child c({PROBE_BIN, "-c", Config(kInfoConfig)}, dir_, {"PROBE_STARTUP_WAIT_FILE=" + Path("release")});
  ASSERT_TRUE(c.WaitErr("probe-startup-begun")) << c.Err();
  // Even if both signals are pending at once the outcome is fixed, since Linux delivers the lower
  // number first: SIGHUP is 1, SIGINT is 2.
  c.Signal(SIGHUP);
  c.Signal(SIGINT);  // the queue holds the hang-up: dropped
  ASSERT_TRUE(c.SignalsTaken());
  Touch("release");
  ASSERT_TRUE(c.WaitErr("接收到信号[hangup]")) << c.Err();
  EXPECT_FALSE(c.Exited());
  // Also shows that the queue accepts signals again once the hang-up has been taken out.
  c.Signal(SIGTERM);
  EXPECT_EQ(c.ExitCode(), 0);
  std::string err = c.Err();
  EXPECT_THAT(err, Not(HasSubstr("接收到信号[interrupt]")));
  EXPECT_THAT(err, HasSubstr("接收到信号[terminated]"));
}

TEST_F(LifecycleTest, SignalsDuringTeardownAreNotActedUpon) {
  Child c({PROBE_BIN, "-c", Config(kInfoConfig)}, dir_, {"PROBE_TEARDOWN_WAIT_FILE=" + Path("release")});
  ASSERT_TRUE(c.WaitErr("probe-startup-done")) << c.Err();
  c.Signal(SIGINT);
  ASSERT_TRUE(c.WaitErr("probe-teardown-begun")) << c.Err();
  c.Signal(SIGTERM);
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.SignalsTaken());
  Touch("release");
  EXPECT_EQ(c.ExitCode(), 0);
  std::string err = c.Err();
  // The prefix without a signal name counts records for any signal; the one found belongs to the
  // SIGINT that began the teardown.
  EXPECT_EQ(Occurrences(err, "接收到信号["), 1u) << err;
  EXPECT_EQ(Occurrences(err, "probe-teardown-done"), 1u);
  EXPECT_EQ(Occurrences(err, "服务退出"), 1u);
}

TEST_F(LifecycleTest, StartupFailureIsLoggedAndExitsOne) {
  // On failure the probe returns a null teardown function with the error, so neither teardown nor
  // exit records may appear.
  Child c({PROBE_BIN, "-c", Config(kInfoConfig)}, dir_, {"PROBE_STARTUP_FAIL=Redis客户端Ping错误: refused"});
  EXPECT_EQ(c.ExitCode(), 1);
  std::string err = c.Err();
  EXPECT_THAT(err, HasSubstr(" level=error msg=\"Redis客户端Ping错误: refused\" tag=__main__ version=v3.0.3\n"));
  EXPECT_THAT(err, Not(HasSubstr("服务退出")));
  EXPECT_THAT(err, Not(HasSubstr("probe-teardown")));
}

TEST_F(LifecycleTest, LoggingSetupFailureExitsOne) {
  std::string conf = Config("Log:\n  Level: 4\n  Output: file\n  OutputFile: " + Path("logs/d.log") +
                            "\n  MaxAge: 10080\n  RotationCount: 5\n");
  Child c({PROBE_BIN, "-c", conf}, dir_);
  EXPECT_EQ(c.ExitCode(), 1);
  std::string err = c.Err();
  EXPECT_THAT(err, HasSubstr(" level=error msg=\"options MaxAge and RotationCount cannot be both set\" tag=__main__"));
  EXPECT_THAT(err, Not(HasSubstr("probe-startup-begun")));  // the start-up stage never ran
}

TEST_F(LifecycleTest, StartRecordIsTextOnStandardErrorWhateverTheLogSettings) {
  std::string conf = Config("RunMode: release\nLog:\n  Level: 4\n  Format: json\n  Output: file\n  OutputFile: " +
                            Path("logs/dingtalk.log") + "\n  RotationTime: 60\n");
  Child c({PROBE_BIN, "-c", conf}, dir_);
  ASSERT_TRUE(c.WaitErr("服务启动")) << c.Err();
  c.Signal(SIGINT);
  EXPECT_EQ(c.ExitCode(), 0);
  auto lines = Lines(c.Err());
  // Lines() rather than ServiceLines(): the probe's records must have gone to the log file too,
  // leaving the start record alone here.
  ASSERT_EQ(lines.size(), 1u) << c.Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kStartRecord)) << lines[0];
  EXPECT_EQ(m[1], "release");

  // The configured name is a link, and ReadFile below reads the records through it.
  ASSERT_TRUE(fs::is_symlink(Path("logs/dingtalk.log")));
  auto records = ServiceLines(ReadFile(Path("logs/dingtalk.log")));
  ASSERT_EQ(records.size(), 2u);
  // The keys are expected in alphabetical order, with no further fields.
  std::regex json_record(
      "\\{\"level\":\"info\",\"msg\":\"(.+)\",\"tag\":\"__main__\",\"time\":\"[0-9T:+Z-]+\",\"version\":\"v3\\.0\\.3\"\\}");
  ASSERT_TRUE(std::regex_match(records[0], m, json_record)) << records[0];
  EXPECT_EQ(m[1], "接收到信号[interrupt]");
  ASSERT_TRUE(std::regex_match(records[1], m, json_record)) << records[1];
  EXPECT_EQ(m[1], "服务退出");
}

TEST_F(LifecycleTest, PrintConfigAndJsonRecordsOnStandardOutput) {
  // RunMode is left out on purpose and must be printed as an empty string; the password must
  // appear only in masked form.
  std::string conf = Config(R"({"PrintConfig": true, "Redis": {"Password": "hunter2"},
    "Log": {"Level": 4, "Format": "json", "Output": "stdout"}})", "flow.json");
  Child c({PROBE_BIN, "-c", conf}, dir_);
  ASSERT_TRUE(c.WaitErr("服务启动")) << c.Err();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.ExitCode(), 0);
  std::string out = c.Out();
  EXPECT_THAT(out, ::testing::StartsWith("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,\n"));
  EXPECT_THAT(out, HasSubstr("\"Password\": \"******\""));
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"接收到信号[terminated]\""));
  EXPECT_THAT(out, HasSubstr("\"msg\":\"服务退出\""));
  EXPECT_EQ(Lines(c.Err()).size(), 1u) << c.Err();
}

TEST_F(LifecycleTest, LevelZeroSuppressesTheServiceRecords) {
  Child c({PROBE_BIN, "-c", Config("FlowTypeName: dingtalk\n")}, dir_);
  // Waits for the start record because the probe's records are suppressed at this level as well.
  ASSERT_TRUE(c.WaitErr("服务启动")) << c.Err();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.ExitCode(), 0);
  auto lines = Lines(c.Err());
  ASSERT_EQ(lines.size(), 1u) << c.Err();  // only the start record, written before logging was set up
  EXPECT_TRUE(std::regex_match(lines[0], kStartRecord));
}

// The MongoDB driver names a shared-memory segment after every process that
// loads it; a killed service must not leave it behind (a later process with
// the same PID would print the driver's fallback warning before main). The
// service is held in its start-up by a MongoDB address that accepts and never
// answers.
TEST_F(LifecycleTest, AKilledServiceLeavesNoDriverSegment) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  // The 60 s timeouts exceed the 15 s waits below, so the driver does not give up and end the
  // start-up during the test.
  std::string mongo = "mongodb://127.0.0.1:" + std::to_string(silent.Port()) +
                      "/?serverSelectionTimeoutMS=60000&connectTimeoutMS=60000&socketTimeoutMS=60000";

  Child c({DINGTALK_BIN, "-c", Config("RunMode: debug\nLog:\n  Level: 5\nMongo:\n  Addr: \"" + mongo + "\"\n")}, dir_);
  ASSERT_TRUE(c.WaitErr("服务启动")) << c.Err();
  std::string maps = "/proc/" + std::to_string(c.Pid()) + "/maps";
  // The driver must be mapped before the kill; otherwise the segment check would pass without
  // testing anything.
  ASSERT_TRUE(Eventually([&] { return ReadFile(maps).find("libmongoc") != std::string::npos; }, 15s)) << c.Err();
  // Held in the start-up: nothing has ended the process yet.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(c.Exited()) << c.Err();
  fs::path segment = "/dev/shm/mongoc-" + std::to_string(c.Pid());
  // SIGKILL cannot be caught, so no exit handler can remove the segment; it must already be gone
  // by then.
  c.Signal(SIGKILL);
  EXPECT_EQ(c.ExitCode(), -1) << c.Err();
  EXPECT_FALSE(fs::exists(segment)) << c.Err();
  std::error_code ignored;
  // The error_code overload does not throw, and a segment that is absent, the expected case, is no
  // error.
  fs::remove(segment, ignored);  // what a failed run leaked
}

}  // namespace
