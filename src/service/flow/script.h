// Script evaluation of template texts.
//
// A template text is evaluated as if it were the program
//   <moment.js 2.29.1> ";\n" <Lodash 4.17.15> ";\n" <text>
// in a script engine that nothing ran in before; its completion value is
// converted to a json::Value.
//
// Service mode (the default) gets the same results at a small fraction of the
// cost: the text is first compiled on its own (a text that does not compile
// alone cannot compile after the libraries either, so it fails at once), then
// run in a fresh global whose `moment` and `_` are accessor properties that run
// the library the first time they are read. Every evaluation gets a new global,
// so nothing a template sets (globals, moment's locale) is visible to the next.
// Texts that provably can neither change nor observe anything that outlives
// them (script_stateless.h: for instance "5+1", "moment().format('YYYY')",
// "_.sum(_.map(list, function (x) { return x.n; }))") skip that set-up: they
// run in one global per engine that lives across evaluations, with the
// libraries loaded there once; the result is the same as in a fresh global.
// Each engine keeps the compiled form of the texts it saw (up to 512; a
// compiled script is immutable), since a task's texts repeat from job to job.
// Naive mode builds the whole program and runs it in a fresh global each time;
// it is kept as the baseline for the benchmark.
//
// Only `require` is global: a CommonJS-style loader for ".js" and ".json"
// files below the working directory (absolute names, names that climb out of
// it, other files and every name when the working directory is "/" fail as
// module-not-found); there are no built-in modules.
//
// Value conversion: undefined and null -> null; booleans; numbers with an
// integral value in the 64-bit range -> Int, other finite numbers -> Double,
// NaN and infinities -> null; strings -> String; arrays -> Array; Date ->
// DateTime (an invalid date -> null); functions and symbols -> null; a RegExp
// -> its source text ("/a+/g"); BigInt -> Int when it fits, else its decimal
// text; any other object -> Object of its own enumerable string-keyed
// properties, converted the same way. A circular structure or one nested
// deeper than 100 levels, or holding more than a million values, is an
// evaluation failure. Promise reactions never run (the value is taken when
// the program ends).
//
// Limits: every evaluation (compilation, run and conversion) is stopped after
// `timeout`. Memory: the engine's heap plus the memory its objects hold
// outside it (element and string buffers) is checked every 10 ms while a
// script runs and stops the script above `max_memory`; the collector's own cap
// at twice the limit is the backstop. Built-ins that make a long string from
// a short one in one call (repeat, padStart, padEnd) refuse results longer
// than a quarter of `max_memory` characters. A result that weighs more than
// `max_result_bytes` (strings in UTF-8) is refused before it is copied out,
// so a long string that is still a cheap tree of pieces is never flattened.
// BigInt operations run natively, out of the time limit's reach: a template
// may hold only a BigInt constant of at most 4096 bits (script_bigint.h).
// Any limit is an evaluation failure, after which the engine keeps working.
//
// Engines are bound to the thread that made them (one engine per thread: the
// script runtime allows one context per thread). Templates reach their
// thread's engine through a Templater (templater.h), which owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/json/value.h"

namespace service::flow {

struct ScriptLimits {
  std::chrono::milliseconds timeout{1000};
  size_t max_memory = 64u * 1024u * 1024u;  // bytes
  size_t max_result_bytes = 1u << 20;       // the converted value, strings counted in UTF-8
};

// How an evaluation ran: not at all (the text does not compile), in the
// engine's long-lived global, in a fresh global, or as the naive program.
enum class ScriptPath { None, LongLived, Fresh, Naive };

// Value: evaluated. PlainText: ordinary words, kept as text (the text does
// not parse as JavaScript, or it is a lone name that names nothing). Failed:
// it parsed, then failed while running. TimeLimit / MemoryLimit: stopped by a
// limit. TooLarge: the result weighs more than `max_result_bytes`.
enum class ScriptOutcome { Value, PlainText, Failed, TimeLimit, MemoryLimit, TooLarge };

struct ScriptResult {
  json::Value value;
  std::string error;  // the engine's error text; empty on success
  ScriptPath path = ScriptPath::None;
  ScriptOutcome outcome = ScriptOutcome::Value;
  bool ok() const { return error.empty(); }
};

enum class ScriptMode { Service, Naive };

// Counts of an engine's evaluations: `shared` ran in its long-lived global,
// of which `shared_globals` were made (a new one after a thousand
// evaluations or after an evaluation was cut short); `library_loads` counts
// the runs of moment or Lodash into a global; `heap_bytes` is what the
// engine holds now, as its memory limit counts it.
struct ScriptStats {
  uint64_t evaluations = 0;
  uint64_t shared = 0;
  uint64_t shared_globals = 0;
  uint64_t library_loads = 0;
  uint64_t heap_bytes = 0;
  // Of `shared`: texts that are one name the long-lived global does not
  // define, answered from the first such evaluation in that global.
  uint64_t undefined_recalled = 0;
};

class ScriptEngine {
 public:
  virtual ~ScriptEngine() = default;
  // Evaluates `text` within the engine's time limit.
  ScriptResult Evaluate(std::string_view text) { return Evaluate(text, std::chrono::milliseconds::max()); }
  // The same, with the time limit lowered to `budget` when that is shorter
  // (the time left to the caller's deadline).
  virtual ScriptResult Evaluate(std::string_view text, std::chrono::milliseconds budget) = 0;
  virtual ScriptStats Stats() const = 0;
};

// The limits an engine applies: a timeout of zero or less and a memory or
// result limit of zero mean the defaults; the memory limit is at least 16 MB
// (room for both libraries and a template).
ScriptLimits EffectiveLimits(ScriptLimits limits);

// A new engine owned by the calling thread; use and destroy it on that thread.
// Only one engine may exist per thread at a time.
std::unique_ptr<ScriptEngine> NewScriptEngine(ScriptMode mode = ScriptMode::Service, ScriptLimits limits = {});

// The embedded library sources (generated at build time).
std::string_view MomentSource();
std::string_view LodashSource();

}  // namespace service::flow
