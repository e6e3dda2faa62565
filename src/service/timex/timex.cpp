/*
 * Computes local day, week and year ranges, and parses and prints timestamps. The short forms read
 * Now, which a replaceable clock can drive, and pass it to the At variants that do the arithmetic.
 * FormatTimeFormat derives a Pattern from the shape of a text, and ConvertStringToTime walks such
 * a Pattern over a text to build a TimePoint. Local results depend on the time zone of the
 * process, through localtime_r and mktime.
 */
#include "service/timex/timex.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace service::timex {

namespace {

// Guards the replaceable clock. Held only to copy the function.
std::mutex g_now_mu;
// Empty means the system clock; see Now.
NowFunc g_now;

struct tm LocalTm(TimePoint t) {
  // floor rounds towards the past, so half a second before 1970 falls in second -1; truncation
  // would give 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Local midnight of year/month(1-based, may overflow)/day(may overflow):
// mktime normalises out-of-range fields by carrying over.
TimePoint LocalMidnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return days[month - 1];
}

// Placeholder digits for each field; a Base pattern with a blank separator prints as 2006-01-02
// 15:04:05. Parsing uses them only in error texts.
const char* Reference(const Pattern::Element& e) {
  switch (e.kind) {
    case Pattern::Kind::Year: return "2006";
    case Pattern::Kind::Month: return "01";
    case Pattern::Kind::Day: return "02";
    case Pattern::Kind::Hour: return "15";
    case Pattern::Kind::Minute: return "04";
    case Pattern::Kind::Second: return "05";
    default: return "";
  }
}

std::string ElementText(const Pattern::Element& e) {
  if (e.kind == Pattern::Kind::Literal) return e.literal;
  if (e.kind == Pattern::Kind::Fraction) return std::string(static_cast<size_t>(e.digits), '0');
  return Reference(e);
}

Pattern::Element Field(Pattern::Kind k) { return {k, 0, {}}; }
Pattern::Element Lit(std::string s) { return {Pattern::Kind::Literal, 0, std::move(s)}; }

// year-month-day, separator, hour:minute:second.
Pattern Base(std::string_view text) {
  Pattern p;
  using K = Pattern::Kind;
  // A 'T' anywhere in the text selects the T separator; otherwise a blank is expected.
  p.elements = {Field(K::Year), Lit("-"), Field(K::Month), Lit("-"), Field(K::Day),
                Lit(text.find('T') != std::string_view::npos ? "T" : " "),
                Field(K::Hour), Lit(":"), Field(K::Minute), Lit(":"), Field(K::Second)};
  return p;
}

}  // namespace

void SetNow(NowFunc now) {
  std::lock_guard<std::mutex> lock(g_now_mu);
  g_now = std::move(now);
}

TimePoint Now() {
  // The function is copied and then called after unlocking, so a clock that itself calls SetNow
  // does not deadlock.
  NowFunc f;
  {
    std::lock_guard<std::mutex> lock(g_now_mu);
    f = g_now;
  }
  return f ? f() : std::chrono::system_clock::now();
}

TimePoint GetUnixToNewTimeDayAt(TimePoint now, int i) {
  struct tm tm = LocalTm(now);
  // Stepping tm_mday counts calendar days, so a 23- or 25-hour day is still one step: 31 January
  // plus 1 becomes day 32, which is 1 February.
  return LocalMidnight(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + i);
}

TimePoint GetUnixToNewTimeDay(int i) { return GetUnixToNewTimeDayAt(Now(), i); }

TimePoint GetUnixToOldYearTimeAt(TimePoint now, int i, int m) {
  struct tm tm = LocalTm(now);
  // Positive i and m go back in time. In March 2024, i = 1 and m = 5 give year 2023 and month -2,
  // which normalises to 1 October 2022.
  return LocalMidnight(tm.tm_year + 1900 - i, tm.tm_mon + 1 - m, 1);
}

TimePoint GetUnixToOldYearTime(int i, int m) { return GetUnixToOldYearTimeAt(Now(), i, m); }

int Weekday(TimePoint now) {
  struct tm tm = LocalTm(now);
  // tm_wday has Sunday as 0; mapping it to 7 makes Monday the first day of the week.
  return tm.tm_wday == 0 ? 7 : tm.tm_wday;
}

std::optional<Range> WordRangeAt(std::string_view word, TimePoint now) {
  auto D = [&](int i) { return GetUnixToNewTimeDayAt(now, i); };
  // Calendar years: m = current month - 1 puts the bound on 1 January.
  const int m = LocalTm(now).tm_mon;
  auto Y = [&](int i) { return GetUnixToOldYearTimeAt(now, i, m); };
  const int w = Weekday(now);
  if (word == "今天") return Range{D(0), D(1)};
  if (word == "昨天") return Range{D(-1), D(0)};
  if (word == "明天") return Range{D(1), D(2)};
  // On a Wednesday w is 3, so this week runs from D(-2), Monday, to D(5), the next Monday; last
  // week is D(-9) to D(-2).
  if (word == "本周") return Range{D(1 - w), D(8 - w)};
  if (word == "上周") return Range{D(-w - 6), D(1 - w)};
  if (word == "今年") return Range{Y(0), Y(-1)};
  if (word == "去年") return Range{Y(1), Y(0)};
  if (word == "明年") return Range{Y(-1), Y(-2)};
  return std::nullopt;
}

