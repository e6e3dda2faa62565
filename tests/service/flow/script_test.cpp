// The script engine: value conversion, failures, isolation between
// evaluations, limits, module loading, per-thread engines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/flow/script.h"
#include "service/json/json.h"
#include "slow_builds.h"

namespace service::json {
// Readable values in failure messages.
void PrintTo(const Value& v, std::ostream* os) {
  auto text = Marshal(v);
  *os << (text.err ? "<" + text.err.Text() + ">" : text.value) << " (type " << static_cast<int>(v.type()) << ")";
}
}  // namespace service::json

namespace flow = service::flow;
namespace json = service::json;
namespace fs = std::filesystem;

namespace {

json::Value Obj(std::initializer_list<json::Object::Member> m) { return json::Value(json::Object(m)); }
json::Value Arr(std::initializer_list<json::Value> a) { return json::Value(json::Array(a)); }

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// An engine with limits that no test text reaches (tests of the limits set
// their own).
std::unique_ptr<flow::ScriptEngine> Engine(flow::ScriptMode mode = flow::ScriptMode::Service) {
  return flow::NewScriptEngine(mode, flowtest::Roomy());
}

// Runs `fn` on a new thread (an engine belongs to the thread that made it).
template <class F>
void OnThread(F fn) {
  std::thread(fn).join();
}

struct ValueCase {
  const char* script;
  json::Value want;
};

std::vector<ValueCase> ValueCases() {
  return {
      {"5+1", json::Value(int64_t{6})},
      {"1.5", json::Value(1.5)},
      {"2**60", json::Value(int64_t{1} << 60)},
      {"1e20", json::Value(1e20)},
      {"-0", json::Value(int64_t{0})},
      {"1/0", json::Value()},
      {"0/0", json::Value()},
      {"123", json::Value(int64_t{123})},
      {"true", json::Value(true)},
      {"null", json::Value()},
      {"", json::Value()},
      {"undefined", json::Value()},
      {"var x = 1", json::Value()},
      {"'a' + 'b'", json::Value("ab")},
      {"'\\u00e9\\ud83d\\ude00'", json::Value("\xc3\xa9\xf0\x9f\x98\x80")},
      {"[1, 'x', null, [true]]", Arr({int64_t{1}, "x", nullptr, Arr({true})})},
      {"({a: 1, b: [1, 2.5], c: {d: 'e'}, u: undefined})",
       Obj({{"a", int64_t{1}}, {"b", Arr({int64_t{1}, 2.5})}, {"c", Obj({{"d", "e"}})}, {"u", nullptr}})},
      {"var a = [1]; ({x: a, y: a})", Obj({{"x", Arr({int64_t{1}})}, {"y", Arr({int64_t{1}})}})},
      {"Object.create({inherited: 1}, {own: {value: 2, enumerable: true}, hidden: {value: 3}})",
       Obj({{"own", int64_t{2}}})},
      {"new Date(0)", json::Value(json::DateTime{0})},
      {"moment('2020-01-02T03:04:05Z').toDate()", json::Value(json::DateTime{1577934245000})},
      {"new Date(NaN)", json::Value()},
      {"(function () {})", json::Value()},
      {"Symbol('s')", json::Value()},
      {"({f: function () {}, s: 1})", Obj({{"f", nullptr}, {"s", int64_t{1}}})},
      {"/a+b/gi", json::Value("/a+b/gi")},
      {"10n", json::Value(int64_t{10})},
      {"2n ** 70n", json::Value("1180591620717411303424")},
      {"{a: 1}", json::Value(int64_t{1})},                       // a labelled statement, not an object
      {"'use strict'; with (Math) floor(1.5)", json::Value(int64_t{1})},  // no directive after the libraries
      {"[1, 2].map(x => x * 2)", Arr({int64_t{2}, int64_t{4}})},
      {"const {p, q = 4} = {p: 3}; `${p + q}`", json::Value("7")},
      {"_.sum([1, 2, 3])", json::Value(int64_t{6})},
      {"moment.version + ',' + _.VERSION", json::Value("2.29.1,4.17.15")},
      {"typeof moment + ',' + typeof _ + ',' + typeof require + ',' + typeof module + ',' + typeof exports",
       json::Value("function,function,function,undefined,undefined")},
      {"moment(0).utc().year() + _.add(1, 2)", json::Value(int64_t{1973})},
      {"moment().format('YYYY-MM-DD')", json::Value(Today())},
      {"Promise.resolve(1).then(function () { leak = 1; }); typeof leak", json::Value("undefined")},
  };
}

void ExpectValues(flow::ScriptEngine& engine) {
  for (const auto& c : ValueCases()) {
    SCOPED_TRACE(c.script);
    flow::ScriptResult r = engine.Evaluate(c.script);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, c.want) << "type " << static_cast<int>(r.value.type());
  }
}

TEST(ScriptEngine, ConvertsCompletionValues) { ExpectValues(*Engine()); }

TEST(ScriptEngine, NaiveModeGivesTheSameValues) {
  OnThread([] {
    auto engine = Engine(flow::ScriptMode::Naive);
    ExpectValues(*engine);
  });
}

