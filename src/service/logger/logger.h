// The process-wide logger. Records are written either through a context
// (WithContext: adds "version" and the context's trace id, user id, tag and
// stack error as fields) or through the plain functions (no fields).
//
// Messages use fmt format syntax ("{}"); a record whose level the logger does
// not let through is never formatted. Writing is safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "service/core/context.h"
#include "service/errors/error.h"

namespace service::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
const char* LevelName(Level level);

// Process-wide settings, written during start-up only.
void SetVersion(std::string version);
const std::string& Version();
void SetLevel(int level);  // atomic
int GetLevel();
// "json" selects JSON records; any other text selects text records.
void SetFormatter(std::string_view format);
bool Enabled(Level level);

// Context items used by the logger.
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewTagContext(const Context& ctx, std::string tag);
Context NewStackContext(const Context& ctx, errors::Error err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
errors::Error FromStackContext(const Context& ctx);

struct Field {
  std::string key;
  std::string value;
};

// A context whose records (WithContext) carry `fields` besides those of the
// context's ancestors: the job route puts the job's identity on every record
// written while it runs.
Context NewFieldsContext(const Context& ctx, std::vector<Field> fields);
std::vector<Field> FromFieldsContext(const Context& ctx);

// Writes one record (level check included). Fields are written sorted by key.
void Write(Level level, std::string_view msg, const std::vector<Field>& fields);

class Entry {
 public:
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}

  void Log(Level level, std::string_view msg) const { Write(level, msg, fields_); }
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...), fields_);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Warning, f, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::Error, f, std::forward<A>(a)...); }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A record builder with the context's fields ("version" always).
Entry WithContext(const Context& ctx);

// Plain records, without fields.
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Warning)) Write(Level::Warning, fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<A>(a)...), {});
}

}  // namespace service::logger
