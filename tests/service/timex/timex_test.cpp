/*
 * Checks calendar arithmetic, the ranges named by period words, and the reading and writing of
 * time texts. Most tests walk a table and pass the current time in as an argument, so their
 * results don't depend on the day they run; one test replaces the clock instead and has to put it
 * back. The conversion tests chain two calls, since the pattern derived from a text by
 * FormatTimeFormat is what ConvertStringToTime then reads that text with. Expected instants are
 * mostly written as RFC 3339 text, which ties them to the zone in force.
 */
#include "service/timex/timex.h"

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace tx = service::timex;
using tx::TimePoint;

namespace {

// All cases run in a zone eight hours east of UTC without daylight saving.
const testsupport::ScopedTimeZone kZone("Asia/Shanghai");

using testsupport::LocalTime;

// The text has whole seconds only, so a test that cares about fractions must compare them
// separately.
std::string F(TimePoint t) { return tx::FormatRFC3339(t); }

// The function takes the midnight of the given day and moves it by i calendar days, forwards when
// i is positive. 31 January plus 1 gives 1 February, and 1 March minus 1 gives the 28th or 29th
// depending on the year. Going back 365 days from 2021-05-12 lands on the same date in 2020,
// because that year's leap day lies before it.
TEST(TimexDay, CarriesOverMonthAndYearEnds) {
  struct Case {
    TimePoint now;
    int i;
    const char* want;
  } cases[] = {
      {LocalTime(2021, 5, 12, 15, 30, 1), 0, "2021-05-12T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 0, 0, 0), 0, "2021-05-12T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 23, 59, 59), 1, "2021-05-13T00:00:00+08:00"},
      {LocalTime(2021, 3, 1, 8), -1, "2021-02-28T00:00:00+08:00"},
      {LocalTime(2020, 3, 1, 8), -1, "2020-02-29T00:00:00+08:00"},
      {LocalTime(2021, 12, 31, 23, 59, 59), 1, "2022-01-01T00:00:00+08:00"},
      {LocalTime(2021, 1, 31, 12), 1, "2021-02-01T00:00:00+08:00"},
      {LocalTime(2021, 1, 1, 0), -1, "2020-12-31T00:00:00+08:00"},
      {LocalTime(2021, 5, 12), -365, "2020-05-12T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F(tx::GetUnixToNewTimeDayAt(c.now, c.i)), c.want) << F(c.now) << " i=" << c.i;
  }
}

// Here i and m count backwards, unlike the day offset above: i = 1 is last year and i = -1 next
// year. The day of the month is always replaced by the first. From May, m = 5 gives month 5 - 5 =
// 0, which is December of the year before, and m = -8 gives 5 + 8 = 13, which is January of the
// next year.
TEST(TimexYear, FirstOfMonthWithCarry) {
  struct Case {
    TimePoint now;
    int i, m;
    const char* want;
  } cases[] = {
      {LocalTime(2021, 5, 12, 10), 0, 0, "2021-05-01T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 10), 1, 0, "2020-05-01T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 10), -1, 0, "2022-05-01T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 10), 0, 4, "2021-01-01T00:00:00+08:00"},
      {LocalTime(2021, 5, 12, 10), 0, 5, "2020-12-01T00:00:00+08:00"},   // month 0
      {LocalTime(2021, 5, 12, 10), 0, -8, "2022-01-01T00:00:00+08:00"},  // month 13
      {LocalTime(2021, 12, 31, 23, 59, 59), 0, 0, "2021-12-01T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F(tx::GetUnixToOldYearTimeAt(c.now, c.i, c.m)), c.want) << F(c.now) << " i=" << c.i << " m=" << c.m;
  }
}

// Sunday counts as 7, not as the 0 of tm_wday. This lets a week start at day offset 1 - w: for
// Sunday the 16th that is -6, Monday the 10th, where a 0 would point to the following Monday.
TEST(TimexWeekday, MondayOneSundaySeven) {
  EXPECT_EQ(tx::Weekday(LocalTime(2021, 5, 10, 0)), 1);
  EXPECT_EQ(tx::Weekday(LocalTime(2021, 5, 12, 12)), 3);
  EXPECT_EQ(tx::Weekday(LocalTime(2021, 5, 16, 23, 59, 59)), 7);
}

TEST(TimexWords, PeriodTable) {
  // The three instants fall in the middle, on the last day and on the first moment of the same
  // week, so all must give the same bounds.
  const TimePoint wed = LocalTime(2021, 5, 12, 15, 30);  // Wednesday
  const TimePoint sun = LocalTime(2021, 5, 16, 9);       // Sunday
  const TimePoint mon = LocalTime(2021, 5, 10, 0);       // Monday, midnight
  struct Case {
    TimePoint now;
    const char* word;
    const char* start;
    // The end is the midnight at which the next period begins, so neighbouring periods share a
    // bound: today's end is tomorrow's start.
    const char* end;
  } cases[] = {
      {wed, "今天", "2021-05-12T00:00:00+08:00", "2021-05-13T00:00:00+08:00"},
      {wed, "昨天", "2021-05-11T00:00:00+08:00", "2021-05-12T00:00:00+08:00"},
      {wed, "明天", "2021-05-13T00:00:00+08:00", "2021-05-14T00:00:00+08:00"},
      // Wednesday: w = 3, this week D(-2)..D(5), last week D(-9)..D(-2).
      {wed, "本周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {wed, "上周", "2021-05-03T00:00:00+08:00", "2021-05-10T00:00:00+08:00"},
      // Sunday belongs to the week that began six days earlier.
      {sun, "本周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {sun, "上周", "2021-05-03T00:00:00+08:00", "2021-05-10T00:00:00+08:00"},
      {mon, "本周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {mon, "上周", "2021-05-03T00:00:00+08:00", "2021-05-10T00:00:00+08:00"},
      // Week across a year end: Friday 2021-12-31.
      {LocalTime(2021, 12, 31, 8), "本周", "2021-12-27T00:00:00+08:00", "2022-01-03T00:00:00+08:00"},
      {LocalTime(2021, 3, 1, 10), "昨天", "2021-02-28T00:00:00+08:00", "2021-03-01T00:00:00+08:00"},
      {LocalTime(2021, 12, 31, 23, 59, 59), "明天", "2022-01-01T00:00:00+08:00", "2022-01-02T00:00:00+08:00"},
      {LocalTime(2021, 12, 31, 23, 59, 59), "今天", "2021-12-31T00:00:00+08:00", "2022-01-01T00:00:00+08:00"},
      // Calendar years, whatever the month.
      {wed, "今年", "2021-01-01T00:00:00+08:00", "2022-01-01T00:00:00+08:00"},
      {wed, "去年", "2020-01-01T00:00:00+08:00", "2021-01-01T00:00:00+08:00"},
      {wed, "明年", "2022-01-01T00:00:00+08:00", "2023-01-01T00:00:00+08:00"},
      {LocalTime(2021, 1, 1, 0), "今年", "2021-01-01T00:00:00+08:00", "2022-01-01T00:00:00+08:00"},
      {LocalTime(2021, 12, 31, 23, 59, 59), "今年", "2021-01-01T00:00:00+08:00", "2022-01-01T00:00:00+08:00"},
      {LocalTime(2021, 12, 31, 23, 59, 59), "去年", "2020-01-01T00:00:00+08:00", "2021-01-01T00:00:00+08:00"},
      {LocalTime(2021, 1, 1, 0), "明年", "2022-01-01T00:00:00+08:00", "2023-01-01T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    auto r = tx::WordRangeAt(c.word, c.now);
    // The range is dereferenced below, so a word without one must end the test here.
    ASSERT_TRUE(r.has_value()) << c.word;
    EXPECT_EQ(F(r->start), c.start) << c.word << " at " << F(c.now);
    EXPECT_EQ(F(r->end), c.end) << c.word << " at " << F(c.now);
  }
}

// The match is on the whole text: blanks are not trimmed, and a single leading character of a
// known word is not enough. A date has no range either.
TEST(TimexWords, OnlyTheExactWords) {
  const TimePoint now = LocalTime(2021, 5, 12);
  for (const char* text : {"", "今天 ", " 今天", "today", "指定时间", "今", "2021-05-01"}) {
    EXPECT_FALSE(tx::WordRangeAt(text, now).has_value()) << text;
  }
}

// Covers the variants without a time argument, which take the current time from the replaceable
// clock.
TEST(TimexClock, InjectedClockIsRead) {
  tx::SetNow([] { return LocalTime(2024, 2, 29, 13); });  // Thursday, leap day
  EXPECT_EQ(F(tx::Now()), "2024-02-29T13:00:00+08:00");
  EXPECT_EQ(F(tx::GetUnixToNewTimeDay(1)), "2024-03-01T00:00:00+08:00");
  // One year back from February 2024 is the first of February 2023, so the missing 29th never
  // matters.
  EXPECT_EQ(F(tx::GetUnixToOldYearTime(1, 0)), "2023-02-01T00:00:00+08:00");
  auto week = tx::WordRange("本周");
  ASSERT_TRUE(week.has_value());
  EXPECT_EQ(F(week->start), "2024-02-26T00:00:00+08:00");
  EXPECT_EQ(F(week->end), "2024-03-04T00:00:00+08:00");
  // A null function brings the system clock back; otherwise the fixed time would stay in force
  // after this test.
  tx::SetNow(nullptr);
  // Back on the system clock: today's midnight is within the last day.
  auto diff = tx::Now() - tx::GetUnixToNewTimeDay(0);
  EXPECT_GE(diff, std::chrono::seconds(0));
  // A day in the test zone has 24 hours, so the bound leaves an hour of slack.
  EXPECT_LT(diff, std::chrono::hours(25));
}

// Patterns are written with the reference time 2006-01-02 15:04:05, as in Go. The separator and
// the offset are copied from the text, and each fraction digit becomes a 0. For "30.12+0800" the
// last six bytes, "2+0800", count as the offset, so only the 1 turns into a 0 and the result is
// ".02+0800". A dot without digits loses the dot and whatever follows it, and a text of no known
// shape gets the plain date and time pattern.
TEST(TimexFormat, PatternForTextShape) {
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"2021-05-01", "2006-01-02"},
      {"2021-05-01 10:20:30", "2006-01-02 15:04:05"},
      {"2021-05-01T10:20:30", "2006-01-02T15:04:05"},
      {"2021-05-01T10:20:30+08:00", "2006-01-02T15:04:05+08:00"},       // 25 bytes
      {"2021-05-01 10:20:30-05:30", "2006-01-02 15:04:05-05:30"},       // 25 bytes, blank
      {"2021-05-01T10:20:30.1+08:00", "2006-01-02T15:04:05.0+08:00"},   // 27 bytes
      {"2021-05-01T10:20:30.123456+08:00", "2006-01-02T15:04:05.000000+08:00"},
      {"2021-05-01T10:20:30.12+0800", "2006-01-02T15:04:05.02+0800"},  // the last six taken as they are
      {"2021-05-01T10:20:30Z", "2006-01-02T15:04:05Z"},                 // 20 bytes
      {"2021-05-01T10:20:30.123Z", "2006-01-02T15:04:05.000Z"},         // 24 bytes
      {"2021-05-01T10:20:30.1Z", "2006-01-02T15:04:05.0Z"},             // 22 bytes
      {"2021-05-01T10:20:30.Z", "2006-01-02T15:04:05"},                 // 21 bytes with Z
      {"2021-05-01T10:20:30.+08:00", "2006-01-02T15:04:05"},            // 26 bytes without Z
      {"Z", "2006-01-02 15:04:05"},
      {"", "2006-01-02 15:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::FormatTimeFormat(c.text).String(), c.pattern) << c.text;
  }
  // DateOnly depends on the shape of the text: a written midnight is still a date with a time.
  EXPECT_TRUE(tx::FormatTimeFormat("2021-05-01").DateOnly());
  EXPECT_FALSE(tx::FormatTimeFormat("2021-05-01 00:00:00").DateOnly());
}

TEST(TimexConvert, ReadsWallClockInLocalZone) {
  struct Case {
    const char* text;
    const char* want;
    int64_t micros;  // fraction of the second read
  } cases[] = {
      {"2021-05-01", "2021-05-01T00:00:00+08:00", 0},
      {"2021-05-01 10:20:30", "2021-05-01T10:20:30+08:00", 0},
      {"2020-02-29T23:59:59", "2020-02-29T23:59:59+08:00", 0},
      // The offset and the "Z" are matched as text; the wall-clock time stays.
      {"2021-05-01T10:20:30-05:00", "2021-05-01T10:20:30+08:00", 0},
      {"2021-05-01T10:20:30Z", "2021-05-01T10:20:30+08:00", 0},
      {"2021-05-01T10:20:30.250Z", "2021-05-01T10:20:30+08:00", 250000},
      {"2021-05-01T10:20:30.123456789123+08:00", "2021-05-01T10:20:30+08:00", 123456},
  };
  for (const auto& c : cases) {
    auto r = tx::ConvertStringToTime(tx::FormatTimeFormat(c.text), c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.Text();
    EXPECT_EQ(F(r.value), c.want) << c.text;
    // F drops the fraction, so it is checked here. It is cut to microseconds, not rounded:
    // .123456789123 gives 123456.
    auto frac = std::chrono::duration_cast<std::chrono::microseconds>(
        r.value - std::chrono::floor<std::chrono::seconds>(r.value));
    EXPECT_EQ(frac.count(), c.micros) << c.text;
  }
  auto utc = tx::ConvertStringToTime(tx::FormatTimeFormat("2021-05-01 00:00:00"), "2021-05-01 00:00:00",
                                        tx::Zone::UTC);
  ASSERT_FALSE(utc.err);
  // This is 2021-05-01T00:00:00Z. Read in the local zone, the same text would be 28800 seconds
  // earlier, at 1619798400.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(utc.value), 1619827200);
}

// The quoted part of a parse error is the text still unread when matching stopped: in "2021/05/01"
// the year has been taken and "/05/01" stands where "-" is due. The first row fails because its
// pattern ends at the seconds, leaving the dot and the offset over.
TEST(TimexConvert, TextsThatDoNotFit) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"2021-05-01T10:20:30.+08:00", "extra text"},  // 26 bytes read with B
      {"2021-13-01", "month out of range"},
      {"2021-00-01", "month out of range"},
      {"2021-02-29", "day out of range"},
      {"2021-04-31 00:00:00", "day out of range"},
      {"2021-05-01 24:00:00", "hour out of range"},
      {"2021-05-01 23:60:00", "minute out of range"},
      // Years a 64-bit nanosecond time point cannot hold.
      {"6450-05-01", "year out of range"},
      {"2262-05-01 00:00:00", "year out of range"},
      {"1677-01-01", "year out of range"},
      {"0000-01-01T00:00:00Z", "year out of range"},
      {"2021-05-0x", "cannot parse \"0x\" as \"02\""},
      {"2021/05/01", "cannot parse \"/05/01\" as \"-\""},
      {"指定时间", "cannot parse"},
      {"2021-05-01 10:20", "cannot parse"},
      {"", "cannot parse"},
  };
  for (const auto& c : cases) {
    auto r = tx::ConvertStringToTime(tx::FormatTimeFormat(c.text), c.text);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_NE(r.err.Text().find(c.error_part), std::string::npos) << c.text << ": " << r.err.Text();
    EXPECT_NE(r.err.Text().find("parsing time"), std::string::npos) << r.err.Text();
  }
}

// 64 bits of nanoseconds reach about 292 years either side of 1970, so 1677 and 2262 fit only in
// part. These two texts are the outer ends of the years that fit whole.
TEST(TimexConvert, FirstAndLastYearsThatFit) {
  for (const char* text : {"1678-01-01 00:00:00", "2261-12-31 23:59:59"}) {
    auto r = tx::ConvertStringToTime(tx::FormatTimeFormat(text), text, tx::Zone::UTC);
    ASSERT_FALSE(r.err) << text << ": " << r.err.Text();
    std::time_t t = std::chrono::system_clock::to_time_t(r.value);
    // The instant is turned back into text in UTC, matching the zone it was read in, so any
    // overflow would show as a different date.
    struct tm tm {};
    gmtime_r(&t, &tm);
    char back[32];
    std::strftime(back, sizeof back, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(back, text);
  }
}

TEST(TimexRFC3339, OffsetOfTheLocalZone) {
  const std::time_t t = 1619827200;  // 2021-05-01T00:00:00Z
  const auto tp = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(999);
  // The 999 milliseconds are cut off; rounding would give 08:00:01.
  EXPECT_EQ(F(tp), "2021-05-01T08:00:00+08:00");  // no fraction
  {
    testsupport::ScopedTimeZone z("UTC");
    // A zero offset is written as "Z", not as "+00:00".
    EXPECT_EQ(F(tp), "2021-05-01T00:00:00Z");
  }
  {
    testsupport::ScopedTimeZone z("America/New_York");
    EXPECT_EQ(F(tp), "2021-04-30T20:00:00-04:00");
    // This instant is 2021-01-01T00:00:00Z. In winter the offset is -05:00, where the line above
    // has -04:00, so the offset must come from the instant being formatted and not from the zone
    // alone.
    EXPECT_EQ(F(std::chrono::system_clock::from_time_t(1609459200)), "2020-12-31T19:00:00-05:00");
  }
  {
    testsupport::ScopedTimeZone z("Asia/Kolkata");
    EXPECT_EQ(F(tp), "2021-05-01T05:30:00+05:30");
  }
}

}  // namespace
