/*
 * Prepares and supervises the child processes of a driver run. ParseArgs fills a Peers, whose
 * ports and paths WriteServiceConfig turns into the service's YAML file, while SeedProject stores
 * the project's token and settings through redis-cli. Spawn and Run share one fork-and-exec
 * helper: the first leaves the child running for the caller to reap, the second waits for its exit
 * status. FreePort and WaitPort fit around a Spawn, to choose a port beforehand and to wait until
 * the child listens on it.
 */
#include "driver_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "service/json/json.h"

namespace driver {

using service::json::Value;

bool ParseArgs(int argc, char** argv, Peers& p, std::map<std::string, std::string>& extra) {
  // The program name plus whole pairs makes argc odd: two flags with their values give 5. An even
  // count means a flag without its value.
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a.rfind("--", 0) != 0) return false;
    if (a == "--dingtalk") p.dingtalk = v;
    else if (a == "--work") p.work = v;
    else if (a == "--project") p.project = v;
    else if (a == "--redis-port") p.redisPort = std::atoi(v.c_str());
    else if (a == "--mongo-port") p.mongoPort = std::atoi(v.c_str());
    else if (a == "--platform-port") p.platformPort = std::atoi(v.c_str());
    else if (a == "--dingtalk-port") p.dingtalkPort = std::atoi(v.c_str());
    else if (a == "--jobs") p.jobs = std::atoi(v.c_str());
    else extra[a.substr(2)] = v;
  }
  // A port of 0 means missing. atoi gives 0 for text that is not a number, so "--redis-port abc"
  // is refused here as well.
  return !p.dingtalk.empty() && !p.work.empty() && p.redisPort && p.mongoPort && p.platformPort && p.dingtalkPort;
}

const char* PeersUsage() {
  return "--dingtalk BIN --work DIR --redis-port N --mongo-port N --platform-port N --dingtalk-port N\n"
         "    [--project P] [--jobs N]";
}

std::string WriteServiceConfig(const Peers& o, const std::string& gatewayAddress, const std::string& name,
                               const std::string& extraYaml, const std::string& zeebeYaml) {
  std::string conf = o.work + "/" + name + ".yaml";
  std::string redis = "Redis:\n  Addrs: [127.0.0.1:" + std::to_string(o.redisPort) + "]\n";
  if (!o.redisClusterPorts.empty()) {
    redis = "Redis:\n  Type: cluster\n  Addrs: [";
    for (size_t i = 0; i < o.redisClusterPorts.size(); ++i)
      redis += (i ? ", 127.0.0.1:" : "127.0.0.1:") + std::to_string(o.redisClusterPorts[i]);
    redis += "]\n";
  }
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned. zeebeYaml has to follow the Zeebe lines it continues, and extraYaml comes
  // last, where an unindented line opens a new section.
  std::ofstream(conf) << "RunMode: release\nFlowTypeName: dingtalk\n"
                      << "Log:\n  Level: 2\n  Format: text\n  Output: stderr\n"
                      << "Mongo:\n  Addr: mongodb://127.0.0.1:" << o.mongoPort << "/\n"
                      << redis
                      << "API:\n  Schema: http\n  Host: 127.0.0.1:" << o.platformPort << "\n  Timeout: 10\n"
                      << "Zeebe:\n  GatewayAddress: " << gatewayAddress << "\n  UsePlaintextConnection: true\n" << zeebeYaml
                      << "DingTalk:\n  BaseURL: http://127.0.0.1:" << o.dingtalkPort << "\n"
                      << (o.recipientsPerMinute > 0
                              ? "  RecipientsPerMinute: " + std::to_string(o.recipientsPerMinute) + "\n"
                              : std::string())
                      << extraYaml;
  return conf;
}

bool SeedProject(int redisPort, const std::string& project, const std::string& logPath) {
  const std::string port = std::to_string(redisPort);
  return Run({"redis-cli", "-c", "-p", port, "HSET", "authToken", project,
              R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"driver-service-token"})"},
             logPath) == 0 &&
         Run({"redis-cli", "-c", "-p", port, "HSET", project + "/setting", "s1",
              R"({"id":"s1","name":"setting","dingtalk":{"agentid":"4711","appKey":"driver-app-key","appSecret":"driver-app-secret"}})"},
             logPath) == 0;
}

standin::Job SampleJob(const std::string& project, bool templated, int64_t ref) {
  service::json::Object task;
  // The placeholder stays unresolved in the text; the number itself travels in the variable
  // jobRef, set below under the same condition.
  const std::string marker = ref > 0 ? " [job ${jobRef}]" : "";
  if (templated) {
    task.Set("title", "'${device} ' + moment().format('YYYY-MM-DD HH:mm')");
    // This text is an expression, so the marker is joined as a quoted literal of its own; without
    // a ref that literal is empty.
    task.Set("content", "_.join(['设备 ${device}', '温度 ${temperature} ℃'], ' / ') + '" + marker + "'");
  } else {
    task.Set("title", "设备告警: ${device}");
    task.Set("content", "设备 **${device}** 温度 ${temperature} ℃ 请尽快处理" + marker);
  }
  service::json::Array users;
  users.push_back(Value(service::json::Object{{"id", "u1"}, {"name", "张三"}}));
  users.push_back(Value(service::json::Object{{"id", "u2"}, {"name", "李四"}}));
  task.Set("users", Value(std::move(users)));
  // The task travels as the text of the job's custom header "config".
  auto text = service::json::Marshal(Value(std::move(task))).value;
  standin::Job job;
  job.type = "dingtalk";
  job.customHeaders = service::json::Marshal(Value(service::json::Object{{"config", text}})).value;
  service::json::Object vars{{"#project", project}, {"device", "锅炉-1"}, {"temperature", 97.5}};
  if (ref > 0) vars.Set("jobRef", ref);
  job.variables = service::json::Marshal(Value(std::move(vars))).value;
  return job;
}

namespace {

pid_t Fork(const std::vector<std::string>& argv, const std::string& logPath, bool dieWithParent) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the exec. The array is built before
  // the fork, so the child allocates nothing for it.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (dieWithParent) {
    // Linux sends this signal when the thread that forked ends, so call Spawn from a thread that
    // lives as long as the child is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent PID reveals that.
    if (getppid() != parent) _exit(127);
  }
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  execvp(args[0], args.data());
  // Reached when the exec failed. _exit skips the exit handlers and stdio buffers copied from the
  // parent, which exit would run and flush a second time.
  _exit(127);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) { return Fork(argv, logPath, true); }

int Run(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = Fork(argv, logPath, false);
  if (pid < 0) return -1;
  int status = 0;
  // A child killed by a signal has no exit status and gives -1, while a program that could not be
  // executed gives 127.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

double CpuSeconds(pid_t pid) {
  // The process's CPU-time clock (nanoseconds, all threads).
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    // The colon in the prefix keeps a field from matching a longer name. From "VmRSS:   5120 kB"
    // atol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // sin_port is still 0, which asks the kernel for a free port; getsockname then reads back the
  // one it chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Closing releases the port for the caller's child, and from here on another process can take it
  // too.
  close(fd);
  return port;
}

bool WaitPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A new socket for each attempt, because one whose connect failed is not portably reusable.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace driver