TEST(ScriptEngine, FailuresCarryTheEngineText) {
  struct Case {
    const char* script;
    const char* error_part;
  } cases[] = {
      {"foo + 1", "ReferenceError: foo is not defined (template line 1)"},
      {"1 +\n  bar", "ReferenceError: bar is not defined (template line 2)"},
      {"1 +\n\n  )", "SyntaxError: expected expression, got ')' (template line 3)"},
      {"温度 30 度", "SyntaxError"},
      {"设备告警", "ReferenceError"},
      {"throw new Error('boom')", "Error: boom"},
      {"throw 'plain'", "plain"},
      {"{\"a\": 1}", "SyntaxError"},
      {"function f() { return f(); } f()", "too much recursion"},
      {"var o = {}; o.self = o; o", "circular"},
      {"var o = {}; for (var i = 0; i < 150; i++) o = {o: o}; o", "nested too deeply"},
      {"({get x() { throw new TypeError('getter'); }})", "TypeError: getter"},
      {"new Array(5000000)", "too large"},
  };
  auto owned = Engine();
  auto& engine = *owned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    flow::ScriptResult r = engine.Evaluate(c.script);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    EXPECT_TRUE(r.value.IsNull());
  }
  // The engine goes on working after every kind of failure.
  EXPECT_EQ(engine.Evaluate("5+1").value, json::Value(int64_t{6}));
}

TEST(ScriptEngine, NothingLeaksFromOneEvaluationToTheNext) {
  auto owned = Engine();
  auto& engine = *owned;
  const std::pair<const char*, json::Value> steps[] = {
      {"moment.locale('fr', {}); leak = 42; var v = 1; let l = 2; moment.locale()", json::Value("fr")},
      {"typeof leak + ',' + typeof v + ',' + typeof l + ',' + moment.locale()", json::Value("undefined,undefined,undefined,en")},
      {"moment = 5; _ = 'x'; moment + _", json::Value("5x")},
      {"typeof moment + ',' + typeof _", json::Value("function,function")},
      {"_.mixin({extra: function () { return 7; }}); Object.prototype.polluted = 1; Array.prototype.push = null; 0",
       json::Value(int64_t{0})},
      {"[({}).polluted === undefined, typeof [].push, typeof _.extra].join()", json::Value("true,function,undefined")},
      {"require = null; 1", json::Value(int64_t{1})},
      {"typeof require", json::Value("function")},
  };
  for (const auto& [script, want] : steps) {
    SCOPED_TRACE(script);
    flow::ScriptResult r = engine.Evaluate(script);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, want);
  }
}

TEST(ScriptEngine, RepeatedTextsStartFromAFreshStateEveryTime) {
  // Compiled texts are reused; each run still gets a new global.
  auto owned = Engine();
  auto& engine = *owned;
  const std::string counter = "count = (typeof count === 'undefined' ? 0 : count) + 1; moment.locale('x' + count, {}); "
                              "count + moment.locale()";
  for (int i = 0; i < 3; ++i) {
    flow::ScriptResult r = engine.Evaluate(counter);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, json::Value("1x1"));
    flow::ScriptResult bad = engine.Evaluate("温度 30 度");
    EXPECT_NE(bad.error.find("SyntaxError"), std::string::npos) << bad.error;
  }
}

TEST(ScriptEngine, TimeLimitStopsAnEvaluationAndTheEngineGoesOn) {
  OnThread([] {
    auto engine = flow::NewScriptEngine(flow::ScriptMode::Service, {flowtest::Scaled(std::chrono::milliseconds(200))});
    for (const char* script : {"while (true) {}", "for (;;) { try { while (true) {} } catch (e) {} }",
                               "moment(); while (true) {}"}) {
      SCOPED_TRACE(script);
      flow::ScriptResult r = engine->Evaluate(script);
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
      EXPECT_EQ(r.outcome, flow::ScriptOutcome::TimeLimit);
      EXPECT_EQ(engine->Evaluate("_.sum([1, 2, 3])").value, json::Value(int64_t{6}));
    }
  });
}

// A limit that runs out while the text is being checked (a long text, no
// time left) still stops the evaluation: the stop is not lost to the check.
TEST(ScriptEngine, TimeLimitThatRunsOutDuringTheCheckStillStops) {
  OnThread([] {
    auto engine = Engine();
    std::string big = "[";
    for (int i = 0; i < 60000; ++i) big += "0,";
    big += "0]";
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      flow::ScriptResult r = engine->Evaluate(big + "; for (;;) {} // " + std::to_string(i), std::chrono::milliseconds(0));
      EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
    }
    EXPECT_EQ(engine->Evaluate("5+1").value, json::Value(int64_t{6}));
  });
}

TEST(ScriptEngine, MemoryLimitStopsAnEvaluationAndTheEngineGoesOn) {
  OnThread([] {
    auto engine = flow::NewScriptEngine(flow::ScriptMode::Service, flowtest::Roomy());
    for (const char* hog : {"var a = []; for (;;) a.push(new Array(100000).fill(1.5)); a.length",
                            "var a = []; for (;;) a.push({x: 1, y: [1, 2, 3], z: 'a' + a.length}); a.length",
                            "var a = []; for (;;) a.push('x'.repeat(100000) + a.length); a.length"}) {
      SCOPED_TRACE(hog);
      flow::ScriptResult r = engine->Evaluate(hog);
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error.find("out of memory"), std::string::npos) << r.error;
      EXPECT_EQ(r.outcome, flow::ScriptOutcome::MemoryLimit);
      flow::ScriptResult next = engine->Evaluate("moment(0).utc().year() + _.sum([1, 2])");
      EXPECT_TRUE(next.ok()) << next.error;
      EXPECT_EQ(next.value, json::Value(int64_t{1973}));
    }
  });
}

