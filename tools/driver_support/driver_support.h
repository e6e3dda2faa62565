// Shared by the programs that drive the real `dingtalk` binary against local
// peers (tools/load, tools/soak): their common command-line flags, the
// service configuration they write, the sample DingTalk jobs they feed and
// the handling of child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "standin.h"

namespace driver {

// Where the service's peers listen and what to feed it.
struct Peers {
  std::string dingtalk;  // the service binary
  std::string work;      // scratch folder: configuration, logs
  std::string project = "load-project";
  int redisPort = 0, mongoPort = 0, platformPort = 0, dingtalkPort = 0;
  int jobs = 0;
  // Not empty: Redis is a cluster of these nodes' ports (redisPort is one of them).
  std::vector<int> redisClusterPorts;
  // The service's DingTalk.RecipientsPerMinute (0: no limit).
  int recipientsPerMinute = 0;
};

// Reads "--name value" pairs: --dingtalk, --work, --project, --redis-port,
// --mongo-port, --platform-port, --dingtalk-port and --jobs into `peers`,
// any other "--name" into `extra` (without the dashes). False for an odd
// number of arguments, or when a peer's flag is missing.
bool ParseArgs(int argc, char** argv, Peers& peers, std::map<std::string, std::string>& extra);
// The usage line of the flags above.
const char* PeersUsage();

// Writes <work>/<name>.yaml for the service (Log.Level 2: no per-job
// records), followed by `extraYaml` (more sections), and returns its path.
// `zeebeYaml`: more lines of the Zeebe section, each indented by two spaces.
std::string WriteServiceConfig(const Peers& peers, const std::string& gatewayAddress, const std::string& name,
                               const std::string& extraYaml = "", const std::string& zeebeYaml = "");

// Writes the project's platform service token ("authToken" hash) and its
// DingTalk application settings ("<project>/setting" hash) to the Redis on
// 127.0.0.1:redisPort with redis-cli (following cluster redirections); false
// when that failed (its output goes to logPath).
bool SeedProject(int redisPort, const std::string& project, const std::string& logPath);

// A DingTalk job of type "dingtalk" for `project`: users mode with users u1
// and u2; plain `${...}` texts, or (templated) title and content that use
// moment and Lodash.
// With `ref` > 0 the content ends in the marker "[job <ref>]" (from the
// process variable "jobRef"), so that the DingTalk stand-in can attribute
// each send to its job.
standin::Job SampleJob(const std::string& project, bool templated, int64_t ref = 0);

// Starts argv[0] (a path) with standard output and error to `logPath`; the
// child is killed when the calling thread's process ends. -1 when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath);
// Runs argv to its end; its exit status, or -1.
int Run(const std::vector<std::string>& argv, const std::string& logPath);
// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKb(pid_t pid, const char* field);
// CPU time (user + system) the process has used so far, in seconds; -1 when
// unreadable.
double CpuSeconds(pid_t pid);
// A loopback port free at the time of the call; 0 when none could be had.
int FreePort();
// True once 127.0.0.1:port accepts a connection, false after `timeout`.
bool WaitPort(int port, std::chrono::milliseconds timeout);

}  // namespace driver
