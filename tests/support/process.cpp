/*
 * Starts children with fork and execve, follows them through waitpid, and builds one-shot commands
 * and restartable servers on top. A child's end is recorded once in status_; the methods that
 * signal it ask Running first, so a PID that was already reaped, and may belong to another program
 * by then, gets no signal. ServerProcess::Launch joins the other helpers: it picks a port, makes a
 * directory, starts the child there and polls the port, repeating with a new port and directory
 * when the server does not come up.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace errors = service::errors;
using namespace std::chrono_literals;

namespace {

// The last `max_bytes` of a file (a server's log in an error message).
std::string Tail(const std::string& file, size_t max_bytes) {
  // A file that cannot be opened gives an empty string, so the error message then simply carries
  // no log.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

// The program's path: argv0 itself when it has a '/', else the first
// executable match along PATH.
std::string ResolveProgram(const std::string& argv0) {
  // A path with a slash is not checked here; if it cannot be executed, the child exits with 127.
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry stands for the current directory, as in a shell.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

errors::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                        const ProcessOptions& options) {
  if (argv.empty()) return {nullptr, errors::Plain("process: empty argv")};
  std::string program = ResolveProgram(argv[0]);
  if (program.empty()) return {nullptr, errors::Errorf("process: {} not found in PATH", argv[0])};

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  // execve takes pointers to non-const char, hence the cast. The pointers borrow from argv, which
  // outlives the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : options.env) {
    // The '=' is part of the compared prefix: "FOO=1" replaces an inherited "FOO=0" but leaves
    // "FOOBAR=2" alone.
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    env_store.push_back(e);
  }
  // The pointers are taken only once env_store is complete, because growing or erasing it could
  // move the strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = options.output_file.empty() ? "/dev/null" : options.output_file;
  const std::string& err = options.error_file;
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return {nullptr, errors::Errorf("process: fork: {}", std::strerror(errno))};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come. The child then
    // has a new parent, which this comparison detects.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);  // own process group: terminal signals to the test runner do not reach it
    // O_CLOEXEC closes fd itself at exec, while the copies made by dup2 do not inherit the flag
    // and stay open. O_APPEND keeps earlier content of the file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    // This must follow the redirection above, since it replaces only stderr.
    if (!err.empty()) {
      int efd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (efd >= 0) ::dup2(efd, STDERR_FILENO);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  // Success means only that fork worked. A failed chdir or execve shows up later as a child that
  // exited with 126 or 127.
  return {std::unique_ptr<Process>(new Process(pid)), {}};
}

Process::~Process() {
  if (!status_) Stop();
}

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // waitpid returns 0 while the child runs. ECHILD means there is no such child left to wait for;
  // -1 is stored then, so that later calls see it as ended instead of asking again.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = r == pid_ ? st : -1;
    return false;
  }
  return true;
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Running is asked before the clock, so a timeout of zero still makes one poll.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // Running returns false only with status_ set, so the dereference has a value.
  if (!Running()) return *status_;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);
  if (auto st = WaitFor(grace)) return *st;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait has no timeout. It is repeated when a signal
  // handler interrupts it.
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  return st;
}

namespace {
// Whether every thread of `pid` is stopped (state T in /proc/<pid>/task/*/stat).
bool AllThreadsStopped(pid_t pid) {
  // With ec, a task directory that cannot be opened gives an empty loop instead of an exception;
  // any then stays false.
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    // A thread can end between the listing and this read; it no longer counts.
    if (!std::getline(in, line)) continue;
    // The thread name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. In "12 (a) b) T 1" the state is two characters after it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}
}  // namespace

