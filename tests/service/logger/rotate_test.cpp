/*
 * Drives a rotating log file with a clock set by hand, in a directory of its own for each test,
 * and checks which files exist, what they hold and where the link points. Tests fill in the
 * options, get the file from the fixture's New, then set now_ and write; the write is what opens,
 * switches and removes files. File names carry local time, so the fixture fixes the zone first.
 * Later tests cover size limits, removal by count and age, and errors.
 */
#include "service/logger/rotate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "support/time_zone.h"

namespace fs = std::filesystem;
using service::logger::RotateOptions;
using service::logger::RotatingFile;
using TimePoint = std::chrono::system_clock::time_point;
using testsupport::LocalTime;

namespace {

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.emplace(testsupport::kUTCPlus8);
    // Process id and test name keep tests that run side by side apart. This matters because
    // Names() is compared with the complete content of the directory.
    dir_ = fs::temp_directory_path() /
           ("rotate_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base_ = (dir_ / "app.log").string();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    zone_.reset();
  }

  // Adds the link name and the clock to the test's options. The clock reads now_ through this, so
  // a test moves time by assigning now_, and the file must not be written to after the fixture is
  // gone.
  std::shared_ptr<RotatingFile> New(RotateOptions o) {
    o.link_name = base_;
    o.clock = [this] { return now_; };
    auto r = RotatingFile::New(std::move(o));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  // Names in the directory (link included).
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads the link itself without following it, so the result is the bare name stored there.
  std::string LinkTarget() const { return fs::read_symlink(dir_ / "app.log").string(); }
  void Touch(const std::string& name, TimePoint mtime) {
    // The temporary stream is closed at the end of this statement. The time set below therefore
    // stays, as no later write can change it.
    std::ofstream(dir_ / name) << "old\n";
    struct utimbuf t;
    t.actime = t.modtime = std::chrono::system_clock::to_time_t(mtime);
    ASSERT_EQ(::utime((dir_ / name).c_str(), &t), 0);
  }

  fs::path dir_;
  std::string base_;
  // Starts at the clock's epoch, so a test sets it before its first write.
  TimePoint now_;
  std::optional<testsupport::ScopedTimeZone> zone_;  // local time is UTC+8
};

TEST_F(RotateTest, FileNameCarriesTheLocalTimeCutToThePeriod) {
  // Zero works like a period of one minute. With 15 minutes, 18:44 is cut to 18:30. The case at
  // 07:59 on the 15th is still the 14th in UTC, so cutting days in UTC instead of local time would
  // give the wrong date.
  struct Case {
    int64_t minutes;
    TimePoint t;
    const char* name;
  } cases[] = {
      {60, LocalTime(2021, 12, 14, 18, 43, 7), "app.log.202112141800"},
      {0, LocalTime(2021, 12, 14, 18, 43, 7), "app.log.202112141843"},
      {1, LocalTime(2021, 12, 14, 18, 43, 59), "app.log.202112141843"},
      {15, LocalTime(2021, 12, 14, 18, 44, 0), "app.log.202112141830"},
      {1440, LocalTime(2021, 12, 14, 18, 43, 7), "app.log.202112140000"},  // a day starts at local midnight
      {1440, LocalTime(2021, 12, 15, 7, 59, 0), "app.log.202112150000"},
      {120, LocalTime(2021, 12, 14, 1, 30, 0), "app.log.202112140000"},
      {60, LocalTime(2022, 1, 2, 3, 4, 5), "app.log.202201020300"},
  };
  for (const auto& c : cases) {
    RotateOptions o;
    o.rotation_time_minutes = c.minutes;
    auto f = New(o);
    ASSERT_TRUE(f);
    // The first 8 characters, "app.log.", are dropped and the digits are put behind the full base
    // path.
    EXPECT_EQ(f->BaseNameAt(c.t), base_ + "." + std::string(c.name).substr(8)) << c.minutes;
  }
}

TEST_F(RotateTest, NewPeriodStartsANewFileAndMovesTheLink) {
  RotateOptions o;
  o.rotation_time_minutes = 60;
  auto f = New(o);
  now_ = LocalTime(2021, 12, 14, 18, 43, 7);
  ASSERT_FALSE(f->WriteRecord("one\n"));
  // The last second of the hour still belongs to the 18:00 file; 19:00:00 exactly is the first
  // moment of the next one.
  now_ = LocalTime(2021, 12, 14, 18, 59, 59);
  ASSERT_FALSE(f->WriteRecord("two\n"));
  EXPECT_EQ(LinkTarget(), "app.log.202112141800");
  now_ = LocalTime(2021, 12, 14, 19, 0, 0);
  ASSERT_FALSE(f->WriteRecord("three\n"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.202112141800", "app.log.202112141900"}));
  EXPECT_EQ(Read("app.log.202112141800"), "one\ntwo\n");
  EXPECT_EQ(Read("app.log.202112141900"), "three\n");
  EXPECT_EQ(LinkTarget(), "app.log.202112141900");
  EXPECT_EQ(Read("app.log"), "three\n");  // through the link
  EXPECT_EQ(f->CurrentFile(), base_ + ".202112141900");
}

TEST_F(RotateTest, ZeroPeriodGivesEveryMinuteItsOwnFile) {
  // now_ is still at the epoch here, yet no file from 1970 shows up in the names below: creating
  // the object opens no log file. Minutes without a record, such as 18:45, get no file either.
  auto f = New({});
  now_ = LocalTime(2021, 12, 14, 18, 43, 59);
  ASSERT_FALSE(f->WriteRecord("a\n"));
  now_ = LocalTime(2021, 12, 14, 18, 44, 0);
  ASSERT_FALSE(f->WriteRecord("b\n"));
  now_ = LocalTime(2021, 12, 14, 18, 47, 30);
  ASSERT_FALSE(f->WriteRecord("c\n"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.202112141843", "app.log.202112141844",
                                            "app.log.202112141847"}));
}

TEST_F(RotateTest, ExistingFileOfThePeriodIsAppendedTo) {
  // Text from an earlier run must survive, so the file is opened for appending and not cut to
  // zero.
  std::ofstream(dir_ / "app.log.202112141800") << "before\n";
  RotateOptions o;
  o.rotation_time_minutes = 60;
  auto f = New(o);
  now_ = LocalTime(2021, 12, 14, 18, 10, 0);
  ASSERT_FALSE(f->WriteRecord("after\n"));
  EXPECT_EQ(Read("app.log.202112141800"), "before\nafter\n");
}

TEST_F(RotateTest, SizeLimitStartsGenerations) {
  RotateOptions o;
  o.rotation_time_minutes = 60;
  // The size is checked before a write, against what the file already holds, so a record is not
  // split and a file may pass the limit. Here 8 bytes are below 10, so the next record goes in and
  // makes 16, and the one after that starts .1.
  o.rotation_size = 10;
  auto f = New(o);
  now_ = LocalTime(2021, 12, 14, 18, 0, 0);
  ASSERT_FALSE(f->WriteRecord("0123456\n"));   // 8 bytes: below the limit
  ASSERT_FALSE(f->WriteRecord("abcdefg\n"));   // same file, now 16 bytes
  ASSERT_FALSE(f->WriteRecord("second\n"));    // limit reached: .1
  ASSERT_FALSE(f->WriteRecord("more-bytes\n"));
  ASSERT_FALSE(f->WriteRecord("third\n"));     // .2
  EXPECT_EQ(Read("app.log.202112141800"), "0123456\nabcdefg\n");
  EXPECT_EQ(Read("app.log.202112141800.1"), "second\nmore-bytes\n");
  EXPECT_EQ(Read("app.log.202112141800.2"), "third\n");
  EXPECT_EQ(LinkTarget(), "app.log.202112141800.2");
  now_ = LocalTime(2021, 12, 14, 19, 0, 0);  // a new period starts without generation
  ASSERT_FALSE(f->WriteRecord("next\n"));
  EXPECT_EQ(LinkTarget(), "app.log.202112141900");
}

TEST_F(RotateTest, SizeSwitchTakesTheFirstFreeGeneration) {
  std::ofstream(dir_ / "app.log.202112141800.1") << "taken\n";
  RotateOptions o;
  o.rotation_time_minutes = 60;
  o.rotation_size = 4;
  auto f = New(o);
  now_ = LocalTime(2021, 12, 14, 18, 0, 0);
  ASSERT_FALSE(f->WriteRecord("aaaa\n"));
  // The first record's 5 bytes are over the limit of 4, so a switch is due. Number 1 exists
  // already and is left untouched, which makes 2 the next choice.
  ASSERT_FALSE(f->WriteRecord("bbbb\n"));
  EXPECT_EQ(Read("app.log.202112141800.1"), "taken\n");
  EXPECT_EQ(Read("app.log.202112141800.2"), "bbbb\n");
}

TEST_F(RotateTest, RotationCountKeepsTheNewestFilesByName) {
  RotateOptions o;
  o.rotation_time_minutes = 60;
  o.rotation_count = 2;
  // The ending is not a time, so this file is neither removed nor counted among the two that are
  // kept.
  std::ofstream(dir_ / "app.log.notes") << "not ours\n";
  auto f = New(o);
  // Four hours give four files. With a count of 2 the files of 12 and 13 o'clock remain, so the
  // current file is one of the two.
  for (int h = 10; h <= 13; ++h) {
    now_ = LocalTime(2021, 12, 14, h, 5, 0);
    ASSERT_FALSE(f->WriteRecord("x\n"));
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.notes", "app.log.202112141200", "app.log.202112141300"}));
}

TEST_F(RotateTest, MaxAgeRemovesFilesOlderThanTheLimit) {
  RotateOptions o;
  o.rotation_time_minutes = 60;
  o.max_age_minutes = 30;
  now_ = LocalTime(2021, 12, 14, 18, 43, 0);
  // Age is taken from the modification time, not the name: the 17:00 file stays because it was
  // changed 29 minutes ago, although its name is more than 30 minutes old. Numbered files age in
  // the same way, and another base name is left alone.
  Touch("app.log.202112141600", now_ - std::chrono::minutes(31));
  Touch("app.log.202112141600.1", now_ - std::chrono::minutes(45));
  Touch("app.log.202112141700", now_ - std::chrono::minutes(29));
  Touch("other.log.202112141600", now_ - std::chrono::hours(48));
  auto f = New(o);
  ASSERT_FALSE(f->WriteRecord("x\n"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.202112141700", "app.log.202112141800",
                                            "other.log.202112141600"}));
}

TEST_F(RotateTest, WithoutLimitsFilesAreKeptSevenDays) {
  now_ = LocalTime(2021, 12, 14, 18, 43, 0);
  // One hour past seven days, 169 hours, is removed; six days, 144 hours, is kept.
  Touch("app.log.202112060000", now_ - std::chrono::hours(24 * 7 + 1));
  Touch("app.log.202112080000", now_ - std::chrono::hours(24 * 6));
  auto f = New({});
  ASSERT_FALSE(f->WriteRecord("x\n"));
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.202112080000", "app.log.202112141843"}));
}

TEST_F(RotateTest, OptionErrors) {
  RotateOptions both;
  both.link_name = base_;
  both.max_age_minutes = 10080;
  both.rotation_count = 5;
  auto r = RotatingFile::New(both);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "options MaxAge and RotationCount cannot be both set");

  std::ofstream(dir_ / "plainfile") << "x";
  RotateOptions under_file;
  // The parent of this path is a regular file, so the directory cannot be created and New itself
  // reports the error.
  under_file.link_name = (dir_ / "plainfile" / "app.log").string();
  EXPECT_TRUE(RotatingFile::New(under_file).err);
}

TEST_F(RotateTest, WriteFailureIsReturned) {
  auto f = New({});
  now_ = LocalTime(2021, 12, 14, 18, 0, 0);
  // Opening a directory for writing fails. The error comes back from WriteRecord, since New had
  // succeeded before.
  fs::create_directory(dir_ / "app.log.202112141800");  // a directory where the file should be
  EXPECT_TRUE(f->WriteRecord("x\n"));
}

}  // namespace
