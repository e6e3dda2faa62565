// GCC 12 reports JS::Rooted's registration on the context's root list
// (RootingAPI.h) as a dangling pointer; the root is unregistered by its
// destructor before the frame ends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "service/flow/script_engine.h"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Principals.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsfriendapi.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "service/flow/script_bigint.h"
#include "service/flow/script_convert.h"
#include "service/flow/script_modules.h"

namespace service::flow {
namespace {

constexpr size_t kNativeStackQuota = 1024 * 1024;
constexpr size_t kMinMemory = 16u << 20;  // room for both libraries and a template

// JS_Init runs once per process, before the first context. JS_ShutDown runs
// at exit, after the main thread's engine went with its thread-local storage
// (the engine library's helper threads must be stopped before its static
// objects are destroyed). Engines of other threads must be gone by then.
bool InitOnce() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = JS_Init();
    if (ok) std::atexit([] { JS_ShutDown(); });
  });
  return ok;
}

thread_local bool t_has_engine = false;

JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Code made at run time (eval, Function, module files) that writes a BigInt
// literal is refused (script_bigint.h).
bool AllowsRuntimeCode(JSContext* cx, JS::RuntimeCode, JS::HandleString code) {
  if (!code) return true;
  JSLinearString* linear = JS_EnsureLinearString(cx, code);
  if (!linear) return false;
  JS::AutoCheckCannotGC nogc;
  const size_t n = JS::GetLinearStringLength(linear);
  if (JS::LinearStringHasLatin1Chars(linear)) return LongestBigIntLiteral(JS::GetLatin1LinearStringChars(nogc, linear), n) == 0;
  return LongestBigIntLiteral(JS::GetTwoByteLinearStringChars(nogc, linear), n) == 0;
}

const JSSecurityCallbacks kSecurity = {&AllowsRuntimeCode, nullptr};

// Caps on the built-ins that make a long string from a short one in a single
// call (the memory check runs between calls, never within one): a result of
// more than `cap` characters is a RangeError. Called as (global, cap) before
// the global's other set-up; each wrapper converts its arguments once, in the
// built-in's order, and hands the built-in plain values.
const char kCapsSource[] = R"JS(
(function (g, cap) {
  'use strict';
  var apply = Reflect.apply, defineProperty = Object.defineProperty, ToStr = String, Err = RangeError;
  var trunc = Math.trunc, proto = g.String.prototype;
  function tooLong() { throw new Err('string longer than ' + cap + ' characters'); }
  function wrap(name, body) {
    var original = proto[name];
    var f = function () {
      if (this === null || this === undefined) return apply(original, this, arguments);  // its own TypeError
      return body(original, ToStr(this), arguments);
    };
    defineProperty(f, 'name', { value: name, configurable: true });
    defineProperty(f, 'length', { value: 1, configurable: true });
    defineProperty(proto, name, { value: f, writable: true, configurable: true, enumerable: false });
  }
  wrap('repeat', function (original, s, args) {
    var n = trunc(+args[0]) || 0;
    if (s.length > 0 && n > 0 && n < Infinity && s.length * n > cap) tooLong();
    return apply(original, s, [n]);
  });
  function pad(original, s, args) {
    var n = +args[0];
    n = n > 0 ? trunc(n) : 0;
    var filler = args[1] === undefined ? ' ' : ToStr(args[1]);
    if (n > cap && n > s.length && filler !== '') tooLong();
    return apply(original, s, [n, filler]);
  }
  wrap('padStart', pad);
  wrap('padEnd', pad);
  // No BigInt other than a template's constant (script_bigint.h).
  ['BigInt', 'BigInt64Array', 'BigUint64Array', 'WebAssembly'].forEach(function (name) { delete g[name]; });
  ['getBigInt64', 'getBigUint64', 'setBigInt64', 'setBigUint64'].forEach(function (name) {
    delete g.DataView.prototype[name];
  });
})
)JS";

}  // namespace

