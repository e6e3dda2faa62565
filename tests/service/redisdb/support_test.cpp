// The process and Redis fixtures that the other suites build on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "support/process.h"
#include "support/redis_server.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// RunCommand gathers stdout and stderr into one string, which the first case shows by writing a
// line to each. The last case passes "a b" as a single argument: if it were split at the blank,
// printf would repeat its format and give "ab".
TEST(Process, RunCapturesOutputAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string output;
  };
  for (const auto& c : std::vector<Case>{
           {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n"},
           {{"sh", "-c", "exit 3"}, 3, ""},
           {{"printf", "%s", "a b"}, 0, "a b"},
       }) {
    auto r = RunCommand(c.argv);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.value.output, c.output) << c.argv.back();
  }
}

// A program that can't be found is reported by Start itself, with a null process, and not later as
// an exit code.
TEST(Process, MissingProgramIsAnError) {
  auto p = Process::Start({"no-such-program-for-tests"});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.value, nullptr);
}

TEST(Process, RunTimesOut) {
  auto r = RunCommand({"sleep", "30"}, 100ms);
  EXPECT_TRUE(r.err);
}

TEST(Process, StopTerminatesAndKillsIgnoringChild) {
  // The second child ignores SIGTERM and must be killed after the grace period.
  auto term = Process::Start({"sleep", "30"});
  ASSERT_FALSE(term.err);
  EXPECT_TRUE(term.value->Running());
  // Stop returns a raw wait status, so it is decoded with the wait macros; WTERMSIG has a meaning
  // only once WIFSIGNALED holds.
  int st = term.value->Stop();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_FALSE(term.value->Running());

  auto stubborn = Process::Start({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_FALSE(stubborn.err);
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  // The status must name SIGKILL, since SIGTERM has no effect on this shell and its endless loop
  // never exits by itself.
  st = stubborn.value->Stop(200ms);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST(Process, OutputFileEnvAndWorkingDir) {
  auto dir = MakeTempDir("proc-test-");
  ASSERT_FALSE(dir.err);
  ProcessOptions opts;
  opts.output_file = dir.value + "/out.log";
  opts.working_dir = dir.value;
  opts.env = {"FIXTURE_VALUE=42"};
  auto p = Process::Start({"sh", "-c", "echo $FIXTURE_VALUE; pwd"}, opts);
  ASSERT_FALSE(p.err);
  auto st = p.value->WaitFor(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // The log is read only after the child has exited, so both of its lines are there: first the
  // variable, then the working directory.
  std::ifstream in(opts.output_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "42\n" + dir.value + "\n");
  RemoveAll(dir.value);
}

TEST(Ports, FreePortsAndWaiting) {
  int p = FreePort();
  ASSERT_GT(p, 0);
  EXPECT_TRUE(PortFree(p));
  EXPECT_FALSE(WaitForPort(p, 50ms));  // nothing listens there
  // Asks for one base port that is free together with the port 10000 above it, the distance at
  // which Redis Cluster puts its bus port by default. The base can therefore be 55535 at most.
  int pair = FreePortWith({0, 10000});
  ASSERT_GT(pair, 0);
  EXPECT_LE(pair + 10000, 65535);
  EXPECT_TRUE(PortFree(pair));
  EXPECT_TRUE(PortFree(pair + 10000));
}

TEST(RedisServerFixture, StartsWithPasswordAndStops) {
  auto s = RedisServer::Start({.password = "s3cret", .extra_args = {}});
  ASSERT_FALSE(s.err) << s.err.Text();
  auto& server = *s.value;
  EXPECT_FALSE(PortFree(server.Port()));
  auto set = server.Cli({"SET", "k", "v"});
  ASSERT_FALSE(set.err) << set.err.Text();
  EXPECT_EQ(set.value, "OK");
  auto get = server.Cli({"GET", "k"});
  EXPECT_EQ(get.value, "v");
  // Directory and pid are copied first because the checks below need them after Stop.
  std::string dir = server.Dir();
  pid_t pid = server.Pid();
  server.Stop();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process any more
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RedisClusterFixture, ThreeMastersCoverAllSlotsAndMoveSlot) {
  auto c = RedisClusterServer::Start();
  ASSERT_FALSE(c.err) << c.err.Text();
  auto& cluster = *c.value;
  ASSERT_EQ(cluster.Addrs().size(), 3u);
  // Redis Cluster numbers its slots 0 to 16383, so both ends are probed.
  for (int slot : {0, 5000, 10000, 16383}) {
    auto n = cluster.NodeOfSlot(slot);
    ASSERT_FALSE(n.err) << n.err.Text();
    EXPECT_GE(n.value, 0);
  }
  // "foo" lives in slot 12182.
  ASSERT_EQ(cluster.Cli(0, {"SET", "foo", "bar"}).value, "OK");
  auto owner = cluster.NodeOfSlot(12182);
  ASSERT_FALSE(owner.err);
  // The remainder wraps node 2 round to node 0, so the target always differs from the owner.
  int to = (owner.value + 1) % 3;
  ASSERT_FALSE(cluster.MoveSlot(12182, owner.value, to));
  EXPECT_EQ(cluster.NodeOfSlot(12182).value, to);
  // The key was written before the move, so reading it shows that the data travelled with the
  // slot.
  EXPECT_EQ(cluster.Cli(to, {"GET", "foo"}).value, "bar");
}

}  // namespace
}  // namespace testsupport