// After a text stopped by a limit, the engine's heap goes back to what it
// held before: the hog's memory is not kept for the next texts.
TEST(ScriptLimits, TheHeapShrinksBackAfterAHog) {
  OnThread([] {
    auto engine = Engine();
    const char* ordinary = "moment.utc(0).format('YYYY') + _.sum([1]) + (function () { x = 1; return x; })()";
    ASSERT_TRUE(engine->Evaluate(ordinary).ok());
    const uint64_t before = engine->Stats().heap_bytes;
    for (const char* hog : {"var a = []; for (;;) a.push(new Array(100000).fill(1.5)); a.length",
                            "var a = []; for (;;) a.push({x: 1, y: [1, 2, 3], z: 'a' + a.length}); a.length",
                            "_.times(1e9, function (i) { return [i, i]; }).length"}) {
      SCOPED_TRACE(hog);
      flow::ScriptResult r = engine->Evaluate(hog);
      EXPECT_EQ(r.outcome, flow::ScriptOutcome::MemoryLimit) << r.error;
      EXPECT_LE(engine->Stats().heap_bytes, before + (4u << 20));
      ASSERT_TRUE(engine->Evaluate(ordinary).ok());
    }
  });
}

TEST(ScriptLimits, EnginesApplyTheirEffectiveLimits) {
  const flow::ScriptLimits defaults;
  flow::ScriptLimits odd = flow::EffectiveLimits({std::chrono::milliseconds(-5), 1, 0});
  EXPECT_EQ(odd.timeout, defaults.timeout);
  EXPECT_EQ(odd.max_memory, 16u << 20);
  EXPECT_EQ(odd.max_result_bytes, defaults.max_result_bytes);
  flow::ScriptLimits kept = flow::EffectiveLimits({std::chrono::milliseconds(150), 32u << 20, 4096});
  EXPECT_EQ(kept.timeout, std::chrono::milliseconds(150));
  EXPECT_EQ(kept.max_memory, 32u << 20);
  EXPECT_EQ(kept.max_result_bytes, 4096u);
  OnThread([] {
    auto engine = flow::NewScriptEngine(flow::ScriptMode::Service, {std::chrono::milliseconds(150), 0, 0});
    flow::ScriptResult r = engine->Evaluate("for (;;) {}");
    EXPECT_EQ(r.error, "script timed out after 150 ms");
    EXPECT_EQ(r.outcome, flow::ScriptOutcome::TimeLimit);
  });
}

// What a script may allocate in one call, and what its result may weigh, are
// bounded: a string that a single built-in would make longer than a quarter
// of the memory limit is a RangeError, a result that weighs more than
// max_result_bytes is refused before it is copied out. The engine goes on.
TEST(ScriptLimits, LongStringsAndHeavyResultsAreRefused) {
  struct Case {
    const char* script;
    flow::ScriptOutcome outcome;
    const char* error_part;
  } cases[] = {
      {"'x'.repeat(1e9)", flow::ScriptOutcome::Failed, "RangeError: string longer than 16777216 characters"},
      {"'x'.repeat(2 ** 27).toUpperCase().length", flow::ScriptOutcome::Failed, "RangeError: string longer than"},
      {"'ab'.padEnd(1e9).length", flow::ScriptOutcome::Failed, "RangeError: string longer than"},
      {"''.padStart(2 ** 29, 'xy').length", flow::ScriptOutcome::Failed, "RangeError: string longer than"},
      {"'x'.repeat(2 ** 21)", flow::ScriptOutcome::TooLarge, "script value too large"},
      {"new Array(500).fill('x'.repeat(2 ** 20))", flow::ScriptOutcome::TooLarge, "script value too large"},
      {"var s = 'x'; for (var i = 0; i < 29; i++) s += s; s", flow::ScriptOutcome::TooLarge, "script value too large"},
      {"_.repeat('x', 1e8)", flow::ScriptOutcome::TooLarge, "script value too large"},
      {"_.fromPairs(_.times(2e5, function (i) { return ['key' + i, 'v']; }))", flow::ScriptOutcome::TooLarge,
       "script value too large"},
      {"var o = {}; o['x'.repeat(2 ** 21)] = 1; o", flow::ScriptOutcome::TooLarge, "script value too large"},
  };
  OnThread([&] {
    auto engine = Engine();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      flow::ScriptResult r = engine->Evaluate(c.script);
      EXPECT_EQ(r.outcome, c.outcome) << r.error;
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
      EXPECT_TRUE(r.value.IsNull());
      EXPECT_EQ(engine->Evaluate("_.sum([5, 1])").value, json::Value(int64_t{6}));
    }
  });
}