void Process::Pause() {
  // A child that has ended is left alone. The wait below is bounded at 2500 polls of 2 ms, about 5
  // seconds, after which Pause returns even if a thread still runs.
  if (!Running()) return;
  ::kill(pid_, SIGSTOP);
  // The stop reaches the threads asynchronously: one may still answer a
  // request sent right after kill() returns. Wait until all have stopped.
  for (int i = 0; i < 2500 && !AllThreadsStopped(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Process::Resume() {
  if (Running()) ::kill(pid_, SIGCONT);
}

void Process::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

errors::Result<RunOutput> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Output goes to a file rather than a pipe, so a child that prints a lot never blocks on a
  // reader.
  auto dir = MakeTempDir("run-");
  if (dir.err) return {{}, dir.err};
  std::string file = dir.value + "/out";
  ProcessOptions opts;
  opts.output_file = file;
  auto p = Process::Start(argv, opts);
  if (p.err) {
    RemoveAll(dir.value);
    return {{}, p.err};
  }
  RunOutput result;
  auto st = p.value->WaitFor(timeout);
  if (!st) {
    // With no grace period, SIGTERM is followed by a single poll and then SIGKILL.
    p.value->Stop(0ms);
  } else if (WIFEXITED(*st)) {
    result.exit_code = WEXITSTATUS(*st);
  }
  // The child has ended by now, so its own output is complete; it must be read before the
  // directory is removed.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  RemoveAll(dir.value);
  // A timeout still hands back what was printed until then, next to the error.
  if (!st) return {result, errors::Errorf("{} timed out after {} ms", argv[0], timeout.count())};
  return {result, {}};
}

namespace {

// A TCP socket bound to 127.0.0.1:port (0: any): its port, with the socket
// in `fd`; 0 and no socket when it could not bind.
int BindSocket(int port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int result = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // For port 0 the kernel picks the port, and getsockname is how to learn which.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) result = ntohs(addr.sin_port);
  }
  // Covers both a failed bind and a failed getsockname. fd goes back to -1 so that callers can use
  // its sign to tell whether they own a socket.
  if (result == 0) {
    ::close(fd);
    fd = -1;
  }
  return result;
}

// Binds 127.0.0.1:port (0: any) and returns the bound port, or 0.
int BindPort(int port) {
  int fd = -1;
  int result = BindSocket(port, fd);
  if (fd >= 0) ::close(fd);
  return result;
}

}  // namespace

int FreePort() { return BindPort(0); }

SilentListener::SilentListener() {
  port_ = BindSocket(0, fd_);
  if (fd_ >= 0 && ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
    port_ = 0;
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Port 0 is excluded because binding it would succeed on some other port. The upper bound matters
// because BindSocket narrows to 16 bits: 65537 would turn into 1.
bool PortFree(int port) { return port > 0 && port <= 65535 && BindPort(port) == port; }

int FreePortWith(std::initializer_list<int> offsets, int lowest) {
  int max_offset = 0;
  for (int o : offsets) max_offset = std::max(max_offset, o);
  // Keeps the largest p + offset a valid port: offsets {0, 10000} give 65535 - 10000 = 55535 as
  // the highest p.
  int highest = 65535 - max_offset;
  if (highest < lowest) return 0;
  // Random picks make it unlikely that test programs running side by side try the same ports in
  // the same order.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(lowest, highest);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int p = dist(rng);
    bool ok = true;
    for (int o : offsets) ok = ok && PortFree(p + o);
    if (ok) return p;
  }
  return 0;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout, Process* process) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Each attempt uses a new socket, since one whose connect failed cannot be relied on for
    // another try.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      if (r == 0) return true;
    }
    if (process && !process->Running()) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

errors::Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp needs the six X at the end and overwrites them in place, hence the writable,
  // null-terminated copy. An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {{}, errors::Errorf("mkdtemp {}: {}", templ, std::strerror(errno))};
  return {std::string(buf.data()), {}};
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Stop() {
  // The child goes first, so that it cannot write into the directory while it is being removed.
  // Both members are emptied, which makes a second call, such as the destructor's, do nothing.
  if (process_) {
    process_->Stop();
    process_.reset();
  }
  if (!dir_.empty()) {
    RemoveAll(dir_);
    dir_.clear();
  }
}

errors::Error ServerProcess::Launch(const LaunchPlan& plan) {
  constexpr int kAttempts = 5;
  errors::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Stop();  // what the attempt before left
    port_ = FreePortWith({0});
    if (port_ == 0) return errors::Errorf("{}: no free port", plan.name);
    auto dir = MakeTempDir(plan.name + "-");
    if (dir.err) return dir.err;
    dir_ = dir.value;
    ProcessOptions options;
    options.output_file = dir_ + "/" + plan.name + ".log";
    auto p = Process::Start(plan.argv(port_, dir_), options);
    if (p.err) {
      Stop();
      return p.err;
    }
    process_ = std::move(p.value);
    // A successful connect alone proves little: if another program took the port, that one
    // answered while this child failed to bind and exited. Hence the second look at Running.
    if (!WaitForPort(port_, plan.ready_within, process_.get()) || !process_->Running()) {
      // The log tail is copied into the message now, because the next Stop deletes the log.
      last = errors::Errorf("{} did not start on port {}: {}", plan.name, port_, Tail(options.output_file, 2000));
      continue;
    }
    if (plan.ready) {
      // port_ and process_ are already set here, so the callback can talk to the server through
      // its normal methods.
      if (auto e = plan.ready()) {
        last = errors::Errorf("{} on port {} is not ready: {}", plan.name, port_, e.Text());
        continue;
      }
    }
    return {};
  }
  // Cleans up after the last failed attempt; its error is the one returned.
  Stop();
  return last;
}

}  // namespace testsupport
