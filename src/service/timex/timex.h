// Time helpers of the service library: local-midnight arithmetic for the
// relative period words of recipient filters ("今天", "上周", "今年", ...),
// the time-text reader (FormatTimeFormat + ConvertStringToTime) and the
// RFC 3339 form in which points in time are sent to the platform.
//
// Everything works in the process's local time zone (TZ). The clock the
// helpers read can be replaced for tests with SetNow.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/result.h"

namespace service::timex {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// Replaces the clock read by the helpers below; an empty function restores the
// system clock. Meant for tests; safe to call from any thread.
void SetNow(NowFunc now);
// The current time from the clock in use.
TimePoint Now();

// Midnight (00:00:00.000 local) of the local date i days after today's date
// (i may be negative). Day arithmetic carries over month and year ends.
TimePoint GetUnixToNewTimeDay(int i);
TimePoint GetUnixToNewTimeDayAt(TimePoint now, int i);

// Midnight of the first day of month (current month - m) of year
// (current year - i), local. Month 0 is December of the year before, month 13
// January of the year after, and so on.
TimePoint GetUnixToOldYearTime(int i, int m);
TimePoint GetUnixToOldYearTimeAt(TimePoint now, int i, int m);

// Weekday of the local date of `now`: Monday 1 ... Sunday 7.
int Weekday(TimePoint now);

// A period [start, end): start included, end excluded.
struct Range {
  TimePoint start;
  TimePoint end;
  bool operator==(const Range&) const = default;
};

// The period named by one of the eight period words, the whole text matched
// byte for byte: "今天", "昨天", "明天", "本周", "上周" (weeks run Monday to
// Monday), "今年", "去年", "明年" (calendar years, 1 January to 1 January).
// nullopt for any other text. All bounds are computed from one reading of the
// clock, so a period never straddles a midnight passing during the call.
std::optional<Range> WordRange(std::string_view word);
std::optional<Range> WordRangeAt(std::string_view word, TimePoint now);

// A reading pattern for time texts: fields and literal characters.
struct Pattern {
  enum class Kind { Year, Month, Day, Hour, Minute, Second, Fraction, Literal };
  struct Element {
    Kind kind = Kind::Literal;
    int digits = 0;       // Fraction: number of digits
    std::string literal;  // Literal: the characters to match
    bool operator==(const Element&) const = default;
  };
  std::vector<Element> elements;

  // Written with the reference time (year 2006, month 01, day 02, hour 15,
  // minute 04, second 05, fraction 0...), literals as they are:
  // "2006-01-02T15:04:05.000Z".
  std::string String() const;
  // True when the pattern has no hour field (a date alone).
  bool DateOnly() const;
  bool operator==(const Pattern&) const = default;
};

// The pattern with which a time text of this shape is to be read:
//  10 bytes: year-month-day;
//  otherwise B = year-month-day, "T" when the text holds a "T" anywhere else
//  a blank, hour:minute:second; then, for a text without "Z": 25 bytes ->
//  B + the last six characters of the text (an offset such as +08:00,
//  matched literally), 27 bytes and more -> B "." fraction of n-26 digits +
//  the last six characters; for a text with "Z": 20 bytes -> B "Z",
//  22 bytes and more -> B "." fraction of n-21 digits "Z"; any other length: B.
Pattern FormatTimeFormat(std::string_view text);

enum class Zone { Local, UTC };

// Reads `text` against `pattern`. The result is the wall-clock time read, in
// `zone`: a "Z" or an offset in the text is matched as literal text and does
// not move the time. Errors name the text, the pattern and the failing part.
errors::Result<TimePoint> ConvertStringToTime(const Pattern& pattern, std::string_view text, Zone zone = Zone::Local);

// RFC 3339 with the local offset and no fraction of a second, e.g.
// 2021-05-01T00:00:00+08:00 ("Z" when the local offset is zero).
std::string FormatRFC3339(TimePoint t);

}  // namespace service::timex
