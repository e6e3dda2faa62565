// Child processes for tests: start a program with argv, send its output to a
// file, stop it by PID (SIGTERM, then SIGKILL after a grace period) and reap
// it. ServerProcess: the common part of the real servers (one child in a
// directory of its own on a free loopback port). Also: free loopback TCP
// ports, waiting for a port to accept connections, temporary directories.
//
// Children get SIGKILL when the thread that started them dies, so a crashed
// test run leaves no servers behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/result.h"

namespace testsupport {

struct ProcessOptions {
  // stdout and stderr are appended to this file; empty: /dev/null.
  std::string output_file;
  // When set, stderr goes to this file instead (stdout stays in output_file).
  std::string error_file;
  // Working directory of the child; empty: the current one.
  std::string working_dir;
  // Extra environment entries ("NAME=value") on top of the current environment.
  std::vector<std::string> env;
};

class Process {
 public:
  // Starts argv[0] (searched in PATH when it has no '/') with the arguments.
  static service::errors::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                                  const ProcessOptions& options = {});
  ~Process();  // Stop() when still running.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // SIGTERM (and SIGCONT, in case it is paused), up to `grace` for it to exit,
  // then SIGKILL; reaps the child. Returns the wait status (as from waitpid),
  // or the earlier one when the child had already ended.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits up to `timeout` for the child to exit; its wait status, or nullopt.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // SIGSTOP / SIGCONT: freeze and thaw the child (a server that stops answering).
  void Pause();
  void Resume();
  // Sends `sig` to the child while it has not been reaped.
  void Signal(int sig);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

struct RunOutput {
  int exit_code = -1;  // exit status, or -1 when killed by a signal / timed out
  std::string output;  // stdout and stderr together
};

// Runs a program to completion (killed after `timeout`), capturing its output.
service::errors::Result<RunOutput> RunCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0 and closed).
int FreePort();
// A port p in [lowest, 65535] such that p + offset is free on 127.0.0.1 for
// every offset (e.g. {0, 10000} for a Redis cluster node and its bus port).
// 0 when none was found.
int FreePortWith(std::initializer_list<int> offsets, int lowest = 20000);
// True when a TCP port on 127.0.0.1 is free to bind right now.
bool PortFree(int port);
// A listening socket on a free 127.0.0.1 port that never accepts: the kernel
// completes connections to it, and nothing is ever read or answered (a peer
// that hangs). Closed when destroyed.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Polls until 127.0.0.1:port accepts a connection; false after `timeout` or
// as soon as `process` (when given) has exited.
bool WaitForPort(int port, std::chrono::milliseconds timeout, Process* process = nullptr);

// A server for tests: one child in a fresh temporary directory of its own,
// listening on a free 127.0.0.1 port, its output in <dir>/<name>.log. Stop
// (and the destructor) ends it by PID and removes the directory.
class ServerProcess {
 public:
  virtual ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  const std::string& Dir() const { return dir_; }

  void Pause() { if (process_) process_->Pause(); }   // SIGSTOP: stops answering
  void Resume() { if (process_) process_->Resume(); }  // SIGCONT
  void Stop();  // stops the server and removes its directory

 protected:
  ServerProcess() = default;

  struct LaunchPlan {
    std::string name;  // the program, for messages and the names of the directory and the log
    // The command line for the chosen port and directory.
    std::function<std::vector<std::string>(int port, const std::string& dir)> argv;
    std::chrono::milliseconds ready_within = std::chrono::seconds(10);
    // Checked once the port accepts connections (none: the port is enough).
    std::function<service::errors::Error()> ready;
  };
  // Starts the server. A port can be taken between its choice and the
  // server's bind, so a server that does not get ready is stopped and started
  // again on another port, a few times.
  service::errors::Error Launch(const LaunchPlan& plan);

 private:
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> process_;
};

// A fresh directory under $TMPDIR (or /tmp) whose name starts with `prefix`.
service::errors::Result<std::string> MakeTempDir(const std::string& prefix);
// Removes a directory tree; errors are ignored.
void RemoveAll(const std::string& path);

}  // namespace testsupport
