// Tests that depend on local time run in a zone they choose. ScopedTimeZone
// sets TZ (and calls tzset) for its lifetime and puts back what was there
// before; one at namespace scope holds for the whole test program.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

// Eight hours east of UTC all year, written so that no tz database is needed.
inline constexpr const char* kUTCPlus8 = "CST-8";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;  // TZ before; nullopt: it was not set
};

// The instant of a wall-clock time in the zone now in effect (mktime: a time
// that does not exist or exists twice is resolved the way mktime does).
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 0, int minute = 0,
                                                int second = 0);

}  // namespace testsupport
