// ScriptEngine on SpiderMonkey 102.
//
// One JSContext (runtime and heap) per engine, and at most one engine per
// thread. The libraries and the small set-up scripts are compiled once per
// engine into stencils; an evaluation gets a new global (realm) in the
// engine's one zone, so the garbage collector reclaims earlier globals.
// Texts that can leave no state behind (script_stateless.h) run instead in
// one long-lived global per engine, where the libraries are loaded once.
// GCC 12 reports JS::Rooted's registration on the context's root list
// (RootingAPI.h) as a dangling pointer; the root is unregistered by its
// destructor before the frame ends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RegExp.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "service/flow/script.h"
#include "service/flow/script_stateless.h"

namespace service::flow {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 100;
constexpr size_t kMaxNodes = 1'000'000;      // values in one converted result
constexpr uintmax_t kMaxModuleBytes = 8u << 20;  // one module file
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

// Set-up of every fresh global, called as (global, locate, read[, load]):
//  - a non-enumerable global `require` built on two natives that are reachable
//    only through the closure: locate(dir, name) -> module id (a path below the
//    working directory) and read(id) -> source text;
//  - with `load` (service mode): `moment` and `_` as accessors that run their
//    library on first read (the library then defines the plain global) and
//    that a template may overwrite.
const char kBoot[] = R"JS(
(function (g, locate, read, load) {
  var cache = Object.create(null);
  function makeRequire(dir) {
    return function require(name) {
      var id = locate(dir, String(name));
      var cached = cache[id];
      if (cached) return cached.exports;
      var module = { id: id, exports: {} };
      cache[id] = module;
      var source = read(id);
      if (/\.json$/.test(id)) {
        module.exports = JSON.parse(source);
        return module.exports;
      }
      var slash = id.lastIndexOf('/');
      var dirname = slash >= 0 ? id.substring(0, slash) : '';
      var fn = new Function('exports', 'require', 'module', '__filename', '__dirname', source);
      fn.call(module.exports, module.exports, makeRequire(dirname), module, id, dirname);
      return module.exports;
    };
  }
  Object.defineProperty(g, 'require', { value: makeRequire(''), writable: true, configurable: true });
  if (!load) return;
  function lazy(name, index) {
    Object.defineProperty(g, name, {
      configurable: true, enumerable: true,
      get: function () { delete g[name]; load(index); return g[name]; },
      set: function (v) { delete g[name]; g[name] = v; }
    });
  }
  lazy('moment', 0);
  lazy('_', 1);
})
)JS";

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

// Stops an evaluation that runs past its deadline by requesting the
// interrupt callback, which then ends the script; while an evaluation runs it
// also requests the callback every tick so that the engine checks its memory
// use. One thread per engine. Arming and disarming only store the deadline
// (no wake-up per evaluation); the thread ticks while evaluations come and
// sleeps on `cv_` after a second without one. `mu_` guards idle_ and quit_
// for the waits; the deadline (steady-clock nanoseconds, 0 = disarmed), the
// evaluation's number and the number of the evaluation that ran out of time
// are atomics. Once an evaluation ran out of time the callback is requested
// on every tick until it is disarmed: one request may be taken by script
// code that swallows the stop (the template check), not by the template.
class Watchdog {
 public:
  explicit Watchdog(JSContext* cx) : cx_(cx), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Arm(std::chrono::milliseconds timeout) {
    epoch_.fetch_add(1);
    deadline_.store(Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    if (idle_.load()) {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_one();
    }
  }
  void Disarm() {
    deadline_.store(0);
    last_used_.store(Now());
  }
  bool Fired() const { return fired_epoch_.load() == epoch_.load(); }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (deadline_.load() == 0 && Now() - last_used_.load() > kIdleAfter.count()) {
        idle_.store(true);
        cv_.wait(lk, [this] { return quit_ || deadline_.load() != 0; });
        idle_.store(false);
        continue;
      }
      cv_.wait_for(lk, kTick, [this] { return quit_; });
      // Arm moves to the next number before it stores the deadline: a number
      // read with a later evaluation's deadline is an earlier evaluation's,
      // which no longer counts (the next tick sees the right one).
      uint64_t epoch = epoch_.load();
      int64_t deadline = deadline_.load();
      if (quit_ || deadline == 0) continue;
      if (Now() >= deadline) fired_epoch_.store(epoch);
      JS_RequestInterruptCallback(cx_);
    }
  }

  static constexpr std::chrono::milliseconds kTick{10};
  static constexpr std::chrono::nanoseconds kIdleAfter{std::chrono::seconds(1)};

  JSContext* cx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::atomic<bool> idle_{false};
  std::atomic<int64_t> deadline_{0};
  std::atomic<int64_t> last_used_{0};
  std::atomic<uint64_t> epoch_{1};        // the armed (or last) evaluation
  std::atomic<uint64_t> fired_epoch_{0};  // the last one that ran out of time
  std::thread thread_;
};

