/*
 * Switches, relinks and prunes log files from inside the write that first finds a switch due; no
 * timer is involved, so a period without records leaves no file. Write calls WriteRecord, which
 * holds mu_ for the whole record and compares the clock's file name and size_ with what earlier
 * records left. On a switch OpenFile must succeed first, since Relink and RemoveOld both work from
 * the cur_file_ it sets. Failures to open or write go back to the caller, while failures to link
 * or remove are dropped and logging goes on.
 */
#include "service/logger/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace service::logger {
namespace {

constexpr int64_t kDefaultMaxAgeMinutes = 7 * 24 * 60;

std::string ErrnoText(int e) { return std::strerror(e); }

// "logs/app.log" gives "logs", "app.log" gives "." and "/app.log" gives "/", so the result is
// usable as a directory in each case.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p
errors::Error MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Errorf("failed to create directory {}: not a directory", dir);
  }
  // Parents come first; the recursion ends at ".", "/" or a directory that exists.
  if (auto err = MakeDirs(DirOf(dir))) return err;
  // EEXIST passes because another process may have created the directory since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Errorf("failed to create directory {}: {}", dir, ErrnoText(errno));
  }
  return {};
}

// "<prefix>.YYYYMMDDhhmm" optionally followed by ".<digits>".
bool MatchesPattern(std::string_view name, std::string_view prefix) {
  // 13 is the dot plus twelve digits; this check keeps the fixed indexes below in bounds. The link
  // itself and its "_symlink" temporary are too short to match, so retention leaves them alone.
  if (name.size() < prefix.size() + 13 || name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  if (name[0] != '.') return false;
  for (size_t i = 1; i <= 12; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  name.remove_prefix(13);
  if (name.empty()) return true;
  if (name[0] != '.' || name.size() == 1) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Only checks and fills in options and creates the directory; the file itself is opened by the
// first record. A count of 0 or an age of 0 or less means that limit is unset.
errors::Result<std::shared_ptr<RotatingFile>> RotatingFile::New(RotateOptions opts) {
  if (opts.link_name.empty()) return {nullptr, errors::Plain("log file name is empty")};
  if (opts.max_age_minutes > 0 && opts.rotation_count > 0) {
    return {nullptr, errors::Plain("options MaxAge and RotationCount cannot be both set")};
  }
  if (opts.max_age_minutes <= 0 && opts.rotation_count == 0) opts.max_age_minutes = kDefaultMaxAgeMinutes;
  if (opts.rotation_time_minutes < 0) opts.rotation_time_minutes = 0;
  if (!opts.clock) opts.clock = [] { return std::chrono::system_clock::now(); };
  if (auto err = MakeDirs(DirOf(opts.link_name))) return {nullptr, err};
  return {std::shared_ptr<RotatingFile>(new RotatingFile(std::move(opts))), {}};
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BaseNameAt(std::chrono::system_clock::time_point t) const {
  // The local wall-clock time, cut down in its own terms (a daily period
  // starts at local midnight), then written as it is.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  // Reading the local fields as if they were UTC makes the remainder below count from local
  // midnight.
  int64_t wall = static_cast<int64_t>(timegm(&local));
  if (opts_.rotation_time_minutes > 0) {
    int64_t period = opts_.rotation_time_minutes * 60;
    // With a period of 60 minutes, 14:37:20 leaves 2240 seconds, so the name ends in 1400. Periods
    // count from 1970-01-01, a Thursday, so a 7-day period starts on Thursdays.
    int64_t rem = wall % period;
    // The remainder is negative for times before 1970; adding the period still rounds down.
    if (rem < 0) rem += period;
    wall -= rem;
  }
  std::time_t cut = static_cast<std::time_t>(wall);
  std::tm tm{};
  // Undoes timegm without applying the time zone a second time.
  gmtime_r(&cut, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, ".%Y%m%d%H%M", &tm);
  return opts_.link_name + buf;
}

std::string RotatingFile::CurrentFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cur_file_;
}

void RotatingFile::Write(std::string_view record) {
  if (auto err = WriteRecord(record)) {
    // Goes straight to descriptor 2: this runs under the logger's lock, so reporting through the
    // logger would lead back here.
    std::string line = fmt::format("Failed to write to log, {}\n", err.Text());
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
  }
}

errors::Error RotatingFile::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Errorf("failed to open file {}: {}", path, ErrnoText(errno));
  struct stat st {};
  // An existing file is appended to, for example after a restart, so its earlier bytes count
  // towards rotation_size.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // The old file is closed only once the new one is open; a failed open leaves fd_, cur_file_ and
  // size_ untouched.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  cur_file_ = path;
  size_ = size;
  return {};
}

void RotatingFile::Relink() {
  // A temporary link renamed over F replaces the link in one step.
  std::string tmp = opts_.link_name + "_symlink";
  ::unlink(tmp.c_str());
  // The target is a bare name, resolved in the link's own directory. A temporary link left by an
  // interrupted run would make this call fail, hence the unlink before it.
  if (::symlink(BaseOf(cur_file_).c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), opts_.link_name.c_str()) != 0) ::unlink(tmp.c_str());
}

void RotatingFile::RemoveOld(std::chrono::system_clock::time_point now) {
  std::string dir = DirOf(opts_.link_name);
  std::string prefix = BaseOf(opts_.link_name);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (MatchesPattern(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<std::string> remove;
  std::string current = BaseOf(cur_file_);
  if (opts_.rotation_count > 0) {
    if (names.size() > opts_.rotation_count) {
      // Keeps the front of the sorted list, the names to delete: 10 files with a count of 7 leave
      // the first 3. The test above stops the unsigned subtraction from wrapping.
      names.resize(names.size() - opts_.rotation_count);
      remove = std::move(names);
    }
  } else {
    auto cutoff = now - std::chrono::minutes(opts_.max_age_minutes);
    for (const auto& n : names) {
      struct stat st {};
      std::string path = dir + "/" + n;
      // lstat looks at the entry itself, so a symbolic link that fits the pattern is skipped, as
      // is a file that has vanished meanwhile.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime < cutoff) remove.push_back(n);
    }
  }
  for (const auto& n : remove) {
    // The file being written stays even if a limit selects it; one reopened after a long pause can
    // still have an old modification time.
    if (n == current) continue;
    ::unlink((dir + "/" + n).c_str());
  }
}

errors::Error RotatingFile::WriteRecord(std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = opts_.clock();
  std::string base = BaseNameAt(now);
  // Tested before the write, so a record is not split between files and a file may pass the limit
  // by its last record.
  bool size_reached = opts_.rotation_size > 0 && fd_ >= 0 && size_ >= opts_.rotation_size;
  if (base != cur_base_ || fd_ < 0 || size_reached) {
    int generation = 0;
    // Same period with an open file means the size forced the switch, so numbering goes on from
    // the current generation; otherwise it restarts at 0.
    if (base == cur_base_ && fd_ >= 0) generation = generation_ + 1;
    std::string name;
    for (;;) {
      name = generation == 0 ? base : fmt::format("{}.{}", base, generation);
      // A new period appends to its file if it exists already; a size switch
      // takes the first generation number not in use.
      if (generation == 0 && !size_reached) break;
      struct stat st {};
      // After a size switch from generation 0, ".1" is tried first; if that exists, ".2" is taken.
      if (::stat(name.c_str(), &st) != 0) break;
      ++generation;
    }
    // On failure this record is not written, and cur_base_ keeps its old value so that a later
    // record tries the switch again.
    if (auto err = OpenFile(name)) return err;
    cur_base_ = base;
    generation_ = generation;
    Relink();
    RemoveOld(now);
  }
  std::string_view rest = record;
  while (!rest.empty()) {
    // write may take only part of the record; the loop sends the rest and size_ counts each part,
    // even if a later part fails.
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write {}: {}", cur_file_, ErrnoText(errno));
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace service::logger