// BigInt operations run natively, out of the time limit's reach: a template
// holds no BigInt but a constant of a modest size.
TEST(ScriptLimits, BigIntIsBoundedToSmallConstants) {
  const std::string refusal = "RangeError: BigInt values are limited to constant expressions of at most 4096 bits";
  const std::string long_literal = std::string(300000, '9') + "n";
  struct Case {
    std::string script;
    flow::ScriptOutcome outcome;
    std::string error_part;  // empty: the value below
    json::Value value;
  };
  const Case cases[] = {
      {"(2n ** 1000000n).toString().length", flow::ScriptOutcome::Failed, refusal, {}},
      {"('' + 2n ** 1000000n).length", flow::ScriptOutcome::Failed, refusal, {}},
      {"2n ** 5000n", flow::ScriptOutcome::Failed, refusal, {}},
      {"1n << 100000n", flow::ScriptOutcome::Failed, refusal, {}},
      {"var a = 2n; a ** 1000000n", flow::ScriptOutcome::Failed, refusal, {}},
      {"[2n][0] ** 1000000n", flow::ScriptOutcome::Failed, refusal, {}},
      {"1n < 2", flow::ScriptOutcome::Failed, refusal, {}},
      {long_literal, flow::ScriptOutcome::Failed, refusal, {}},
      {"x = " + long_literal + "; x", flow::ScriptOutcome::Failed, refusal, {}},
      {"eval('2n ** 1000000n')", flow::ScriptOutcome::Failed, "EvalError", {}},
      {"Function('return 2n ** 1000000n')()", flow::ScriptOutcome::Failed, "EvalError", {}},
      {"(function () {}).constructor('return 1n')()", flow::ScriptOutcome::Failed, "EvalError", {}},
      {"BigInt('9'.repeat(300000))", flow::ScriptOutcome::Failed, "ReferenceError: BigInt is not defined", {}},
      {"new DataView(new ArrayBuffer(8)).getBigInt64", flow::ScriptOutcome::Value, "", json::Value()},
      {"[typeof BigInt, typeof BigInt64Array, typeof BigUint64Array, typeof WebAssembly].join()",
       flow::ScriptOutcome::Value, "", json::Value("undefined,undefined,undefined,undefined")},
      {"10n", flow::ScriptOutcome::Value, "", json::Value(int64_t{10})},
      {"2n ** 70n", flow::ScriptOutcome::Value, "", json::Value("1180591620717411303424")},
      {"-(2n ** 64n) * 3n", flow::ScriptOutcome::Value, "", json::Value("-55340232221128654848")},
      {"(2n ** 1000n) % 1000n", flow::ScriptOutcome::Value, "", json::Value(int64_t{376})},
      {"'1n' + eval('1 + 1')", flow::ScriptOutcome::Value, "", json::Value("1n2")},
  };
  for (flow::ScriptMode mode : {flow::ScriptMode::Service, flow::ScriptMode::Naive}) {
    OnThread([&] {
      auto engine = Engine(mode);
      for (const auto& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 80));
        flow::ScriptResult r = engine->Evaluate(c.script);
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        if (c.error_part.empty()) {
          EXPECT_EQ(r.value, c.value) << r.error;
        } else {
          EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        }
      }
    });
  }
}

// The capped built-ins behave as before within the cap.
TEST(ScriptLimits, CappedBuiltinsKeepTheirBehaviour) {
  const std::pair<const char*, json::Value> cases[] = {
      {"'ab'.repeat(3) + '|' + 'x'.repeat(0) + '|' + 'x'.repeat(2.9) + '|' + 'x'.repeat('2')", json::Value("ababab||xx|xx")},
      {"String.prototype.repeat.call(5, 2) + String.prototype.padStart.call(7, 3, 0)", json::Value("55007")},
      {"'x'.padStart(5, 'ab') + '|' + 'x'.padEnd(3) + '|' + 'abc'.padEnd(2, 'z') + '|' + 'x'.padEnd(1e9, '')",
       json::Value("ababx|x  |abc|x")},
      {"[''.repeat.name, ''.repeat.length, ''.padStart.name, ''.padStart.length, ''.padEnd.name].join()",
       json::Value("repeat,1,padStart,1,padEnd")},
      {"Object.keys(String.prototype).length + ',' + Object.getOwnPropertyDescriptor(String.prototype, 'repeat').writable",
       json::Value("0,true")},
      {"var calls = []; 'x'.padEnd({valueOf: function () { calls.push('n'); return 3; }}, "
       "{toString: function () { calls.push('f'); return '-'; }}) + calls.join()",
       json::Value("x--n,f")},
      {"try { String.prototype.repeat.call(null, 1) } catch (e) { e.name }", json::Value("TypeError")},
      {"try { 'x'.repeat(-1) } catch (e) { e.name }", json::Value("RangeError")},
      {"try { 'x'.repeat(Infinity) } catch (e) { e.name }", json::Value("RangeError")},
      {"try { 'x'.repeat(Symbol()) } catch (e) { e.name }", json::Value("TypeError")},
      {"_.pad('ab', 6, '-') + _.padStart('1', 3, '0')", json::Value("--ab--001")},
  };
  OnThread([&] {
    auto naive = Engine(flow::ScriptMode::Naive);
    for (const auto& [script, want] : cases) {
      SCOPED_TRACE(script);
      flow::ScriptResult r = naive->Evaluate(script);
      EXPECT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.value, want);
    }
  });
  auto engine = Engine();
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(script);
    flow::ScriptResult r = engine->Evaluate(script);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, want);
  }
}

class RequireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = "flow_require_" + std::to_string(getpid());
    fs::create_directories(dir_ + "/lib");
    Write(dir_ + "/mod.js", "var dep = require('./lib/dep'); exports.add = function (a, b) { return a + b + dep.base; };");
    Write(dir_ + "/lib/dep.js", "module.exports = { base: 10, data: require('./data.json') };");
    Write(dir_ + "/lib/data.json", "{\"k\": [1, 2]}");
    Write(dir_ + "/climb.js", "module.exports = require('../../etc/hostname');");
    fs::create_symlink("/etc/hostname", dir_ + "/link.js");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string dir_;
};

TEST_F(RequireTest, LoadsModulesBelowTheWorkingDirectoryOnly) {
  auto owned = Engine();
  auto& engine = *owned;
  std::string base = "./" + dir_;
  flow::ScriptResult ok = engine.Evaluate("require('" + base + "/mod.js').add(2, 3) + require('" + base +
                                          "/mod').add(0, 0) + require('" + base + "/lib/dep').data.k[1]");
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.value, json::Value(int64_t{27}));
  // The same module object within one evaluation.
  EXPECT_EQ(engine.Evaluate("require('" + base + "/mod') === require('" + dir_ + "/mod.js')").value,
            json::Value(true));

  std::string up = "../" + fs::current_path().filename().string() + "/" + dir_ + "/mod.js";
  for (const std::string& name : {std::string("/etc/hostname"), fs::absolute(dir_ + "/mod.js").string(), up,
                                  base + "/link.js", base + "/missing", std::string("fs")}) {
    SCOPED_TRACE(name);
    flow::ScriptResult r = engine.Evaluate("require('" + name + "')");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("Cannot find module"), std::string::npos) << r.error;
  }
  flow::ScriptResult climb = engine.Evaluate("require('" + base + "/climb')");
  EXPECT_NE(climb.error.find("Cannot find module"), std::string::npos) << climb.error;
}