std::string ToUtf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return {};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

// Resolves a module name against the requiring module's directory (relative
// to the working directory). Empty when the module is not a file below the
// working directory.
std::string LocateModule(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return {};
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  fs::path root = fs::weakly_canonical(cwd, ec);
  if (ec) return {};
  bool relative = name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 || name == "." || name == "..";
  fs::path joined = (relative ? fs::path(dir) / name : fs::path(name)).lexically_normal();
  if (joined.empty() || joined.is_absolute() || *joined.begin() == "..") return {};
  std::string base = joined.generic_string();
  for (const std::string& candidate : {base, base + ".js", base + ".json", base + "/index.js"}) {
    fs::path full = root / candidate;
    if (!fs::is_regular_file(full, ec)) continue;
    fs::path real = fs::canonical(full, ec);
    if (ec) continue;
    fs::path rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return {};  // a link that leads out
    return rel.generic_string();
  }
  return {};
}

bool LocateNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString dir(cx, JS::ToString(cx, args.get(0)));
  JS::RootedString name(cx, JS::ToString(cx, args.get(1)));
  if (!dir || !name) return false;
  std::string n = ToUtf8(cx, name);
  std::string id = LocateModule(ToUtf8(cx, dir), n);
  if (id.empty()) {
    JS_ReportErrorUTF8(cx, "Cannot find module '%s'", n.c_str());
    return false;
  }
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(id.data(), id.size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool ReadNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString idstr(cx, JS::ToString(cx, args.get(0)));
  if (!idstr) return false;
  std::string id = ToUtf8(cx, idstr);
  // The id came from LocateNative; checked again all the same.
  if (LocateModule("", id) != id) {
    JS_ReportErrorUTF8(cx, "Cannot find module '%s'", id.c_str());
    return false;
  }
  std::error_code ec;
  auto size = fs::file_size(id, ec);
  if (ec || size > kMaxModuleBytes) {
    JS_ReportErrorUTF8(cx, "Cannot load module '%s'", id.c_str());
    return false;
  }
  std::ifstream in(id, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) {
    JS_ReportErrorUTF8(cx, "Cannot load module '%s'", id.c_str());
    return false;
  }
  std::string src = ss.str();
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(src.data(), src.size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

class MozEngine final : public ScriptEngine {
 public:
  MozEngine(ScriptMode mode, ScriptLimits limits) : mode_(mode), limits_(limits) {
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
    JS_SetContextPrivate(cx_, this);
    JS_SetNativeStackQuota(cx_, kNativeStackQuota);
    JS::SetJobQueue(cx_, &jobs_);
    JS_AddInterruptCallback(cx_, &MozEngine::Interrupt);
    if (!JS::InitSelfHostedCode(cx_)) {
      init_error_ = "script runtime initialisation failed";
      return;
    }
    watchdog_ = std::make_unique<Watchdog>(cx_);
    shared_.init(cx_);
    stateless_check_.init(cx_);
    scratch_.init(cx_, NewGlobal());
    if (!scratch_) {
      init_error_ = "cannot create a script global";
      return;
    }
    JSAutoRealm ar(cx_, scratch_);
    if (mode_ == ScriptMode::Service) {
      libs_[0] = Compile(MomentSource(), "moment.js", 1, true);
      libs_[1] = Compile(LodashSource(), "lodash.min.js", 1, true);
    }
    boot_ = Compile(kBoot, "boot.js", 1, false);
    if ((mode_ == ScriptMode::Service && (!libs_[0] || !libs_[1])) || !boot_) {
      init_error_ = "cannot compile the script libraries: " + TakeError();
      return;
    }
    if (mode_ == ScriptMode::Service && !InitStatelessCheck()) {
      init_error_ = "cannot set up the template check: " + TakeError();
    }
  }

  ~MozEngine() override {
    if (!cx_) return;
    watchdog_.reset();
    compiled_.clear();
    uncached_ = {};
    for (auto& l : libs_) l = nullptr;
    boot_ = nullptr;
    shared_.reset();
    stateless_check_.reset();
    scratch_.reset();
    JS_DestroyContext(cx_);
    t_has_engine = false;
  }

  using ScriptEngine::Evaluate;
  ScriptResult Evaluate(std::string_view text, std::chrono::milliseconds budget) override {
    if (!init_error_.empty()) return {json::Value(), init_error_};
    if (need_gc_) {
      need_gc_ = false;
      JS_GC(cx_);
    }
    memory_exceeded_ = false;
    timeout_ = std::max(std::chrono::milliseconds(0), std::min(limits_.timeout, budget));
    watchdog_->Arm(timeout_);
    ++stats_.evaluations;
    ScriptResult r = mode_ == ScriptMode::Service ? EvaluateService(text) : EvaluateNaive(text);
    watchdog_->Disarm();
    if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
    return r;
  }

  ScriptStats Stats() const override { return stats_; }

 private:
  static bool Interrupt(JSContext* cx) {
    auto* self = static_cast<MozEngine*>(JS_GetContextPrivate(cx));
    if (!self || !self->watchdog_) return true;
    if (self->watchdog_->Fired()) return false;
    if (self->OverMemoryLimit()) {
      self->memory_exceeded_ = true;
      return false;
    }
    return true;
  }

  // The garbage-collected heap is capped by the context's own limit; memory
  // that objects hold outside it (element and string buffers) is counted here,
  // from the zone's figures, and checked on every watchdog tick.
  bool OverMemoryLimit() {
    JS::RootedObject info(cx_, js::gc::NewMemoryInfoObject(cx_));
    JS::RootedValue zone(cx_), gc(cx_), malloc(cx_);
    if (!info || !JS_GetProperty(cx_, info, "zone", &zone) || !zone.isObject()) {
      JS_ClearPendingException(cx_);
      return false;
    }
    JS::RootedObject z(cx_, &zone.toObject());
    if (!JS_GetProperty(cx_, z, "gcBytes", &gc) || !JS_GetProperty(cx_, z, "mallocBytes", &malloc) ||
        !gc.isNumber() || !malloc.isNumber()) {
      JS_ClearPendingException(cx_);
      return false;
    }
    return gc.toNumber() + malloc.toNumber() > static_cast<double>(limits_.max_memory);
  }

  JSObject* NewGlobal() {
    JS::RealmOptions options;
    // Every global in the zone of the first one: with a zone per global the
    // zone's collection triggers never fire and the heap runs into its cap.
    if (scratch_.initialized() && scratch_) options.creationOptions().setNewCompartmentInExistingZone(scratch_);
    return JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  }

  already_AddRefed<JS::Stencil> Compile(std::string_view src, const char* file, unsigned line, bool full_parse) {
    JS::CompileOptions opts(cx_);
    opts.setFileAndLine(file, line);
    if (full_parse) opts.setForceFullParse();
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx_, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    return JS::CompileGlobalScriptToStencil(cx_, opts, text);
  }

  bool Run(JS::Stencil* stencil, JS::MutableHandleValue rv) {
    JS::CompileOptions opts(cx_);
    JS::InstantiateOptions inst(opts);
    JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil));
    return script && JS_ExecuteScript(cx_, script, rv);
  }

  // Runs a boot script (a function expression) and calls it with the global
  // and the given natives.
  bool Boot(JS::Stencil* stencil, std::initializer_list<std::pair<JSNative, const char*>> natives) {
    JS::RootedValue fn(cx_);
    if (!Run(stencil, &fn)) return false;
    JS::RootedObject global(cx_, JS::CurrentGlobalOrNull(cx_));
    JS::RootedValueVector argv(cx_);
    if (!argv.append(JS::ObjectValue(*global))) return false;
    for (const auto& [native, name] : natives) {
      JSFunction* f = JS_NewFunction(cx_, native, 2, 0, name);
      if (!f || !argv.append(JS::ObjectValue(*JS_GetFunctionObject(f)))) return false;
    }
    JS::RootedValue ignored(cx_);
    return JS_CallFunctionValue(cx_, global, fn, JS::HandleValueArray(argv), &ignored);
  }

  static bool LoadLibrary(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* self = static_cast<MozEngine*>(JS_GetContextPrivate(cx));
    int index = args.get(0).isInt32() ? args.get(0).toInt32() : -1;
    args.rval().setUndefined();
    if (index != 0 && index != 1) return true;
    JS::RootedValue ignored(cx);
    if (self->Run(self->libs_[index], &ignored)) return true;
    self->library_load_failed_ = true;  // the library may be half-defined in this global
    return false;
  }

  // The compiled form of a template text: a stencil, or the text of its
  // compile error. Texts repeat from job to job (a task's title, content and
  // query are the same every time), so both are kept per engine; a stencil
  // is immutable and instantiated into each fresh global, so reuse cannot
  // carry state from one evaluation to the next.
  struct Compiled {
    RefPtr<JS::Stencil> stencil;
    std::string error;
    bool stateless = false;  // may run in the long-lived global
  };

  const Compiled* CompileTemplate(std::string_view text) {
    if (auto it = compiled_.find(text); it != compiled_.end()) return &it->second;
    Compiled c;
    {
      // Compiled alone behind ";\n": a leading "use strict" is then no
      // directive, as in the joined program, and the completion value is kept.
      JSAutoRealm ar(cx_, scratch_);
      std::string src = ";\n";
      src.append(text);
      c.stencil = Compile(src, "template", 0, false);
      if (c.stencil) {
        c.stateless = LeavesNoState(src);
        if (watchdog_->Fired()) {  // the check was stopped: no verdict on the text
          compile_failure_ = TakeError();
          return nullptr;
        }
      }
      if (!c.stencil) {
        c.error = TakeError();
        // Only a verdict on the text itself is kept, not a limit that was hit.
        if (watchdog_->Fired() || memory_exceeded_ || need_gc_) {
          compile_failure_ = std::move(c.error);
          return nullptr;
        }
      }
    }
    if (text.size() > kMaxCachedText) {
      uncached_ = std::move(c);
      return &uncached_;
    }
    if (compiled_.size() >= kMaxCachedTexts) compiled_.clear();  // bounded: start over when full
    return &compiled_.emplace(std::string(text), std::move(c)).first->second;
  }

  ScriptResult EvaluateService(std::string_view text) {
    const Compiled* compiled = CompileTemplate(text);
    if (!compiled) return {json::Value(), std::move(compile_failure_)};
    if (!compiled->stencil) return {json::Value(), compiled->error};
    RefPtr<JS::Stencil> program = compiled->stencil;
    if (compiled->stateless) return EvaluateShared(program);
    JS::RootedObject global(cx_, NewGlobal());
    if (!global) return Failure();
    JSAutoRealm ar(cx_, global);
    if (!Boot(boot_, {{&LocateNative, "locate"}, {&ReadNative, "read"}, {&MozEngine::LoadLibrary, "load"}})) {
      return Failure();
    }
    JS::RootedValue rv(cx_);
    if (!Run(program, &rv)) return Failure();
    return Convert(rv);
  }

  // The check of script_stateless.h, made once per engine in the scratch
  // realm (which never runs a template).
  bool InitStatelessCheck() {
    JSAutoRealm ar(cx_, scratch_);
    if (!JS_InitReflectParse(cx_, scratch_)) return false;
    RefPtr<JS::Stencil> stencil = Compile(kStatelessCheckSource, "stateless.js", 1, false);
    JS::RootedValue make(cx_), check(cx_);
    if (!stencil || !Run(stencil, &make)) return false;
    JS::RootedValueArray<1> argv(cx_);
    argv[0].setObject(*scratch_);
    if (!JS_CallFunctionValue(cx_, nullptr, make, argv, &check)) return false;
    if (!check.isObject() || !JS::IsCallable(&check.toObject())) {
      JS_ReportErrorASCII(cx_, "the check is not a function");
      return false;
    }
    stateless_check_ = &check.toObject();
    return true;
  }

  // Whether the compiled program `src` may run in the long-lived global; any
  // failure of the check itself means no.
  bool LeavesNoState(const std::string& src) {
    JSAutoRealm ar(cx_, scratch_);
    JS::RootedValueArray<1> argv(cx_);
    JSString* s = JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(src.data(), src.size()));
    if (!s) {
      JS_ClearPendingException(cx_);
      return false;
    }
    argv[0].setString(s);
    JS::RootedValue fn(cx_, JS::ObjectValue(*stateless_check_)), rv(cx_);
    if (!JS_CallFunctionValue(cx_, nullptr, fn, argv, &rv)) {
      JS_ClearPendingException(cx_);
      return false;
    }
    return rv.isTrue();
  }

  // Runs a text that leaves no state behind in the engine's long-lived
  // global, made on first use and renewed every kSharedUses evaluations (the
  // libraries' own caches, such as moment's compiled formats, stay bounded).
  ScriptResult EvaluateShared(JS::Stencil* program) {
    if (shared_ && shared_uses_ >= kSharedUses) {
      // The scripts run in the old global are garbage now; the collector's
      // own triggers let them pile up (they are mostly memory outside the
      // collected heap), so collect once here.
      shared_ = nullptr;
      JS_GC(cx_);
    }
    if (!shared_) {
      JS::RootedObject global(cx_, NewGlobal());
      if (!global) return Failure();
      JSAutoRealm ar(cx_, global);
      if (!Boot(boot_, {{&LocateNative, "locate"}, {&ReadNative, "read"}, {&MozEngine::LoadLibrary, "load"}})) {
        return Failure();
      }
      shared_ = global;
      shared_uses_ = 0;
      ++stats_.shared_globals;
    }
    ++shared_uses_;
    ++stats_.shared;
    JSAutoRealm ar(cx_, shared_);
    JS::RootedValue rv(cx_);
    library_load_failed_ = false;
    bool ran = Run(program, &rv);
    // An evaluation cut short (time or memory limit, out of memory, too much
    // recursion, a stop that cannot be caught, a library that did not finish
    // loading) may have stopped a library half-way through a change of its
    // own state: the next one starts in a new global. An exception thrown by
    // the script itself leaves nothing half-done.
    bool cut = watchdog_->Fired() || memory_exceeded_ || library_load_failed_ ||
               (!ran && (!JS_IsExceptionPending(cx_) || JS_IsThrowingOutOfMemory(cx_) || PendingInternalError()));
    ScriptResult r = ran ? Convert(rv) : Failure();
    if (cut || need_gc_ || watchdog_->Fired()) shared_ = nullptr;
    return r;
  }

  // Whether the pending exception is an engine error (too much recursion and
  // the like) rather than one a script threw.
  bool PendingInternalError() {
    JS::RootedValue exn(cx_);
    if (!JS_GetPendingException(cx_, &exn) || !exn.isObject()) return false;
    JS::RootedObject obj(cx_, &exn.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx_, obj);
    return report && report->exnType == JSEXN_INTERNALERR;
  }

  ScriptResult EvaluateNaive(std::string_view text) {
    JS::RootedObject global(cx_, NewGlobal());
    if (!global) return Failure();
    JSAutoRealm ar(cx_, global);
    if (!Boot(boot_, {{&LocateNative, "locate"}, {&ReadNative, "read"}})) return Failure();
    std::string src;
    src.reserve(MomentSource().size() + LodashSource().size() + text.size() + 4);
    src.append(MomentSource()).append(";\n").append(LodashSource()).append(";\n").append(text);
    JS::CompileOptions opts(cx_);
    opts.setFileAndLine("template", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx_, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return Failure();
    JS::RootedValue rv(cx_);
    if (!JS::Evaluate(cx_, opts, source, &rv)) return Failure();
    return Convert(rv);
  }

  ScriptResult Convert(JS::HandleValue rv) {
    ScriptResult r;
    Converter conv{this, {}, 0, nullptr};
    if (!conv.Value(rv, r.value, 0)) {
      r.value = json::Value();
      r.error = conv.error.empty() ? TakeError() : conv.error;
    }
    return r;
  }

  ScriptResult Failure() { return {json::Value(), TakeError()}; }

  // The text of the pending failure; clears it.
  std::string TakeError() {
    if (watchdog_ && watchdog_->Fired()) {
      JS_ClearPendingException(cx_);
      return "script timed out after " + std::to_string(timeout_.count()) + " ms";
    }
    if (memory_exceeded_) {
      JS_ClearPendingException(cx_);
      need_gc_ = true;
      return "out of memory: the script used more than " + std::to_string(limits_.max_memory >> 20) + " MB";
    }
    if (!JS_IsExceptionPending(cx_)) return "script terminated";
    // Touching the exception of an out-of-memory failure is not safe.
    if (JS_IsThrowingOutOfMemory(cx_)) {
      JS_ClearPendingException(cx_);
      need_gc_ = true;
      return "out of memory";
    }
    JS::RootedValue exn(cx_);
    if (!JS_GetPendingException(cx_, &exn)) {
      JS_ClearPendingException(cx_);
      return "uncaught exception";
    }
    JS_ClearPendingException(cx_);
    std::string text;
    if (exn.isObject()) {
      JS::RootedObject obj(cx_, &exn.toObject());
      // Error objects are described from their report, without running any
      // script (a template's own toString is not called).
      if (JSErrorReport* report = JS_ErrorFromException(cx_, obj)) {
        text = ErrorName(report->exnType);
        if (report->message()) text.append(": ").append(report->message().c_str());
        if (report->filename && std::string_view(report->filename) == "template") {
          text += " (template line " + std::to_string(report->lineno) + ")";
        }
      }
    }
    if (text.empty()) {
      JS::RootedString s(cx_, JS::ToString(cx_, exn));
      text = s ? ToUtf8(cx_, s) : "uncaught exception";
    }
    if (JS_IsExceptionPending(cx_)) {
      if (JS_IsThrowingOutOfMemory(cx_)) need_gc_ = true;
      JS_ClearPendingException(cx_);
    }
    if (watchdog_ && watchdog_->Fired()) return "script timed out after " + std::to_string(timeout_.count()) + " ms";
    return text.empty() ? "uncaught exception" : text;
  }

  static const char* ErrorName(int16_t type) {
    switch (type) {
      case JSEXN_INTERNALERR: return "InternalError";
      case JSEXN_AGGREGATEERR: return "AggregateError";
      case JSEXN_EVALERR: return "EvalError";
      case JSEXN_RANGEERR: return "RangeError";
      case JSEXN_REFERENCEERR: return "ReferenceError";
      case JSEXN_SYNTAXERR: return "SyntaxError";
      case JSEXN_TYPEERR: return "TypeError";
      case JSEXN_URIERR: return "URIError";
      default: return "Error";
    }
  }

  struct Converter {
    MozEngine* self;
    std::string error;
    size_t nodes = 0;
    JS::RootedVector<JSObject*>* path = nullptr;

    bool Fail(std::string text) {
      error = std::move(text);
      return false;
    }

    bool Value(JS::HandleValue v, json::Value& out, int depth) {
      JSContext* cx = self->cx_;
      if (self->watchdog_->Fired()) return false;
      if (++nodes > kMaxNodes) return Fail("script value too large");
      if (v.isUndefined() || v.isNull() || v.isSymbol()) {
        out = json::Value();
        return true;
      }
      if (v.isBoolean()) {
        out = json::Value(v.toBoolean());
        return true;
      }
      if (v.isInt32()) {
        out = json::Value(int64_t{v.toInt32()});
        return true;
      }
      if (v.isDouble()) {
        out = Number(v.toDouble());
        return true;
      }
      if (v.isString()) {
        out = json::Value(ToUtf8(cx, v.toString()));
        return true;
      }
      if (v.isBigInt()) {
        int64_t i = 0;
        if (JS::BigIntFits(v.toBigInt(), &i)) {
          out = json::Value(i);
          return true;
        }
        JS::Rooted<JS::BigInt*> bi(cx, v.toBigInt());
        JSString* s = JS::BigIntToString(cx, bi, 10);
        if (!s) return false;
        out = json::Value(ToUtf8(cx, s));
        return true;
      }
      if (!v.isObject()) {
        out = json::Value();
        return true;
      }
      JS::RootedObject obj(cx, &v.toObject());
      if (JS::IsCallable(obj)) {
        out = json::Value();
        return true;
      }
      bool is = false;
      if (!JS::ObjectIsDate(cx, obj, &is)) return false;
      if (is) {
        double ms = 0;
        if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
        out = std::isfinite(ms) ? json::Value(json::DateTime{static_cast<int64_t>(ms)}) : json::Value();
        return true;
      }
      if (!JS::ObjectIsRegExp(cx, obj, &is)) return false;
      if (is) {
        JS::RootedString s(cx, JS::ToString(cx, v));
        if (!s) return false;
        out = json::Value(ToUtf8(cx, s));
        return true;
      }
      if (depth >= kMaxDepth) return Fail("script value nested too deeply");
      JS::RootedVector<JSObject*> ancestors(cx);
      if (!path) path = &ancestors;
      for (JSObject* a : *path) {
        if (a == obj) return Fail("script value is circular");
      }
      if (!path->append(obj)) return false;
      bool ok = Members(obj, out, depth);
      path->popBack();
      return ok;
    }

    bool Members(JS::HandleObject obj, json::Value& out, int depth) {
      JSContext* cx = self->cx_;
      bool is_array = false;
      if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
      if (is_array) {
        uint32_t len = 0;
        if (!JS::GetArrayLength(cx, obj, &len)) return false;
        if (len > kMaxNodes) return Fail("script value too large");
        json::Array arr;
        JS::RootedValue e(cx);
        for (uint32_t i = 0; i < len; ++i) {
          if (!JS_GetElement(cx, obj, i, &e)) return false;
          json::Value item;
          if (!Value(e, item, depth + 1)) return false;
          arr.push_back(std::move(item));
        }
        out = json::Value(std::move(arr));
        return true;
      }
      JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
      if (!JS_Enumerate(cx, obj, &ids)) return false;
      json::Object map;
      JS::RootedId id(cx);
      JS::RootedValue key(cx), member(cx);
      for (size_t i = 0; i < ids.length(); ++i) {
        id = ids[i];
        if (id.isSymbol()) continue;
        if (!JS_IdToValue(cx, id, &key)) return false;
        JS::RootedString ks(cx, JS::ToString(cx, key));
        if (!ks) return false;
        if (!JS_GetPropertyById(cx, obj, id, &member)) return false;
        json::Value item;
        if (!Value(member, item, depth + 1)) return false;
        map.Set(ToUtf8(cx, ks), std::move(item));
      }
      out = json::Value(std::move(map));
      return true;
    }

    static json::Value Number(double d) {
      if (!std::isfinite(d)) return json::Value();
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return json::Value(static_cast<int64_t>(d));
      }
      return json::Value(d);
    }
  };

  ScriptMode mode_;
  ScriptLimits limits_;
  std::string init_error_;
  JSContext* cx_ = nullptr;
  DroppingJobQueue jobs_;
  std::unique_ptr<Watchdog> watchdog_;
  JS::PersistentRootedObject scratch_;
  JS::PersistentRootedObject shared_;           // the long-lived global, or null
  JS::PersistentRootedObject stateless_check_;  // leavesNoState(source), in the scratch realm
  uint64_t shared_uses_ = 0;
  ScriptStats stats_;
  RefPtr<JS::Stencil> libs_[2];
  RefPtr<JS::Stencil> boot_;
  bool need_gc_ = false;
  bool memory_exceeded_ = false;
  bool library_load_failed_ = false;  // in the running evaluation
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

