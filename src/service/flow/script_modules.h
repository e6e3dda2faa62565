// The natives behind a global's `require`: a CommonJS-style loader for script
// files below the working directory. The JavaScript half (module cache,
// wrapping a file in a function) is part of the engine's global set-up.
#pragma once

#include <string>

#include <jsapi.h>

namespace service::flow {

// Resolves a module name against the requiring module's directory (relative
// to the working directory). Empty when the module is not a file below the
// working directory (absolute names, names that climb out, links that lead
// out), when it is not a ".js" or ".json" file, and always when the working
// directory is "/"; tries the name, then ".js", ".json" and "/index.js".
std::string LocateModule(const std::string& dir, const std::string& name);

// A function expression, called as (global, locate, read[, load]) on every
// new global: defines `require` on locate and read (and, given `load`, the
// accessors that load moment and Lodash on first read).
extern const char kBootSource[];

// locate(dir, name) -> module id; throws "Cannot find module '<name>'".
bool LocateNative(JSContext* cx, unsigned argc, JS::Value* vp);
// read(id) -> the module's source text (at most 8 MB).
bool ReadNative(JSContext* cx, unsigned argc, JS::Value* vp);

// The UTF-8 text of a string ("" when the engine fails).
std::string ToUtf8(JSContext* cx, JSString* str);

}  // namespace service::flow