MozEngine::MozEngine(ScriptMode mode, ScriptLimits limits) : mode_(mode), limits_(limits) {
  if (t_has_engine) {
    init_error_ = "a script engine already exists on this thread";
    return;
  }
  if (!InitOnce()) {
    init_error_ = "script runtime initialisation failed";
    return;
  }
  // The collector's own cap is a backstop at twice the limit: the limit
  // itself is checked on every watchdog tick (OverMemoryLimit), before the
  // collector starts thrashing near its cap.
  cx_ = JS_NewContext(static_cast<uint32_t>(std::min<size_t>(limits_.max_memory * 2, UINT32_MAX)));
  if (!cx_) {
    init_error_ = "cannot create a script context";
    return;
  }
  t_has_engine = true;
  // Collect early and often: an evaluation's garbage is small and short-
  // lived, and with the engine's defaults (first collection at 27 MB, the
  // threshold then growing up to three times the live heap, a 16 MB
  // nursery) each engine held over 100 MB of dead globals. These settings
  // keep an engine below about 40 MB at no cost in speed (measured).
  JS_SetGCParameter(cx_, JSGC_ALLOCATION_THRESHOLD, 4);             // MB
  JS_SetGCParameter(cx_, JSGC_MALLOC_THRESHOLD_BASE, 4);            // MB
  JS_SetGCParameter(cx_, JSGC_HIGH_FREQUENCY_SMALL_HEAP_GROWTH, 120);  // percent
  JS_SetGCParameter(cx_, JSGC_HIGH_FREQUENCY_LARGE_HEAP_GROWTH, 120);
  JS_SetGCParameter(cx_, JSGC_MAX_NURSERY_BYTES, 2u << 20);
  // Empty chunks go back to the system (by default up to 30 MB of them stay
  // in each engine's pool after its heap shrank).
  JS_SetGCParameter(cx_, JSGC_MIN_EMPTY_CHUNK_COUNT, 0);
  JS_SetGCParameter(cx_, JSGC_MAX_EMPTY_CHUNK_COUNT, 2);
  JS_SetContextPrivate(cx_, this);
  JS_SetNativeStackQuota(cx_, kNativeStackQuota);
  JS::SetJobQueue(cx_, &jobs_);
  JS_AddInterruptCallback(cx_, &MozEngine::Interrupt);
  JS_SetSecurityCallbacks(cx_, &kSecurity);
  if (!JS::InitSelfHostedCode(cx_)) {
    init_error_ = "script runtime initialisation failed";
    return;
  }
  watchdog_ = std::make_unique<Watchdog>(cx_);
  shared_.init(cx_);
  stateless_check_.init(cx_);
  bigint_check_.init(cx_);
  scratch_.init(cx_, NewGlobal());
  if (!scratch_) {
    init_error_ = "cannot create a script global";
    return;
  }
  JSAutoRealm ar(cx_, scratch_);
  if (mode_ == ScriptMode::Service) {
    libs_[0] = Compile(MomentSource(), "moment.js", 1, true);
    libs_[1] = Compile(LodashSource(), "lodash.min.js", 1, true);
    preload_ = Compile("moment; _;", "preload.js", 1, false);
  }
  // Set-up of every new global, called as (global, cap, locate, read[, load]).
  const std::string boot = std::string("(function (g, cap, locate, read, load) {\n(") + kCapsSource + ")(g, cap);\n(" +
                           kBootSource + ")(g, locate, read, load);\n})";
  boot_ = Compile(boot, "boot.js", 1, false);
  if ((mode_ == ScriptMode::Service && (!libs_[0] || !libs_[1] || !preload_)) || !boot_) {
    init_error_ = "cannot compile the script libraries: " + TakeError();
    return;
  }
  if (!InitChecks()) {
    init_error_ = "cannot set up the template check: " + TakeError();
  }
}

MozEngine::~MozEngine() {
  if (!cx_) return;
  watchdog_.reset();
  compiled_.clear();
  uncached_ = {};
  for (auto& l : libs_) l = nullptr;
  boot_ = nullptr;
  preload_ = nullptr;
  shared_.reset();
  stateless_check_.reset();
  bigint_check_.reset();
  scratch_.reset();
  JS_DestroyContext(cx_);
  t_has_engine = false;
}

ScriptResult MozEngine::Evaluate(std::string_view text, std::chrono::milliseconds budget) {
  if (!init_error_.empty()) return {json::Value(), init_error_, ScriptPath::None, ScriptOutcome::Failed};
  if (need_gc_) {
    need_gc_ = false;
    JS_GC(cx_);
  }
  memory_exceeded_ = false;
  timeout_ = std::max(std::chrono::milliseconds(0), std::min(limits_.timeout, budget));
  watchdog_->Arm(timeout_);
  ++stats_.evaluations;
  path_ = ScriptPath::None;
  failure_ = ScriptOutcome::Failed;
  undefined_name_.clear();
  refused_ = false;
  ScriptResult r = mode_ == ScriptMode::Service ? EvaluateService(text) : EvaluateNaive(text);
  watchdog_->Disarm();
  if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
  r.path = path_;
  r.outcome = r.ok() ? ScriptOutcome::Value : OutcomeOf(text);
  if (renew_shared_ || need_gc_ || r.outcome == ScriptOutcome::TimeLimit || r.outcome == ScriptOutcome::MemoryLimit) {
    Recover();
  }
  return r;
}

