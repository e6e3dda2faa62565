// The script engine on SpiderMonkey 102 (script.h), shared by the files
// that implement it: script_engine.cpp (runtime, context, globals, failures)
// and script_paths.cpp (how a text is compiled and which global it runs in).
//
// One JSContext (runtime and heap) per engine, and at most one engine per
// thread. The libraries and the small set-up scripts are compiled once per
// engine into stencils; an evaluation gets a new global (realm) in the
// engine's one zone, so the garbage collector reclaims earlier globals.
// Texts that can leave no state behind (script_stateless.h) run instead in
// one long-lived global per engine, where the libraries are loaded once.
#pragma once

#include <js/CompileOptions.h>
#include <js/Promise.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/flow/script.h"
#include "service/flow/script_watchdog.h"

namespace service::flow {

// Promise reactions are never run: a template's value is its completion
// value, taken right after the program ends.
class DroppingJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject, JS::HandleObject,
                         JS::HandleObject) override {
    return true;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return true; }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }
};

class MozEngine final : public ScriptEngine {
 public:
  MozEngine(ScriptMode mode, ScriptLimits limits);

  ~MozEngine() override;

  using ScriptEngine::Evaluate;
  ScriptResult Evaluate(std::string_view text, std::chrono::milliseconds budget) override;

  ScriptStats Stats() const override;

 private:
  // Why the evaluation failed. A text that does not compile, or that is one
  // name and fails only because nothing defines that name, is plain words.
  ScriptOutcome OutcomeOf(std::string_view text) const;
  // The text without leading and trailing white space.
  static std::string_view Trimmed(std::string_view text);

  static bool Interrupt(JSContext* cx);

  // The garbage-collected heap is capped by the context's own limit; memory
  // that objects hold outside it (element and string buffers) is counted here,
  // from the zone's figures, and checked on every watchdog tick.
  bool OverMemoryLimit();
  // The zone's collected heap plus what its things hold outside it.
  double ZoneBytes() const;

  JSObject* NewGlobal();

  already_AddRefed<JS::Stencil> Compile(std::string_view src, const char* file, unsigned line, bool full_parse);

  bool Run(JS::Stencil* stencil, JS::MutableHandleValue rv);

  // Runs the set-up script (a function expression) and calls it with the
  // global, the cap on string lengths (script_engine.cpp) and the natives.
  bool Boot(JS::Stencil* stencil, std::initializer_list<std::pair<JSNative, const char*>> natives);

  static bool LoadLibrary(JSContext* cx, unsigned argc, JS::Value* vp);

  // The compiled form of a template text: a stencil, or the text of its
  // compile error. Texts repeat from job to job (a task's title, content and
  // query are the same every time), so both are kept per engine; a stencil
  // is immutable and instantiated into each fresh global, so reuse cannot
  // carry state from one evaluation to the next.
  struct Compiled {
    RefPtr<JS::Stencil> stencil;
    std::string error;
    bool stateless = false;  // may run in the long-lived global
    std::string refused;     // the text is not run (script_bigint.h)
    // The text is one name that the long-lived global numbered `undefined_in`
    // (its count in stats_.shared_globals; 0: none) does not define, and
    // `undefined_error` what evaluating it there gave. Texts that run in that
    // global leave nothing behind, so the name stays undefined as long as it
    // lives: the answer is given again without running the text.
    mutable uint64_t undefined_in = 0;
    mutable std::string undefined_error;
  };

  const Compiled* CompileTemplate(std::string_view text);

  ScriptResult EvaluateService(std::string_view text);

  // The checks of script_bigint.h and (service mode) script_stateless.h,
  // made once per engine in the scratch realm (which never runs a template).
  bool InitChecks();
  // The refusal of a text that uses BigInt beyond the bounds, or "".
  std::string BigIntProblem(std::string_view text);

  // Whether the compiled program `src` may run in the long-lived global; any
  // failure of the check itself means no.
  bool LeavesNoState(const std::string& src);
  // Calls one of those checks with the text `src` (the caller has entered
  // the scratch realm); false, with no exception left pending, when the text
  // could not be made or the check threw.
  bool CallCheck(JS::HandleObject check, std::string_view src, JS::MutableHandleValue rv);

  // Runs a text that leaves no state behind in the engine's long-lived
  // global, made on first use and renewed every kSharedUses evaluations and
  // after an evaluation cut short.
  ScriptResult EvaluateShared(const Compiled& compiled, std::string_view text);
  // Makes the long-lived global; with `preload`, moment and Lodash are
  // loaded into it right away. False (the failure pending) when it fails.
  bool MakeShared(bool preload);
  // The clean-up after an evaluation that was cut short or that used up the
  // long-lived global, run outside any limit: a collection, then a renewed
  // long-lived global with its libraries loaded. The next text's limit then
  // covers only that text.
  void Recover();

  // Whether the pending exception is an engine error (too much recursion and
  // the like) rather than one a script threw.
  bool PendingInternalError();

  ScriptResult EvaluateNaive(std::string_view text);

  ScriptResult Convert(JS::HandleValue rv);

  ScriptResult Failure() { return {json::Value(), TakeError()}; }

  std::string TimedOut();

  // The text of the pending failure; clears it. Notes in failure_ a limit
  // that was hit, in undefined_name_ the name of a "<name> is not defined".
  std::string TakeError();

  ScriptMode mode_;
  ScriptLimits limits_;
  std::string init_error_;
  JSContext* cx_ = nullptr;
  DroppingJobQueue jobs_;
  std::unique_ptr<Watchdog> watchdog_;
  JS::PersistentRootedObject scratch_;
  JS::PersistentRootedObject shared_;           // the long-lived global, or null
  JS::PersistentRootedObject stateless_check_;  // leavesNoState(source), in the scratch realm
  JS::PersistentRootedObject bigint_check_;     // bigIntProblem(source), in the scratch realm
  uint64_t shared_uses_ = 0;
  ScriptStats stats_;
  RefPtr<JS::Stencil> libs_[2];
  RefPtr<JS::Stencil> boot_;
  RefPtr<JS::Stencil> preload_;  // reads moment and _ (loads both libraries)
  bool need_gc_ = false;
  bool renew_shared_ = false;  // the long-lived global went; make the next one in Recover
  bool recovering_ = false;    // in Recover: no limit applies
  bool memory_exceeded_ = false;
  bool library_load_failed_ = false;  // in the running evaluation
  // Of the running evaluation: where it ran, which limit stopped it, the
  // name a ReferenceError found undefined.
  ScriptPath path_ = ScriptPath::None;
  ScriptOutcome failure_ = ScriptOutcome::Failed;
  bool refused_ = false;  // refused before it ran
  std::string undefined_name_;
  std::chrono::milliseconds timeout_{0};  // limit of the running evaluation

  static constexpr size_t kMaxCachedTexts = 512;
  static constexpr uint64_t kSharedUses = 1000;
  static constexpr size_t kMaxCachedText = 64 * 1024;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Compiled, TextHash, std::equal_to<>> compiled_;
  Compiled uncached_;
  std::string compile_failure_;
};

}  // namespace service::flow
