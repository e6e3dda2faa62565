/*
 * Turns a level, a message and key/value fields into one line of logfmt-style text or JSON and
 * passes it to a replaceable output. Callers attach ids, a tag, an error and extra fields to a
 * Context; WithContext gathers them into an Entry's field list, and Write filters by level, sorts,
 * formats and emits. Settings live in one process-wide State, where level and format are atomics
 * read without the lock and the output pointer is swapped and used under the mutex.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include "service/core/text.h"
#include "service/json/json.h"
#include "service/logger/output.h"

namespace service::logger {
namespace {

struct State {
  std::mutex mu;  // serialises writes and guards `out`
  std::shared_ptr<Output> out;
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<bool> json{false};
  std::string version;
};

// Built on first use, so logging from another static object's constructor already finds a state.
// Until SetOutput is called, records go to descriptor 2, standard error.
State& S() {
  static State* s = [] {
    auto* st = new State();  // lives for the whole process: records may be written during exit
    st->out = NewFdOutput(2);
    return st;
  }();
  return *s;
}

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    // A write may take only part of the record: if 60 of 100 bytes go out, the next pass sends the
    // remaining 40.
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n <= 0) return;  // nowhere to report a failing log output
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // Not owned: there is no destructor closing it, so the descriptor stays the caller's to manage.
  int fd_;
};

// Keys of the context items; only their addresses matter.
const char kTraceIDKey = 0;
const char kUserIDKey = 0;
const char kTagKey = 0;
const char kFieldsKey = 0;
const char kStackKey = 0;

std::string FromTextItem(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (!v) return {};
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a missing
  // item and one of another type both read as "".
  if (auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// RFC 3339 local time with whole seconds and the zone offset (Z for UTC).
std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills our own `tm`, so threads logging at once do not share a static
  // buffer.
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes both come out positive: -12600 seconds
  // becomes "-03:30", 19800 becomes "+05:30".
  off = off < 0 ? -off : off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// An empty text needs no quotes and is written as a bare `key=`. Bytes of non-ASCII characters
// fall outside the ranges and force quoting.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Double-quoted (service::text::AppendGoQuoted) unless every byte is one
// that a logfmt value may carry bare.
void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  service::text::AppendGoQuoted(out, s);
}

}  // namespace

std::shared_ptr<Output> NewFdOutput(int fd) { return std::make_shared<FdOutput>(fd); }

// Sharing the mutex with Write means a record goes entirely to the old output or to the new one. A
// null output silences logging.
void SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().out = std::move(out);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void SetVersion(std::string version) { S().version = std::move(version); }
const std::string& Version() { return S().version; }
void SetLevel(int level) { S().level.store(level); }
int GetLevel() { return S().level.load(); }
// The match is exact; any other name, including "JSON", selects the text form.
void SetFormatter(std::string_view format) { S().json.store(format == "json"); }
// The threshold is inclusive: a level passes when its number is at or below the configured one.
bool Enabled(Level level) { return static_cast<int>(level) <= S().level.load(); }

Context NewTraceIDContext(const Context& ctx, std::string v) { return ctx.WithValue(&kTraceIDKey, std::move(v)); }
Context NewUserIDContext(const Context& ctx, std::string v) { return ctx.WithValue(&kUserIDKey, std::move(v)); }
Context NewTagContext(const Context& ctx, std::string v) { return ctx.WithValue(&kTagKey, std::move(v)); }
Context NewStackContext(const Context& ctx, errors::Error e) { return ctx.WithValue(&kStackKey, std::move(e)); }
std::string FromTraceIDContext(const Context& ctx) { return FromTextItem(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return FromTextItem(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return FromTextItem(ctx, &kTagKey); }
errors::Error FromStackContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kStackKey);
  if (!v) return {};
  if (auto* e = std::any_cast<errors::Error>(v)) return *e;
  return {};
}

Context NewFieldsContext(const Context& ctx, std::vector<Field> fields) {
  // The fields of outer contexts stay: a child adds to them.
  std::vector<Field> all = FromFieldsContext(ctx);
  // Appended after the inherited ones; the order decides which value wins for a repeated key in
  // JSON.
  for (auto& f : fields) all.push_back(std::move(f));
  return ctx.WithValue(&kFieldsKey, std::move(all));
}

// Returns a copy, so callers may move from the result without changing the context.
std::vector<Field> FromFieldsContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kFieldsKey);
  if (v == nullptr) return {};
  if (const auto* f = std::any_cast<std::vector<Field>>(v)) return *f;
  return {};
}

// Empty ids and tags and an unset error add no field. The context's own items follow the free
// fields, so in JSON a trace id replaces a free field named "trace_id".
Entry WithContext(const Context& ctx) {
  std::vector<Field> fields;
  fields.push_back({"version", S().version});
  for (auto& f : FromFieldsContext(ctx)) fields.push_back(std::move(f));
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields.push_back({"trace_id", std::move(v)});
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields.push_back({"user_id", std::move(v)});
  if (auto v = FromTagContext(ctx); !v.empty()) fields.push_back({"tag", std::move(v)});
  if (auto e = FromStackContext(ctx)) fields.push_back({"stack", e.Detailed()});
  return Entry(std::move(fields));
}

void Write(Level level, std::string_view msg, const std::vector<Field>& fields) {
  // Checked before anything else so that a disabled record costs no sorting, clock read or
  // formatting.
  if (!Enabled(level)) return;
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // Sorts pointers to avoid copying the fields. Stability keeps equal keys in the order given: a=1
  // then a=2 prints both in text, while in JSON the later Set leaves 2.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });

  std::string line;
  std::string time = NowRFC3339();
  if (S().json.load()) {
    // Keys in sorted order: fields, then "level", "msg", "time" merged in.
    json::Object obj;
    for (const Field* f : sorted) obj.Set(f->key, f->value);
    // Set after the fields, so these three replace fields of the same name. Insertion order does
    // not matter here, since the object is not marked as a record and Marshal sorts its keys.
    obj.Set("level", LevelName(level));
    obj.Set("msg", std::string(msg));
    obj.Set("time", time);
    auto text = json::Marshal(json::Value(std::move(obj)));
    // A record that cannot be encoded still produces a line, an empty object.
    line = text.err ? std::string("{}") : std::move(text.value);
  } else {
    line = "time=";
    // The colons in the time are not bare characters, so this value is quoted.
    AppendTextValue(line, time);
    line += " level=";
    line += LevelName(level);
    // Text leaves an empty message out, whereas JSON writes it as "".
    if (!msg.empty()) {
      line += " msg=";
      AppendTextValue(line, msg);
    }
    for (const Field* f : sorted) {
      line += ' ';
      line += f->key;
      line += '=';
      AppendTextValue(line, f->value);
    }
  }
  // The newline joins the line before the output sees it, so record and terminator travel in one
  // Write call.
  line.push_back('\n');
  // Taken only after formatting, so threads wait for each other just during output and their lines
  // do not mix.
  std::lock_guard<std::mutex> lock(S().mu);
  if (S().out) S().out->Write(line);
}

}  // namespace service::logger