ScriptStats MozEngine::Stats() const {
  ScriptStats stats = stats_;
  if (cx_ && scratch_) {
    JSAutoRealm ar(cx_, scratch_);
    stats.heap_bytes = static_cast<uint64_t>(ZoneBytes());
  }
  return stats;
}

void MozEngine::Recover() {
  recovering_ = true;
  need_gc_ = false;
  // A shrinking collection: the cut-short text's heap goes back to the
  // system instead of staying committed in this engine (caches and machine
  // code are dropped too; they are made again as texts need them).
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
  if (renew_shared_) {
    renew_shared_ = false;
    // Failing (out of memory), the next stateless text makes it.
    if (!MakeShared(true)) {
      shared_ = nullptr;
      JS_ClearPendingException(cx_);
    }
  }
  // The buffers the text allocated outside the collected heap (string and
  // element buffers) were freed into the C allocator's arena of this thread,
  // which keeps them: hand its free pages back.
  malloc_trim(0);
  recovering_ = false;
}

std::string_view MozEngine::Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last + 1 - first);
}

ScriptOutcome MozEngine::OutcomeOf(std::string_view text) const {
  if (failure_ != ScriptOutcome::Failed) return failure_;
  if (refused_) return ScriptOutcome::Failed;
  if (path_ == ScriptPath::None) return ScriptOutcome::PlainText;
  if (!undefined_name_.empty() && Trimmed(text) == undefined_name_) return ScriptOutcome::PlainText;
  return ScriptOutcome::Failed;
}

bool MozEngine::Interrupt(JSContext* cx) {
  auto* self = static_cast<MozEngine*>(JS_GetContextPrivate(cx));
  if (!self || !self->watchdog_ || self->recovering_) return true;
  if (self->watchdog_->Fired()) return false;
  if (self->OverMemoryLimit()) {
    self->memory_exceeded_ = true;
    return false;
  }
  return true;
}

bool MozEngine::OverMemoryLimit() { return ZoneBytes() > static_cast<double>(limits_.max_memory); }

double MozEngine::ZoneBytes() const {
  JS::RootedObject info(cx_, js::gc::NewMemoryInfoObject(cx_));
  JS::RootedValue zone(cx_), gc(cx_), malloc(cx_);
  if (!info || !JS_GetProperty(cx_, info, "zone", &zone) || !zone.isObject()) {
    JS_ClearPendingException(cx_);
    return 0;
  }
  JS::RootedObject z(cx_, &zone.toObject());
  if (!JS_GetProperty(cx_, z, "gcBytes", &gc) || !JS_GetProperty(cx_, z, "mallocBytes", &malloc) ||
      !gc.isNumber() || !malloc.isNumber()) {
    JS_ClearPendingException(cx_);
    return 0;
  }
  return gc.toNumber() + malloc.toNumber();
}

JSObject* MozEngine::NewGlobal() {
  JS::RealmOptions options;
  // Every global in the zone of the first one: with a zone per global the
  // zone's collection triggers never fire and the heap runs into its cap.
  if (scratch_.initialized() && scratch_) options.creationOptions().setNewCompartmentInExistingZone(scratch_);
  return JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

already_AddRefed<JS::Stencil> MozEngine::Compile(std::string_view src, const char* file, unsigned line, bool full_parse) {
  JS::CompileOptions opts(cx_);
  opts.setFileAndLine(file, line);
  if (full_parse) opts.setForceFullParse();
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx_, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  return JS::CompileGlobalScriptToStencil(cx_, opts, text);
}

bool MozEngine::Run(JS::Stencil* stencil, JS::MutableHandleValue rv) {
  JS::CompileOptions opts(cx_);
  JS::InstantiateOptions inst(opts);
  JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil));
  return script && JS_ExecuteScript(cx_, script, rv);
}