std::optional<Range> WordRange(std::string_view word) { return WordRangeAt(word, Now()); }

std::string Pattern::String() const {
  std::string out;
  for (const auto& e : elements) out += ElementText(e);
  return out;
}

bool Pattern::DateOnly() const {
  for (const auto& e : elements) {
    if (e.kind == Kind::Hour) return false;
  }
  return true;
}

// The length picks the pattern, on a base of 19 characters up to the seconds. With a six-character
// offset, n = 25 has no fraction and n = 29 has 29 - 26 = 3 fraction digits; with Z, n = 24 gives
// 24 - 21 = 3. Contents are not validated here: other lengths get the plain base, and
// ConvertStringToTime reports what does not fit.
Pattern FormatTimeFormat(std::string_view text) {
  using K = Pattern::Kind;
  const size_t n = text.size();
  if (n == 10) {
    Pattern p;
    p.elements = {Field(K::Year), Lit("-"), Field(K::Month), Lit("-"), Field(K::Day)};
    return p;
  }
  Pattern p = Base(text);
  if (text.find('Z') == std::string_view::npos) {
    if (n == 25) {
      p.elements.push_back(Lit(std::string(text.substr(n - 6))));
    } else if (n >= 27) {
      p.elements.push_back(Lit("."));
      p.elements.push_back({K::Fraction, static_cast<int>(n - 26), {}});
      p.elements.push_back(Lit(std::string(text.substr(n - 6))));
    }
  } else {
    if (n == 20) {
      p.elements.push_back(Lit("Z"));
    } else if (n >= 22) {
      p.elements.push_back(Lit("."));
      p.elements.push_back({K::Fraction, static_cast<int>(n - 21), {}});
      p.elements.push_back(Lit("Z"));
    }
  }
  return p;
}

errors::Result<TimePoint> ConvertStringToTime(const Pattern& pattern, std::string_view text, Zone zone) {
  using K = Pattern::Kind;
  const std::string layout = pattern.String();
  auto fail = [&](std::string_view rest, const std::string& what) {
    return errors::Result<TimePoint>{
        {}, errors::Errorf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text, layout, rest, what)};
  };
  auto range = [&](const char* what) {
    return errors::Result<TimePoint>{
        {}, errors::Errorf("parsing time \"{}\": {} out of range", text, what)};
  };
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  size_t pos = 0;
  for (const auto& e : pattern.elements) {
    std::string_view rest = text.substr(pos);
    if (e.kind == K::Literal) {
      // substr stops at the end of the text, so missing characters count as a mismatch.
      if (rest.substr(0, e.literal.size()) != e.literal) return fail(rest, e.literal);
      pos += e.literal.size();
      continue;
    }
    size_t width = e.kind == K::Year ? 4 : e.kind == K::Fraction ? static_cast<size_t>(e.digits) : 2;
    if (rest.size() < width) return fail(rest, ElementText(e));
    int64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = rest[k];
      if (c < '0' || c > '9') return fail(rest, ElementText(e));
      // Fraction characters past the ninth must still be digits but are dropped, which keeps the
      // value below one second in nanoseconds.
      if (e.kind != K::Fraction || k < 9) v = v * 10 + (c - '0');
    }
    pos += width;
    switch (e.kind) {
      case K::Year: year = static_cast<int>(v); break;
      case K::Month: month = static_cast<int>(v); break;
      case K::Day: day = static_cast<int>(v); break;
      case K::Hour: hour = static_cast<int>(v); break;
      case K::Minute: minute = static_cast<int>(v); break;
      case K::Second: second = static_cast<int>(v); break;
      case K::Fraction:
        // Scales to nanoseconds: a fraction of "5" is multiplied by ten eight times and becomes
        // 500000000.
        for (size_t k = width; k < 9; ++k) v *= 10;
        nanos = v;
        break;
      case K::Literal: break;
    }
  }
  if (pos != text.size()) {
    return {{}, errors::Errorf("parsing time \"{}\": extra text: \"{}\"", text, text.substr(pos))};
  }
  // The month is checked before the day because DaysIn indexes its table by it.
  if (month < 1 || month > 12) return range("month");
  if (day < 1 || day > DaysIn(year, month)) return range("day");
  if (hour > 23) return range("hour");
  if (minute > 59) return range("minute");
  if (second > 59) return range("second");
  // A TimePoint counts nanoseconds since 1970 in 64 bits (about 1677-09 to
  // 2262-04): a year outside 1678-2261 would overflow it, or overflow the day
  // and year arithmetic done on the result.
  if (year < 1678 || year > 2261) return range("year");

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t secs = zone == Zone::UTC ? timegm(&tm) : mktime(&tm);
  // The clock's own tick may be coarser than a nanosecond, hence the explicit cast.
  return {std::chrono::system_clock::from_time_t(secs) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)),
          {}};
}

std::string FormatRFC3339(TimePoint t) {
  struct tm tm = LocalTm(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // With the sign set apart, the division works on a positive number: -12600 becomes "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace service::timex