// Settings of the per-thread engines; `settings_mu` guards `settings`, the
// generation tells threads that their engine was made with older settings.
std::mutex settings_mu;
ScriptLimits settings_limits;
ScriptMode settings_mode = ScriptMode::Service;
std::atomic<uint64_t> settings_generation{1};

struct ThreadEngine {
  std::unique_ptr<ScriptEngine> engine;
  uint64_t generation = 0;
};
thread_local ThreadEngine t_engine;

}  // namespace

std::unique_ptr<ScriptEngine> NewScriptEngine(ScriptMode mode, ScriptLimits limits) {
  return std::make_unique<MozEngine>(mode, limits);
}

void SetScriptLimits(ScriptLimits limits) {
  const ScriptLimits defaults;
  if (limits.timeout.count() <= 0) limits.timeout = defaults.timeout;
  if (limits.max_memory == 0) limits.max_memory = defaults.max_memory;
  limits.max_memory = std::max(limits.max_memory, kMinMemory);
  std::lock_guard<std::mutex> lk(settings_mu);
  settings_limits = limits;
  settings_generation.fetch_add(1);
}

ScriptLimits GetScriptLimits() {
  std::lock_guard<std::mutex> lk(settings_mu);
  return settings_limits;
}

void SetScriptMode(ScriptMode mode) {
  std::lock_guard<std::mutex> lk(settings_mu);
  settings_mode = mode;
  settings_generation.fetch_add(1);
}

ScriptEngine& ThreadScriptEngine() {
  uint64_t gen = settings_generation.load();
  if (!t_engine.engine || t_engine.generation != gen) {
    t_engine.engine.reset();  // at most one context per thread: the old one goes first
    ScriptLimits limits;
    ScriptMode mode;
    {
      std::lock_guard<std::mutex> lk(settings_mu);
      limits = settings_limits;
      mode = settings_mode;
      gen = settings_generation.load();
    }
    t_engine.engine = NewScriptEngine(mode, limits);
    t_engine.generation = gen;
  }
  return *t_engine.engine;
}

void ReleaseThreadScriptEngine() { t_engine.engine.reset(); }

}  // namespace service::flow