// A file that is no script or JSON is no module: run as a script, a
// configuration would show its values in the error messages.
TEST_F(RequireTest, OnlyScriptsAndJsonAreModules) {
  Write(dir_ + "/conf.yaml", "Redis:\n  Password: hunter2\n");
  Write(dir_ + "/plain", "hunter2");
  Write(dir_ + "/plain.txt", "hunter2");
  auto engine = Engine();
  const std::string base = "./" + dir_;
  for (const std::string& name : {base + "/conf.yaml", base + "/plain", base + "/plain.txt", base + "/lib"}) {
    SCOPED_TRACE(name);
    flow::ScriptResult r =
        engine->Evaluate("(function () { try { return require('" + name + "'); } catch (e) { return e.message; } })()");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, json::Value("Cannot find module '" + name + "'"));
  }
  // The name as written when it is a script or JSON, with or without its extension.
  flow::ScriptResult ok = engine->Evaluate("require('" + base + "/lib/data.json').k[0] + require('" + base +
                                           "/lib/data').k[1] + require('" + base + "/lib/dep.js').base");
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.value, json::Value(int64_t{13}));
}

// Started in "/", the service has no modules: everything would be below it.
TEST_F(RequireTest, NothingWhenTheWorkingDirectoryIsTheRoot) {
  const fs::path here = fs::current_path();
  const std::string rel = here.relative_path().generic_string() + "/" + dir_ + "/mod.js";
  auto engine = Engine();
  ASSERT_TRUE(engine->Evaluate("require('./" + dir_ + "/mod.js').add(1, 1)").ok());
  fs::current_path("/");
  flow::ScriptResult fromRoot = engine->Evaluate("require('" + rel + "')");
  flow::ScriptResult etc = engine->Evaluate("require('etc/hostname')");
  fs::current_path(here);
  EXPECT_NE(fromRoot.error.find("Cannot find module"), std::string::npos) << fromRoot.error;
  EXPECT_NE(etc.error.find("Cannot find module"), std::string::npos) << etc.error;
}

TEST(ScriptEngine, OneEnginePerThreadEvaluatesConcurrently) {
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto owned = Engine();
      auto& engine = *owned;
      for (int i = 0; i < kRounds; ++i) {
        std::string tag = std::to_string(t * 1000 + i);
        flow::ScriptResult r = engine.Evaluate("if (typeof leak !== 'undefined') throw new Error('leak'); leak = " +
                                               tag + "; moment.locale('t" + tag + "', {}); _.sum([" + tag +
                                               ", 1]) + ',' + moment.locale()");
        if (!r.ok() || r.value != json::Value(std::to_string(t * 1000 + i + 1) + ",t" + tag)) ++wrong;
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ScriptEngine, SecondEngineOnAThreadIsRefused) {
  OnThread([] {
    auto first = Engine();
    auto second = Engine();
    flow::ScriptResult r = second->Evaluate("1");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("already exists"), std::string::npos);
    EXPECT_EQ(first->Evaluate("1").value, json::Value(int64_t{1}));
  });
}

std::string WithoutLine(const std::string& error) { return error.substr(0, error.find(" (template line")); }

// Texts that can leave no state behind run in the engine's long-lived global.
// Each gives what a fresh engine in naive mode gives.
TEST(StatelessTemplates, RunInTheLongLivedGlobalWithTheResultsOfAFreshOne) {
  const char* texts[] = {
      "5+1",
      "'a' + 'b' + `${1 + 1}px`",
      "u1",
      "设备告警: 锅炉-1",
      "x.y",
      "typeof nothing",
      "[1, 2].map(function (x) { return x * 2; }).join('|')",
      "Math.max(1, 5) + Math.floor(Math.PI)",
      "JSON.stringify({a: [1, 'x'], b: null}, null, 1)",
      "Number('12') + parseInt('3') + String(4)",
      "'a-b'.replace('-', function (m) { return '/' + m; })",
      "new Date(0)",
      "moment('2020-01-02T03:04:05Z').utc().add(1, 'days').format('YYYY-MM-DD HH:mm')",
      "moment.utc('2020-03-01').diff(moment.utc('2020-02-01'), 'days')",
      "moment.utc('2020-01-01').isBefore(moment.utc('2021-01-01'))",
      "moment.duration(90, 'minutes').asHours()",
      "moment.utc(0).startOf('month').toDate()",
      "moment.utc('2020-01-01', 'YYYY-MM-DD').format('ll') + moment.utc(0).format('LLLL')",
      "moment.utc('bad date').isValid()",
      "_.sum(_.map([1, 2, 3], function (x) { return x * 2; }))",
      "_.join(['设备 1', '温度 30'], ' / ')",
      "_.groupBy([1.3, 2.1, 2.4], function (n) { return Math.floor(n); })",
      "_.reduce([1, 2, 3], function (acc, n) { var t = acc + n; t += 0; return t; }, 10)",
      "_.sortBy([{n: 2}, {n: 1}], function (o) { return o.n; })",
      "_.map([1], function (v) { return missing; })",
      "_.times(3, function (i) { if (i > 1) { return 'x'; } return i; })",
      "_.fromPairs([['__proto__', 1], ['k', 2]])",
      "[{a: 1, 'b c': 2}][0]['b c'] + [[3]][0][0]",
      "_.map([1, 2], function f(x) { var f = x * 2; return f; })",
      "_.map([[1, 2]], function (r) { return _.map(r, function (x) { return [x].map((y) => y + 1); }); })",
  };
  OnThread([&] {
    std::vector<flow::ScriptResult> want;
    {
      auto naive = Engine(flow::ScriptMode::Naive);
      for (const char* t : texts) want.push_back(naive->Evaluate(t));
    }
    auto engine = Engine();
    for (size_t i = 0; i < std::size(texts); ++i) {
      SCOPED_TRACE(texts[i]);
      uint64_t before = engine->Stats().shared;
      flow::ScriptResult r = engine->Evaluate(texts[i]);
      EXPECT_EQ(engine->Stats().shared, before + 1) << "not taken as stateless";
      EXPECT_EQ(WithoutLine(r.error), WithoutLine(want[i].error));  // naive mode counts the libraries' lines
      EXPECT_EQ(r.value, want[i].value);
    }
    // One global served them all: errors thrown by a script do not renew it.
    EXPECT_EQ(engine->Stats().shared_globals, 1u);
  });
}

