// GCC 12 reports JS::Rooted's registration on the context's root list as a
// dangling pointer; the root is unregistered by its destructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "service/flow/script_modules.h"

#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/String.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace service::flow {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMaxModuleBytes = 8u << 20;  // one module file

}  // namespace

// Set-up of every fresh global, called as (global, locate, read[, load]):
//  - a non-enumerable global `require` built on two natives that are reachable
//    only through the closure: locate(dir, name) -> module id (a path below the
//    working directory) and read(id) -> source text;
//  - with `load` (service mode): `moment` and `_` as accessors that run their
//    library on first read (the library then defines the plain global) and
//    that a template may overwrite.
const char kBootSource[] = R"JS(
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

std::string ToUtf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return {};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

std::string LocateModule(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return {};
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  fs::path root = fs::weakly_canonical(cwd, ec);
  if (ec) return {};
  // Started in "/" (systemd's default), the service has no directory of
  // modules: every file of the machine would be below it.
  if (root == root.root_path()) return {};
  bool relative = name.rfind("./", 0) == 0 || name.rfind("../", 0) == 0 || name == "." || name == "..";
  fs::path joined = (relative ? fs::path(dir) / name : fs::path(name)).lexically_normal();
  if (joined.empty() || joined.is_absolute() || *joined.begin() == "..") return {};
  std::string base = joined.generic_string();
  for (const std::string& candidate : {base, base + ".js", base + ".json", base + "/index.js"}) {
    // Only scripts and JSON are modules: any other file (a configuration,
    // /proc's) would be run as a script, and its error messages would show
    // pieces of it ("hunter2 is not defined").
    if (!candidate.ends_with(".js") && !candidate.ends_with(".json")) continue;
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

}  // namespace service::flow
