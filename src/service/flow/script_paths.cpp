// GCC 12 reports JS::Rooted's registration on the context's root list
// (RootingAPI.h) as a dangling pointer; the root is unregistered by its
// destructor before the frame ends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

// How a template text is compiled, checked and run (script.h).
#include <js/CompilationAndEvaluation.h>
#include <js/GCAPI.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>

#include "service/flow/script_bigint.h"
#include "service/flow/script_engine.h"
#include "service/flow/script_modules.h"
#include "service/flow/script_stateless.h"

namespace service::flow {

const MozEngine::Compiled* MozEngine::CompileTemplate(std::string_view text) {
  if (auto it = compiled_.find(text); it != compiled_.end()) return &it->second;
  Compiled c;
  c.refused = BigIntProblem(text);
  if (watchdog_->Fired()) {  // the check was stopped: no verdict on the text
    compile_failure_ = TakeError();
    return nullptr;
  }
  if (c.refused.empty()) {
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

ScriptResult MozEngine::EvaluateService(std::string_view text) {
  const Compiled* compiled = CompileTemplate(text);
  if (!compiled) return {json::Value(), std::move(compile_failure_)};
  if (!compiled->refused.empty()) {
    refused_ = true;
    return {json::Value(), compiled->refused};
  }
  if (!compiled->stencil) return {json::Value(), compiled->error};
  if (compiled->stateless) return EvaluateShared(*compiled, text);
  RefPtr<JS::Stencil> program = compiled->stencil;
  path_ = ScriptPath::Fresh;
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

bool MozEngine::InitChecks() {
  JSAutoRealm ar(cx_, scratch_);
  if (!JS_InitReflectParse(cx_, scratch_)) return false;
  {
    RefPtr<JS::Stencil> stencil = Compile(kBigIntCheckSource, "bigint.js", 1, false);
    JS::RootedValue make(cx_), check(cx_);
    if (!stencil || !Run(stencil, &make)) return false;
    if (!JS_CallFunctionValue(cx_, nullptr, make, JS::HandleValueArray::empty(), &check)) return false;
    if (!check.isObject() || !JS::IsCallable(&check.toObject())) {
      JS_ReportErrorASCII(cx_, "the check is not a function");
      return false;
    }
    bigint_check_ = &check.toObject();
  }
  if (mode_ != ScriptMode::Service) return true;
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

std::string MozEngine::BigIntProblem(std::string_view text) {
  const size_t longest = LongestBigIntLiteral(text.data(), text.size());
  if (longest == 0) return {};
  if (longest > kMaxBigIntLiteral) return kBigIntRefusal;
  JSAutoRealm ar(cx_, scratch_);
  std::string src = ";\n";
  src.append(text);
  JS::RootedValue rv(cx_);
  if (!CallCheck(bigint_check_, src, &rv) || !rv.isString()) return kBigIntRefusal;  // a check that fails refuses
  return ToUtf8(cx_, rv.toString());
}

bool MozEngine::LeavesNoState(const std::string& src) {
  JSAutoRealm ar(cx_, scratch_);
  JS::RootedValue rv(cx_);
  return CallCheck(stateless_check_, src, &rv) && rv.isTrue();
}

bool MozEngine::CallCheck(JS::HandleObject check, std::string_view src, JS::MutableHandleValue rv) {
  JS::RootedValueArray<1> argv(cx_);
  JSString* s = JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(src.data(), src.size()));
  if (!s) {
    JS_ClearPendingException(cx_);
    return false;
  }
  argv[0].setString(s);
  JS::RootedValue fn(cx_, JS::ObjectValue(*check));
  if (!JS_CallFunctionValue(cx_, nullptr, fn, argv, rv)) {
    JS_ClearPendingException(cx_);
    return false;
  }
  return true;
}

ScriptResult MozEngine::EvaluateShared(const Compiled& compiled, std::string_view text) {
  path_ = ScriptPath::LongLived;
  if (!shared_ && !MakeShared(false)) return Failure();
  ++stats_.shared;
  if (compiled.undefined_in == stats_.shared_globals && !watchdog_->Fired()) {
    // The outcome is the same as running it again (a plain word kept as
    // text), without instantiating and throwing in the engine every time.
    // Nothing ran in the global, so this is no use of it: user ids and names
    // in a task's lists would otherwise use it up several times faster.
    ++stats_.undefined_recalled;
    undefined_name_ = std::string(Trimmed(text));
    ScriptResult r{json::Value(), compiled.undefined_error};
    if (need_gc_) {
      shared_ = nullptr;
      renew_shared_ = true;
    }
    return r;
  }
  ++shared_uses_;
  JSAutoRealm ar(cx_, shared_);
  JS::RootedValue rv(cx_);
  library_load_failed_ = false;
  RefPtr<JS::Stencil> program = compiled.stencil;
  bool ran = Run(program, &rv);
  // An evaluation cut short (time or memory limit, out of memory, too much
  // recursion, a stop that cannot be caught, a library that did not finish
  // loading) may have stopped a library half-way through a change of its
  // own state: the next one starts in a new global. An exception thrown by
  // the script itself leaves nothing half-done.
  bool cut = watchdog_->Fired() || memory_exceeded_ || library_load_failed_ ||
             (!ran && (!JS_IsExceptionPending(cx_) || JS_IsThrowingOutOfMemory(cx_) || PendingInternalError()));
  ScriptResult r = ran ? Convert(rv) : Failure();
  if (!ran && !cut && failure_ == ScriptOutcome::Failed && !undefined_name_.empty() &&
      undefined_name_ == Trimmed(text)) {
    compiled.undefined_in = stats_.shared_globals;
    compiled.undefined_error = r.error;
  }
  // A global used up (its libraries' own caches, such as moment's compiled
  // formats, stay bounded) is renewed as well.
  if (cut || need_gc_ || watchdog_->Fired() || shared_uses_ >= kSharedUses) {
    shared_ = nullptr;
    renew_shared_ = true;
  }
  return r;
}

bool MozEngine::MakeShared(bool preload) {
  JS::RootedObject global(cx_, NewGlobal());
  if (!global) return false;
  JSAutoRealm ar(cx_, global);
  if (!Boot(boot_, {{&LocateNative, "locate"}, {&ReadNative, "read"}, {&MozEngine::LoadLibrary, "load"}})) {
    return false;
  }
  JS::RootedValue ignored(cx_);
  if (preload && !Run(preload_, &ignored)) return false;
  shared_ = global;
  shared_uses_ = 0;
  ++stats_.shared_globals;
  return true;
}

ScriptResult MozEngine::EvaluateNaive(std::string_view text) {
  if (std::string problem = BigIntProblem(text); !problem.empty()) {
    refused_ = true;
    return {json::Value(), problem};
  }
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
  JS::RootedScript script(cx_, JS::Compile(cx_, opts, source));
  if (!script) return Failure();
  path_ = ScriptPath::Naive;
  JS::RootedValue rv(cx_);
  if (!JS_ExecuteScript(cx_, script, &rv)) return Failure();
  return Convert(rv);
}

}  // namespace service::flow