// Everything that could write, declare or observe state outside the
// evaluation, or hand a library object or a run-time value to library code,
// takes the fresh-global path.
TEST(StatelessTemplates, TextsThatCouldLeaveStateRunInAFreshGlobal) {
  const char* texts[] = {
      "x = 1", "var x = 1", "let y = 1; y", "this.x = 1", "`${this}`", "globalThis", "eval('1')",
      "new Function('return 1')", "require('x')", "Object.assign({}, {})", "Array.prototype.x = 1",
      "delete Object.prototype.x", "[].push(1)", "[1].sort()", "/a/.test('a')", "[].constructor",
      "({}).__proto__", "a?.b", "[...[1]]", "({get x() { return 1; }})", "({['k']: 1})", "({__proto__: null})",
      "({m() { return 1; }})", "(function () { return arguments; })()", "(function () { x = 1; })()",
      "moment", "moment()", "moment.locale('fr')", "moment().locale('fr').format()", "moment.fn.x",
      "moment.defineLocale('x', {})", "moment().lang('fr')", "moment().calendar()",
      "(function () { var m = moment(); return 1; })()", "_.values(moment())", "[moment()]",
      "_", "_.uniqueId()", "_.mixin({a: 1})", "_.templateSettings", "_.chain([1]).value()", "_([1]).value()",
      "_.get({}, 'a')", "_.map([{}], 'constructor')", "_.times(1, _.identity)", "[1].map(Math.abs)",
      "[1].map(function (x) { return x; }, {})", "_.map([1], function (v) { { let moment = v; } return moment; })",
      "JSON.stringify({}, function (k, v) { return v; })", "JSON.parse('1', function (k, v) { return v; })",
      "typeof moment", "x instanceof Date", "Date.now.call(null)", "[{}][0]['constructor']", "[1][0 + 0]",
      "(function () { var k = 'constructor'; return {}[k]; })()", "({replace: [].push})", "'a'.toString",
      "moment().get('x')", "moment.duration(1).get('x')",
      "_.sortBy([1], function (x) { return x; }, 'constructor')", "foo(x = 1)",
      // Keys that moment looks up in its own tables and hands back: inherited
      // names give the moment itself, Object or Object.prototype's functions.
      "moment.utc(0).format('constructor')", "moment.utc(0).format(x)", "moment.normalizeUnits('Constructor')",
      "moment.normalizeUnits('__defineSetter__')", "moment.normalizeUnits(u)",
      // A function's own name read in its body makes the function a value.
      "_.map([1], function f() { return f; })", "(function f() { return typeof f; })()",
      "_.map([1], function f(x) { return _.map([x], function (y) { return f; }); })",
      // The random number generator is the global's.
      "Math.random()", "_.random(1, 9)", "_.shuffle([1, 2])", "_.sample([1, 2])",
  };
  OnThread([&] {
    auto engine = Engine();
    for (const char* t : texts) {
      SCOPED_TRACE(t);
      uint64_t before = engine->Stats().shared;
      engine->Evaluate(t);
      EXPECT_EQ(engine->Stats().shared, before) << "taken as stateless";
    }
    EXPECT_EQ(engine->Stats().evaluations, std::size(texts));
  });
}