bool MozEngine::Boot(JS::Stencil* stencil, std::initializer_list<std::pair<JSNative, const char*>> natives) {
  JS::RootedValue fn(cx_);
  if (!Run(stencil, &fn)) return false;
  JS::RootedObject global(cx_, JS::CurrentGlobalOrNull(cx_));
  JS::RootedValueVector argv(cx_);
  if (!argv.append(JS::ObjectValue(*global))) return false;
  // Strings of a quarter of the memory limit: half of it in two-byte characters.
  if (!argv.append(JS::NumberValue(static_cast<double>(limits_.max_memory / 4)))) return false;
  for (const auto& [native, name] : natives) {
    JSFunction* f = JS_NewFunction(cx_, native, 2, 0, name);
    if (!f || !argv.append(JS::ObjectValue(*JS_GetFunctionObject(f)))) return false;
  }
  JS::RootedValue ignored(cx_);
  return JS_CallFunctionValue(cx_, global, fn, JS::HandleValueArray(argv), &ignored);
}

bool MozEngine::LoadLibrary(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* self = static_cast<MozEngine*>(JS_GetContextPrivate(cx));
  int index = args.get(0).isInt32() ? args.get(0).toInt32() : -1;
  args.rval().setUndefined();
  if (index != 0 && index != 1) return true;
  ++self->stats_.library_loads;
  JS::RootedValue ignored(cx);
  if (self->Run(self->libs_[index], &ignored)) return true;
  self->library_load_failed_ = true;  // the library may be half-defined in this global
  return false;
}

ScriptResult MozEngine::Convert(JS::HandleValue rv) {
  ScriptResult r;
  ValueConverter conv(cx_, *watchdog_, limits_.max_result_bytes);
  if (!conv.Convert(rv, r.value)) {
    r.value = json::Value();
    r.error = conv.error().empty() ? TakeError() : conv.error();
    if (conv.too_large()) failure_ = ScriptOutcome::TooLarge;
  }
  return r;
}

std::string MozEngine::TimedOut() {
  failure_ = ScriptOutcome::TimeLimit;
  return "script timed out after " + std::to_string(timeout_.count()) + " ms";
}

std::string MozEngine::TakeError() {
  if (watchdog_ && watchdog_->Fired()) {
    JS_ClearPendingException(cx_);
    return TimedOut();
  }
  if (memory_exceeded_) {
    JS_ClearPendingException(cx_);
    need_gc_ = true;
    failure_ = ScriptOutcome::MemoryLimit;
    return "out of memory: the script used more than " + std::to_string(limits_.max_memory >> 20) + " MB";
  }
  if (!JS_IsExceptionPending(cx_)) return "script terminated";
  // Touching the exception of an out-of-memory failure is not safe.
  if (JS_IsThrowingOutOfMemory(cx_)) {
    JS_ClearPendingException(cx_);
    need_gc_ = true;
    failure_ = ScriptOutcome::MemoryLimit;
    return "out of memory";
  }
  JS::RootedValue exn(cx_);
  if (!JS_GetPendingException(cx_, &exn)) {
    JS_ClearPendingException(cx_);
    return "uncaught exception";
  }
  JS_ClearPendingException(cx_);
  std::string text = DescribeException(cx_, exn, &undefined_name_);
  if (JS_IsExceptionPending(cx_)) {
    if (JS_IsThrowingOutOfMemory(cx_)) need_gc_ = true;
    JS_ClearPendingException(cx_);
  }
  if (watchdog_ && watchdog_->Fired()) return TimedOut();
  return text.empty() ? "uncaught exception" : text;
}

bool MozEngine::PendingInternalError() {
  JS::RootedValue exn(cx_);
  if (!JS_GetPendingException(cx_, &exn) || !exn.isObject()) return false;
  JS::RootedObject obj(cx_, &exn.toObject());
  JSErrorReport* report = JS_ErrorFromException(cx_, obj);
  return report && report->exnType == JSEXN_INTERNALERR;
}

ScriptLimits EffectiveLimits(ScriptLimits limits) {
  const ScriptLimits defaults;
  if (limits.timeout.count() <= 0) limits.timeout = defaults.timeout;
  if (limits.max_memory == 0) limits.max_memory = defaults.max_memory;
  if (limits.max_result_bytes == 0) limits.max_result_bytes = defaults.max_result_bytes;
  limits.max_memory = std::max(limits.max_memory, kMinMemory);
  return limits;
}

std::unique_ptr<ScriptEngine> NewScriptEngine(ScriptMode mode, ScriptLimits limits) {
  return std::make_unique<MozEngine>(mode, EffectiveLimits(limits));
}

}  // namespace service::flow
