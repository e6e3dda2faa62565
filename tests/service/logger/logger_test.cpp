/*
 * Logs through the process-wide logger and compares the finished records, with the time, which
 * changes from run to run, cut out first. The fixture sets level 4, text form and version v3.0.3
 * before each test, and the expected lines rely on that unless a test sets something else. Calls
 * through WithContext carry fields such as tag and version, while the plain calls carry none. The
 * last group sets the logger up through NewLogger, where a record may leave the fixture's capture
 * for a standard stream or a rotating file.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "support/time_zone.h"
#include "service/config/sections.h"
#include "service/errors/error.h"
#include "service/json/json.h"
#include "service/logger/setup.h"

namespace logger = service::logger;
using loggertest::LoggerTest;
using service::Context;

namespace {

// Anchored at the start and including the blank after the field, so a text record must begin with
// its time. The zone is either Z or a signed offset.
const std::regex kTextTime(R"re(^time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" )re");
// Not anchored, because in JSON form the time stands after level, msg and tag.
const std::regex kJsonTime(R"re("time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})")re");

// The record with its time field replaced by a fixed marker.
std::string WithoutTextTime(const std::string& rec) {
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A record without a
  // valid time comes back unchanged and then fails the caller's comparison too.
  EXPECT_TRUE(std::regex_search(rec, kTextTime)) << rec;
  return std::regex_replace(rec, kTextTime, "time=T ");
}
std::string WithoutJsonTime(const std::string& rec) {
  EXPECT_TRUE(std::regex_search(rec, kJsonTime)) << rec;
  return std::regex_replace(rec, kJsonTime, "\"time\":T");
}

Context Root() { return logger::NewTagContext(Context::Background(), "__main__"); }

// Points fd 1 or 2 at a file while alive; Text() returns what was written.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    // Process id and descriptor number in the name keep test processes running side by side, and
    // captures of fd 1 and fd 2, out of each other's file.
    path_ = std::filesystem::temp_directory_path() / ("logger_fd_" + std::to_string(::getpid()) + "_" + std::to_string(fd));
    // Keeps a second descriptor for the real stream. Without it the dup2 below would close the
    // last way back to it.
    saved_ = ::dup(fd_);
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~FdCapture() {
    // The descriptor goes back to its stream before the file behind it is removed.
    Restore();
    std::filesystem::remove(path_);
  }
  void Restore() {
    // Minus one means there is nothing to put back, so the destructor can follow an explicit
    // Restore() without closing a descriptor twice.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

// An argument that counts how often it is formatted, through a pointer because the formatter
// receives it as const.
struct Counted {
  int* calls;
};

}  // namespace

// A specialization must stand in a namespace that encloses the template's own, so this cannot move
// into the unnamed namespace above. The string formatter it derives from supplies the parsing of
// "{}".
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string>::format("counted", ctx);
  }
};

TEST_F(LoggerTest, TextFormThroughRootContext) {
  logger::WithContext(Root()).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.3", 42);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(WithoutTextTime(recs[0]),
            "time=T level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.3，进程号：42\" tag=__main__ "
            "version=v3.0.3\n");
}

TEST_F(LoggerTest, TextTimeIsRfc3339WithZoneOffsetOrZ) {
  // POSIX zone strings count hours west of Greenwich as positive, so the sign turns round: "CST-8"
  // is written as +08:00 and "XYZ+05:30" as -05:30. Offset zero must come out as Z, not +00:00.
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"CST-8", "+08:00\""}, {"UTC0", "Z\""}, {"XYZ+05:30", "-05:30\""}};
  for (const auto& c : cases) {
    testsupport::ScopedTimeZone zone(c.tz);
    logger::Infof("x");
  }
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(recs[i], m, kTextTime)) << recs[i];
    // The match ends with the blank after the closing quote, hence the blank added to the suffix.
    EXPECT_THAT(m.str(), ::testing::EndsWith(std::string(cases[i].suffix) + " ")) << cases[i].tz;
  }
}

TEST_F(LoggerTest, TextValueQuoting) {
  // Letters, digits and the marks - . / @ ^ _ + stay bare; a blank, "=", ":", a quote, a backslash
  // or a non-ASCII character brings quotes. Inside them valid UTF-8 is kept as it is, while a
  // control byte or a byte that is not UTF-8 becomes an escape such as \x01 or \xff.
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"abc123", "abc123"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"", ""},
      {"a b", "\"a b\""},
      {"中文", "\"中文\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\x01", 4), "\"nul\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"a:b", "\"a:b\""},
  };
  for (const auto& c : cases) {
    logger::WithContext(logger::NewTagContext(Context::Background(), c.value)).Infof("m");
  }
  auto recs = Records();
  // Records are matched to cases by index below, so one missing or extra record would shift the
  // rest.
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); ++i) {
    // An empty tag is not a field; every other value shows its written form.
    std::string want = cases[i].value.empty() ? "time=T level=info msg=m version=v3.0.3\n"
                                              : "time=T level=info msg=m tag=" + cases[i].written + " version=v3.0.3\n";
    EXPECT_EQ(WithoutTextTime(recs[i]), want) << "value: " << cases[i].value;
  }
}

TEST_F(LoggerTest, TextMessageQuotingAndEmptyMessage) {
  logger::Errorf("plain123");
  logger::Errorf("has blank");
  logger::Errorf("接收到信号[hangup]");
  // Log takes the finished text. With an empty one the msg field is left out altogether instead of
  // being written as msg= with nothing after it.
  logger::WithContext(Root()).Log(logger::Level::Info, "");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(WithoutTextTime(recs[0]), "time=T level=error msg=plain123\n");
  EXPECT_EQ(WithoutTextTime(recs[1]), "time=T level=error msg=\"has blank\"\n");
  EXPECT_EQ(WithoutTextTime(recs[2]), "time=T level=error msg=\"接收到信号[hangup]\"\n");
  EXPECT_EQ(WithoutTextTime(recs[3]), "time=T level=info tag=__main__ version=v3.0.3\n");
}

TEST_F(LoggerTest, PlainRecordsCarryNoFieldsNotEvenVersion) {
  // At the fixture's level 4 the debug record would be dropped and the count below would be two.
  logger::SetLevel(6);
  logger::Debugf("d {}", 1);
  logger::Warnf("w {}", 2);
  logger::Errorf("e {}", 3);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(WithoutTextTime(recs[0]), "time=T level=debug msg=\"d 1\"\n");
  EXPECT_EQ(WithoutTextTime(recs[1]), "time=T level=warning msg=\"w 2\"\n");
  EXPECT_EQ(WithoutTextTime(recs[2]), "time=T level=error msg=\"e 3\"\n");
}

TEST_F(LoggerTest, JsonFormThroughRootContext) {
  logger::SetFormatter("json");
  logger::WithContext(Root()).Infof("a <b> & \"c\" 中");
  logger::Errorf("plain");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(WithoutJsonTime(recs[0]),
            "{\"level\":\"info\",\"msg\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\" 中\",\"tag\":\"__main__\",\"time\":T,"
            "\"version\":\"v3.0.3\"}\n");
  EXPECT_EQ(WithoutJsonTime(recs[1]), "{\"level\":\"error\",\"msg\":\"plain\",\"time\":T}\n");
}

TEST_F(LoggerTest, FormatterNameIsExact) {
  // Only the exact lower-case "json" selects JSON; the other spellings and the empty name give
  // text form.
  for (const char* name : {"JSON", "Json", "text", ""}) {
    logger::SetFormatter(name);
    logger::Errorf("x");
  }
  logger::SetFormatter("json");
  logger::Errorf("x");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_THAT(recs[i], ::testing::StartsWith("time=\"")) << i;
  EXPECT_THAT(recs[4], ::testing::StartsWith("{\"level\":\"error\""));
}

TEST_F(LoggerTest, ContextFields) {
  Context ctx = Context::Background();
  ctx = logger::NewTraceIDContext(ctx, "t-1");
  // The tag is added last but written first: fields are sorted by name, not by the order in which
  // the context got them.
  ctx = logger::NewUserIDContext(ctx, "u-2");
  ctx = logger::NewTagContext(ctx, "job");
  logger::WithContext(ctx).Infof("m");
  logger::WithContext(logger::NewStackContext(Context::Background(), service::errors::Plain("boom"))).Infof("m");
  // Empty texts add no field; "version" is there even when empty.
  logger::SetVersion("");
  logger::WithContext(logger::NewTraceIDContext(Context::Background(), "")).Infof("m");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(WithoutTextTime(recs[0]), "time=T level=info msg=m tag=job trace_id=t-1 user_id=u-2 version=v3.0.3\n");
  EXPECT_EQ(WithoutTextTime(recs[1]), "time=T level=info msg=m stack=boom version=v3.0.3\n");
  EXPECT_EQ(WithoutTextTime(recs[2]), "time=T level=info msg=m version=\n");
}

TEST_F(LoggerTest, StackFieldIsTheDetailedForm) {
  auto err = service::errors::New("failed here");
  logger::SetFormatter("json");
  logger::WithContext(logger::NewStackContext(Context::Background(), err)).Errorf("m");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // The expected value goes through the same quoting as a JSON string, so the check holds whatever
  // characters the detailed form contains.
  std::string detailed;
  service::json::AppendQuoted(detailed, err.Detailed());
  // If both forms were equal, the check below could not tell which of them was written.
  EXPECT_NE(err.Detailed(), err.Text());
  EXPECT_THAT(recs[0], ::testing::HasSubstr("\"stack\":" + detailed));
}

TEST_F(LoggerTest, ContextReadersIgnoreOtherKinds) {
  Context ctx = Context::Background();
  EXPECT_EQ(logger::FromTagContext(ctx), "");
  EXPECT_EQ(logger::FromTraceIDContext(ctx), "");
  EXPECT_FALSE(logger::FromStackContext(ctx));
  // Each kind has its own key: the user id added on top does not hide the tag beneath it, and the
  // trace id still reads as empty.
  ctx = logger::NewTagContext(ctx, "a");
  ctx = logger::NewUserIDContext(ctx, "u");
  EXPECT_EQ(logger::FromTagContext(ctx), "a");
  EXPECT_EQ(logger::FromUserIDContext(ctx), "u");
  EXPECT_EQ(logger::FromTraceIDContext(ctx), "");
}

TEST_F(LoggerTest, LevelsFilterAndName) {
  // A record passes when its number is not above the set level. Level 2 lets through 0, 1 and 2,
  // which are panic, fatal and error; level -1 silences even panic.
  struct Case {
    int level;
    std::vector<std::string> names;  // records that pass, in writing order
  } cases[] = {
      {0, {"panic"}},
      {2, {"panic", "fatal", "error"}},
      {4, {"panic", "fatal", "error", "warning", "info"}},
      {6, {"panic", "fatal", "error", "warning", "info", "debug", "trace"}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    testsupport::ScopedLogCapture out;
    logger::SetLevel(c.level);
    // Log with panic or fatal just writes a record here. The loop runs on to trace, so neither
    // ends the process nor throws.
    for (int l = 0; l <= 6; ++l) logger::WithContext(Root()).Log(static_cast<logger::Level>(l), "m");
    std::vector<std::string> got;
    for (const auto& r : out->Records()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r, m, std::regex(" level=([a-z]+) ")));
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, c.names) << "level " << c.level;
  }
}

TEST_F(LoggerTest, SuppressedRecordsAreNotFormatted) {
  int calls = 0;
  logger::SetLevel(4);
  logger::Debugf("{}", Counted{&calls});
  logger::WithContext(Root()).Debugf("{}", Counted{&calls});
  // Both debug calls are dropped at level 4 before their arguments are formatted, so a suppressed
  // call does not pay for building its text.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Records().empty());
  logger::WithContext(Root()).Infof("{}", Counted{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logger::WithContext(Root()).Infof("t{} i{}", t, i);
    });
  }
  // All writers must be finished before the records are counted: 4 threads with 200 records each
  // give 800.
  for (auto& th : threads) th.join();
  auto recs = Records();
  ASSERT_EQ(recs.size(), 800u);
  // The matcher has to fit the whole string, so a record that lost its end or ran into another one
  // fails.
  for (const auto& r : recs) EXPECT_THAT(r, ::testing::MatchesRegex(R"(time=".*" level=info msg="t[0-9] i[0-9]+" tag=__main__ version=v3\.0\.3)" "\n"));
}

// ---- NewLogger ------------------------------------------------------------

TEST_F(LoggerTest, NewLoggerAppliesLevelAndForm) {
  service::config::Log c;
  c.Level = 5;
  c.Format = "json";
  auto r = logger::NewLogger(c);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value);
  r.value();  // the cleanup does nothing; records still flow afterwards
  // Level 5 is what lets the debug record below through; the fixture's level 4 would drop it.
  EXPECT_EQ(logger::GetLevel(), 5);
  logger::Debugf("d");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);  // output unchanged (Output empty keeps it)
  EXPECT_EQ(WithoutJsonTime(recs[0]), "{\"level\":\"debug\",\"msg\":\"d\",\"time\":T}\n");
}

TEST_F(LoggerTest, NewLoggerOutputsToStandardStreams) {
  struct Case {
    const char* output;
    int fd;
  } cases[] = {{"stdout", 1}, {"stderr", 2}};
  for (const auto& c : cases) {
    service::config::Log cfg;
    cfg.Level = 4;
    cfg.Output = c.output;
    // Set up before NewLogger and the write, so the record goes to the file whether the logger
    // looks at the descriptor during setup or when writing.
    FdCapture cap(c.fd);
    ASSERT_FALSE(logger::NewLogger(cfg).err);
    logger::Errorf("to {}", c.output);
    // The real stream is back before the checks, so a failure message of the test itself is not
    // swallowed by the file.
    cap.Restore();
    EXPECT_THAT(cap.Text(), ::testing::HasSubstr(std::string("msg=\"to ") + c.output + "\"\n")) << c.output;
    EXPECT_TRUE(Records().empty());
  }
}

TEST_F(LoggerTest, NewLoggerUnknownOutputKeepsTheCurrentOne) {
  // Output names are exact too: "STDOUT" is unknown, and "file" needs a file name as well. None of
  // these is an error, and all four records reach the fixture's capture.
  for (const char* output : {"", "STDOUT", "file", "syslog"}) {
    service::config::Log cfg;
    cfg.Level = 4;
    cfg.Output = output;  // "file" without OutputFile included
    ASSERT_FALSE(logger::NewLogger(cfg).err) << output;
    logger::Errorf("kept");
  }
  EXPECT_EQ(Records().size(), 4u);
}

TEST_F(LoggerTest, NewLoggerRefusesMaxAgeWithRotationCountButKeepsLevelAndForm) {
  auto dir = std::filesystem::temp_directory_path() / ("logger_refuse_" + std::to_string(::getpid()));
  service::config::Log cfg;
  cfg.Level = 2;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = (dir / "x.log").string();
  // Either limit alone is allowed; the pair is refused. Level and form are in force even so, which
  // the JSON record at level 2 shows, and the output stays the fixture's capture.
  cfg.MaxAge = 10080;
  cfg.RotationCount = 5;
  auto r = logger::NewLogger(cfg);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_EQ(logger::GetLevel(), 2);
  logger::Errorf("e");
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0], ::testing::StartsWith("{"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.log"));
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerTest, NewLoggerWritesToTheRotatingFileThroughItsLink) {
  auto dir = std::filesystem::temp_directory_path() / ("logger_file_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  std::filesystem::remove_all(dir);
  service::config::Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = (dir / "sub" / "dingtalk.log").string();  // the directory is created
  cfg.RotationTime = 60;
  ASSERT_FALSE(logger::NewLogger(cfg).err);
  logger::WithContext(Root()).Infof("into the file");
  std::filesystem::path link = dir / "sub" / "dingtalk.log";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  std::string target = std::filesystem::read_symlink(link).string();
  // The link holds a bare file name, not a path. Ten digits give year to hour, and the minutes are
  // 00 because the period is 60 minutes.
  EXPECT_THAT(target, ::testing::MatchesRegex(R"(dingtalk\.log\.[0-9]{10}00)"));
  std::ifstream in(link);
  std::string line;
  std::getline(in, line);
  // getline drops the line end, so it is added back to compare the complete record.
  EXPECT_EQ(WithoutTextTime(line + "\n"), "time=T level=info msg=\"into the file\" tag=__main__ version=v3.0.3\n");
  EXPECT_TRUE(Records().empty());
  capture_.emplace();  // away from the file before it is removed
  std::filesystem::remove_all(dir);
}