// Sequences in one engine: whatever the earlier texts try, the last one gives
// what it gives in a fresh engine.
TEST(StatelessTemplates, EarlierTextsChangeNothingThatALaterOneComputes) {
  // Reaches the global locale and calls its month parser with an object of
  // the template as `this`, whose parse cache is the locale's own: the
  // parser fills the months not parsed yet with patterns of December.
  const std::string poison_with = R"JS(_.map([1], function () {
    var loc = ({concat: MOMENT.locale}).concat('en')._locale;
    var dec = _.times(12, function () { return 'Dec'; });
    return ({concat: loc.monthsParse, _monthsParse: loc._monthsParse, _longMonthsParse: [], _shortMonthsParse: [],
             months: loc.months, monthsShort: loc.monthsShort, _months: dec, _monthsShort: dec})
        .concat('Dec', undefined, false);
  }))JS";
  auto poison = [&](const std::string& moment) {
    std::string text = poison_with;
    return text.replace(text.find("MOMENT"), 6, moment);
  };
  const std::vector<std::vector<std::string>> sequences = {
      // The compiled-format table hands back the moment itself for the
      // format 'constructor' (Object called with the moment).
      {"moment.utc('Jan', 'MMM').month()", poison("moment.utc(0).format('constructor')"),
       "moment.utc('Dec 5', 'MMM D').format('MM-DD')"},
      // A function of the template that hands itself out (by its own name)
      // becomes a method of a locale on a moment-like object: moment calls it
      // with the moment.
      {"moment.utc('Jan', 'MMM').month()",
       poison(R"JS(_.map([1], function () {
         var m;
         var f = _.map([1], function f(a, b) { if (b === 0) { return f; } if (b === 'MMMM') { m = a; } return ''; })[0];
         moment.utc({_isAMomentObject: true, _isValid: true, _d: new Date(0), _locale: {months: f, postformat: f}})
             .format('MMMM');
         return m;
       })[0])JS"),
       "moment.utc('Dec 5', 'MMM D').format('MM-DD')"},
      {"moment.utc('Jan', 'MMM').month()", "Object.keys(moment.utc(0).format('constructor')._locale).join()"},
  };
  OnThread([&] {
    std::vector<flow::ScriptResult> want;
    {
      auto naive = Engine(flow::ScriptMode::Naive);
      for (const auto& seq : sequences) want.push_back(naive->Evaluate(seq.back()));
    }
    for (size_t i = 0; i < sequences.size(); ++i) {
      SCOPED_TRACE(sequences[i].back());
      ASSERT_TRUE(want[i].ok()) << want[i].error;
      auto engine = Engine();
      for (size_t j = 0; j + 1 < sequences[i].size(); ++j) engine->Evaluate(sequences[i][j]);
      flow::ScriptResult r = engine->Evaluate(sequences[i].back());
      EXPECT_EQ(r.error, want[i].error);
      EXPECT_EQ(r.value, want[i].value);
    }
  });
}

// A library loads into the long-lived global when a text first reads it. Read
// at the bottom of callbacks nested deep enough, the stack runs out half-way
// through the library, which would then stay undefined there for later texts.
// Each attempt runs in a new engine, right after Lodash loaded (its code not
// yet compiled to machine code, where frames are smaller); the depths are
// searched for the deepest one whose text runs to its end, then the next few
// deeper ones, whatever size a frame has in this build.
TEST(StatelessTemplates, NoTextStopsALibraryHalfWayThroughLoading) {
  OnThread([] {
    const std::string probe = "moment.utc(0).year()";
    auto attempt = [&](int depth) {  // whether the text ran to its end
      SCOPED_TRACE("depth " + std::to_string(depth));
      std::string text = probe;
      for (int i = 0; i < depth; ++i) text = "_.sortBy([1], () => " + text + ")";
      auto engine = Engine();
      EXPECT_EQ(engine->Evaluate("_.sum([1])").value, json::Value(int64_t{1}));  // Lodash loaded, moment not yet
      bool ran = engine->Evaluate(text).ok();
      flow::ScriptResult r = engine->Evaluate(probe);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.value, json::Value(int64_t{1970}));
      return ran;
    };
    int runs = 1, fails = 400;
    ASSERT_TRUE(attempt(runs));
    ASSERT_FALSE(attempt(fails));
    while (fails - runs > 1) {
      int mid = (runs + fails) / 2;
      (attempt(mid) ? runs : fails) = mid;
    }
    for (int depth = fails + 1; depth <= fails + 4; ++depth) attempt(depth);
  });
}

// What stateful texts do in their own globals never reaches the long-lived
// one, and loading the libraries defines no global beyond `moment` and `_`
// (names no global defines are what stateless texts may read and fail on).
TEST(StatelessTemplates, TheLongLivedGlobalStaysAsFresh) {
  OnThread([] {
    auto engine = Engine();
    const std::pair<const char*, json::Value> steps[] = {
        {"var before = Object.getOwnPropertyNames(this); moment.version; _.VERSION; "
         "Object.getOwnPropertyNames(this).filter(function (n) { return before.indexOf(n) < 0 && n !== 'before'; })",
         Arr({})},
        {"moment.utc(0).format('MMMM') + _.sum([1])", json::Value("January1")},
        {"moment.locale('fr', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')}); leak = 1; Array.prototype.extra = 2; "
         "_.mixin({extra: function () { return 3; }}); moment.utc(0).format('MMMM')",
         json::Value("a")},
        {"[moment.utc(0).format('MMMM'), typeof leak, [].extra === undefined].join()",
         json::Value("January,undefined,true")},
        {"_.isEqual(_.map([1], function (v) { return v; }), [1])", json::Value(true)},
    };
    for (const auto& [script, want] : steps) {
      SCOPED_TRACE(script);
      flow::ScriptResult r = engine->Evaluate(script);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.value, want);
    }
    EXPECT_EQ(engine->Stats().shared, 3u);
    EXPECT_EQ(engine->Stats().shared_globals, 1u);
  });
}

