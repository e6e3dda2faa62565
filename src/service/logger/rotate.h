// A log output that writes to a file whose name carries the time period it
// belongs to, with a symbolic link to the current file and removal of old ones.
//
//   name      F + strftime(".%Y%m%d%H%M") of the local time, cut down to a
//             whole multiple of the rotation period on the local clock (a
//             day starts at local midnight; 0: every minute)
//   size      when rotation_size > 0 and the current file has reached it, the
//             next record opens F.<time>.1, .2, ... (first free number)
//   link      F is a symbolic link to the current file, replaced on every switch
//   retention on every switch, files of the pattern older than max_age minutes
//             (by modification time) or all but the rotation_count newest (by
//             name) are removed; the two limits exclude each other, and with
//             neither set max_age is 7 days
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/errors/result.h"
#include "service/logger/output.h"

namespace service::logger {

struct RotateOptions {
  std::string link_name;  // F: the link and the prefix of every file name
  int64_t rotation_size = 0;
  uint64_t rotation_count = 0;
  int64_t max_age_minutes = 0;
  int64_t rotation_time_minutes = 0;
  // Time source (tests inject one); the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFile final : public Output {
 public:
  // Checks the options and makes sure the file's directory exists.
  static errors::Result<std::shared_ptr<RotatingFile>> New(RotateOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Output: a failure is reported on standard error.
  void Write(std::string_view record) override;
  // Writes one record, switching files first when the period or size says so.
  errors::Error WriteRecord(std::string_view record);
  // Path of the file written last (empty before the first record).
  std::string CurrentFile() const;

  // The file name for a point in time, without generation suffix.
  std::string BaseNameAt(std::chrono::system_clock::time_point t) const;

 private:
  explicit RotatingFile(RotateOptions opts) : opts_(std::move(opts)) {}
  errors::Error OpenFile(const std::string& path);
  void Relink();
  void RemoveOld(std::chrono::system_clock::time_point now);

  RotateOptions opts_;
  mutable std::mutex mu_;  // guards everything below
  int fd_ = -1;
  std::string cur_base_;
  std::string cur_file_;
  int generation_ = 0;
  int64_t size_ = 0;
};

}  // namespace service::logger