// An evaluation cut short by a limit may stop a library half-way: the next
// stateless text runs in a new long-lived global. The new global, with its
// libraries, is made as soon as the evaluation ends, so that none of that
// work counts against the next text's limit.
TEST(StatelessTemplates, ACutShortEvaluationRenewsTheLongLivedGlobal) {
  OnThread([] {
    const std::pair<const char*, const char*> hogs[] = {
        {"_.times(1e9, function (i) { return [i, i]; }).length", nullptr},  // either limit
        {"_.times(1e6, function () { return _.sum(_.times(1e6, function (i) { return i; })); }).length", "timed out"},
        {"_.times(1e9, function (i) { return 'x'.repeat(1e5) + i; }).length", nullptr},  // either limit
    };
    for (const auto& [hog, error] : hogs) {
      SCOPED_TRACE(hog);
      auto engine = flow::NewScriptEngine(flow::ScriptMode::Service,
                                          {flowtest::Scaled(std::chrono::milliseconds(300)), 32u << 20});
      EXPECT_EQ(engine->Evaluate("moment.utc(0).year()").value, json::Value(int64_t{1970}));
      flow::ScriptResult r = engine->Evaluate(hog);
      ASSERT_EQ(r.path, flow::ScriptPath::LongLived);
      EXPECT_TRUE(r.outcome == flow::ScriptOutcome::TimeLimit || r.outcome == flow::ScriptOutcome::MemoryLimit)
          << r.error;
      if (error) {
        EXPECT_NE(r.error.find(error), std::string::npos) << r.error;
      }
      const flow::ScriptStats after_hog = engine->Stats();
      EXPECT_EQ(after_hog.shared_globals, 2u);
      flow::ScriptResult next = engine->Evaluate("_.sum([5, 1]) + moment.utc(0).year()");
      EXPECT_EQ(next.value, json::Value(int64_t{1976})) << next.error;
      EXPECT_EQ(engine->Stats().library_loads, after_hog.library_loads);  // nothing loaded within its limit
      EXPECT_EQ(engine->Stats().shared, 3u);
      EXPECT_EQ(engine->Stats().shared_globals, 2u);
    }
  });
}

// A text that is one name the long-lived global does not define is plain
// words; the global's texts cannot define it, so while that global lives the
// first evaluation's answer is given again without running the text, and a
// renewed global evaluates it once more.
TEST(StatelessTemplates, AnUndefinedNameIsAnsweredFromItsFirstEvaluationWhileTheGlobalLives) {
  OnThread([] {
    auto engine = flow::NewScriptEngine(flow::ScriptMode::Service,
                                        {flowtest::Scaled(std::chrono::milliseconds(300)), 32u << 20});
    const char* names[] = {"u1", " 张三 ", "$x_1"};
    for (const char* name : names) {
      SCOPED_TRACE(name);
      const uint64_t recalled = engine->Stats().undefined_recalled;
      flow::ScriptResult first = engine->Evaluate(name);
      EXPECT_EQ(first.outcome, flow::ScriptOutcome::PlainText) << first.error;
      EXPECT_EQ(first.path, flow::ScriptPath::LongLived);
      EXPECT_NE(first.error.find("is not defined"), std::string::npos) << first.error;
      EXPECT_EQ(engine->Stats().undefined_recalled, recalled);
      for (int i = 1; i <= 2; ++i) {
        flow::ScriptResult again = engine->Evaluate(name);
        EXPECT_EQ(again.outcome, first.outcome);
        EXPECT_EQ(again.path, first.path);
        EXPECT_EQ(again.error, first.error);
        EXPECT_EQ(again.value, first.value);
        EXPECT_EQ(engine->Stats().undefined_recalled, recalled + i);
      }
    }
    // Names the global defines, and texts that are more than one name, run.
    const uint64_t recalled = engine->Stats().undefined_recalled;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(engine->Evaluate("Infinity").outcome, flow::ScriptOutcome::Value);
      EXPECT_EQ(engine->Evaluate("u1 + 1").outcome, flow::ScriptOutcome::Failed);
      EXPECT_EQ(engine->Evaluate("typeof u1").value, json::Value("undefined"));
    }
    EXPECT_EQ(engine->Stats().undefined_recalled, recalled);

    // Cut short by its time limit: the long-lived global is renewed.
    flow::ScriptResult hog = engine->Evaluate(
        "_.times(1e6, function () { return _.sum(_.times(1e6, function (i) { return i; })); }).length");
    ASSERT_EQ(hog.outcome, flow::ScriptOutcome::TimeLimit) << hog.error;
    ASSERT_EQ(engine->Stats().shared_globals, 2u);
    EXPECT_EQ(engine->Evaluate("u1").outcome, flow::ScriptOutcome::PlainText);
    EXPECT_EQ(engine->Stats().undefined_recalled, recalled);  // run in the new global
    EXPECT_EQ(engine->Evaluate("u1").outcome, flow::ScriptOutcome::PlainText);
    EXPECT_EQ(engine->Stats().undefined_recalled, recalled + 1);
  });
}

// The long-lived global is renewed after a thousand texts ran in it; a name
// answered from its first evaluation ran nothing and does not count.
TEST(StatelessTemplates, RecalledNamesDoNotUseUpTheLongLivedGlobal) {
  OnThread([] {
    auto engine = flow::NewScriptEngine(flow::ScriptMode::Service,
                                        {flowtest::Scaled(std::chrono::milliseconds(300)), 32u << 20});
    ASSERT_EQ(engine->Evaluate("u1").outcome, flow::ScriptOutcome::PlainText);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(engine->Evaluate("u1").outcome, flow::ScriptOutcome::PlainText);
    EXPECT_EQ(engine->Stats().undefined_recalled, 1500u);
    EXPECT_EQ(engine->Stats().shared_globals, 1u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(engine->Evaluate("_.sum([1, 2])").value, json::Value(int64_t{3}));
    EXPECT_EQ(engine->Stats().shared_globals, 2u);
  });
}

TEST(ScriptLibraries, EmbeddedSourcesAreThePinnedVersions) {
  EXPECT_EQ(flow::MomentSource().size(), 173902u);
  EXPECT_EQ(flow::LodashSource().size(), 73261u);
  EXPECT_NE(flow::MomentSource().find("version : 2.29.1"), std::string_view::npos);
  EXPECT_NE(flow::LodashSource().find("4.17.15"), std::string_view::npos);
}

}  // namespace
