// Loading the configuration: where the file is looked for, the formats it
// may be written in, the environment overlay and the decoding into Config.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "app/config/config.h"
#include "app/config/output.h"
#include "service/core/text.h"
#include "service/json/json.h"

namespace app::config {

namespace json = service::json;
namespace errors = service::errors;
using service::text::GoQuoted;

namespace {

// The reader's known extensions, in its search order.
const std::vector<std::string> kExtensions = {"json", "toml",  "yaml", "yml",    "properties", "props",
                                              "prop", "hcl",   "dotenv", "env", "ini"};

// Absolute, lexically cleaned form of a directory ("/tmp/x/" -> "/tmp/x").
std::string AbsClean(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  // The cleaning works on the text alone, so symbolic links are not resolved: "/a/./b//../c"
  // collects "a" and "b", drops "b" at "..", and ends as "/a/c".
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    // A ".." with nothing left to drop stays at the root, so "/../x" becomes "/x".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// stat follows symbolic links, so a link counts by its target and a dangling one is refused.
// Everything that exists and is not a directory passes, devices and pipes included.
bool IsRegularFileOrLink(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // The cast to unsigned char is required: tolower is undefined for negative char values, which a
  // localized message may contain.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// ---- YAML -> Value ------------------------------------------------------

bool ParseYamlInt(const std::string& s, int64_t& out) {
  // The sign is taken off first and the magnitude read as unsigned, so a second sign ("+-5") fails
  // in from_chars. `out` is written only on success.
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs at least one character after it: a bare "0x" stays in base 10 and fails at
  // the "x". A plain leading zero does not mean octal, so "010" is 10.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8, v.remove_prefix(2);
  if (v.empty()) return false;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  // Stopping before the end means the text is no number, so "12ab" is refused, as is a magnitude
  // beyond 64 bits.
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (neg) {
    // The negative range reaches one further than the positive: a magnitude of exactly 2^63 is
    // INT64_MIN. Negating in unsigned arithmetic avoids signed overflow: for 5, 0 - u wraps to
    // 2^64 - 5, which converts to -5.
    if (u > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    // A refusal here is not final: YamlScalar tries the float next, so 9223372036854775808 becomes
    // a double.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseYamlFloat(const std::string& s, double& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = HUGE_VAL;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -HUGE_VAL;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::nan("");
    return true;
  }
  // [-+]? ( . digits | digits [. digits*] ) ([eE][-+]?digits)?
  size_t i = 0, n = s.size();
  // The shape is checked by hand before converting because from_chars also accepts words such as
  // "inf" and "nan", which without their leading dot must stay text.
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // At least one digit is needed on either side of the dot: ".5" and "5." pass, "." and "-" do
  // not. It also guarantees that s[0] below exists.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != n) return false;
  // from_chars accepts a leading minus but no plus, so the plus is cut off.
  std::string t = s[0] == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A value outside the range of double, such as 1e999, fails here and is kept as text by
  // YamlScalar.
  return ec == std::errc() && p == t.data() + t.size();
}

// Plain (unquoted, untagged) scalars are resolved as null, boolean, integer
// or float where they read as one; everything else is text.
json::Value YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp gives quoted scalars the tag "!", so "true" or "12" in quotes leaves here as text
  // before the guesses below see it.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(s);
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  int64_t i = 0;
  // The integer goes before the float because the float pattern matches whole numbers too; the
  // other way round, 12 would become 12.0.
  if (ParseYamlInt(s, i)) return json::Value(i);
  double d = 0;
  if (ParseYamlFloat(s, d)) return json::Value(d);
  return json::Value(s);
}

// Limits of the YAML -> Value conversion. An alias may refer to the mapping
// or list it sits in ("a: &x [*x]"), and aliases of aliases multiply a small
// text into a huge tree: both end as a parse error instead of a stack
// overflow or an exhausted memory.
constexpr int kMaxYamlDepth = 512;
constexpr size_t kMaxYamlNodes = 100'000;

// `depth` belongs to one branch, while `nodes` is a single counter passed by reference through the
// whole walk. An aliased node is counted again each time it is reached, which is what bounds the
// expanded tree.
json::Value FromYaml(const YAML::Node& node, int depth, size_t& nodes) {
  if (depth > kMaxYamlDepth) throw std::runtime_error("yaml: nesting too deep (or an alias refers to itself)");
  if (++nodes > kMaxYamlNodes) throw std::runtime_error("yaml: too many values (aliases expanded)");
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      json::Array a;
      for (const auto& e : node) a.push_back(FromYaml(e, depth + 1, nodes));
      return json::Value(std::move(a));
    }
    case YAML::NodeType::Map: {
      json::Object o;
      for (const auto& kv : node) {
        // An entry whose key is a list, a mapping or null has no name to be stored under and is
        // left out with its value.
        if (!kv.first.IsScalar()) continue;
        o.Set(kv.first.Scalar(), FromYaml(kv.second, depth + 1, nodes));
      }
      return json::Value(std::move(o));
    }
    default:
      return json::Value();
  }
}

// ---- TOML -> Value ------------------------------------------------------

json::Value FromToml(const toml::node& node) {
  if (auto* t = node.as_table()) {
    json::Object o;
    for (const auto& [k, v] : *t) o.Set(std::string(k.str()), FromToml(v));
    return json::Value(std::move(o));
  }
  if (auto* a = node.as_array()) {
    json::Array arr;
    for (const auto& e : *a) arr.push_back(FromToml(e));
    return json::Value(std::move(arr));
  }
  if (auto* s = node.as_string()) return json::Value(s->get());
  if (auto* i = node.as_integer()) return json::Value(static_cast<int64_t>(i->get()));
  if (auto* f = node.as_floating_point()) return json::Value(f->get());
  if (auto* b = node.as_boolean()) return json::Value(b->get());
  // Dates and times have no counterpart among the Value types used here, so they become the text
  // that toml++ prints for them.
  std::ostringstream os;
  if (auto* d = node.as_date()) os << d->get();
  else if (auto* tm = node.as_time()) os << tm->get();
  else if (auto* dt = node.as_date_time()) os << dt->get();
  return json::Value(os.str());
}

// `out` is assigned only on success and then holds an object, which Load relies on when it calls
// AsObject on the result.
errors::Error Parse(const std::string& format, const std::string& text, json::Value& out) {
  if (format == "json") {
    json::Value v;
    if (auto err = json::Unmarshal(text, v)) return err;
    if (v.IsNull()) v = json::Value(json::Object());
    if (!v.IsObject()) return errors::Plain("the configuration is not an object");
    out = std::move(v);
    return {};
  }
  if (format == "yaml" || format == "yml") {
    try {
      YAML::Node root = YAML::Load(text);
      size_t nodes = 0;
      json::Value v = FromYaml(root, 0, nodes);
      // An empty YAML text loads as null and counts as a configuration without keys, not as an
      // error.
      if (v.IsNull()) v = json::Value(json::Object());
      if (!v.IsObject()) return errors::Plain("the configuration is not a mapping");
      out = std::move(v);
      return {};
    } catch (const std::exception& e) {
      // This catches yaml-cpp's own errors as well as the depth and count limits thrown by
      // FromYaml.
      return errors::Plain(e.what());
    }
  }
  if (format == "toml") {
    try {
      toml::table t = toml::parse(text);
      out = FromToml(t);
      return {};
    } catch (const toml::parse_error& e) {
      // parse_error derives from std::exception, so its handler has to come first, or the position
      // in the file would be lost.
      std::ostringstream os;
      os << e.description() << " (" << e.source().begin << ")";
      return errors::Plain(os.str());
    } catch (const std::exception& e) {
      return errors::Plain(e.what());
    }
  }
  // Load's list of extensions is wider than the formats handled here: "ini" or "env" passes its
  // check and ends at this line. Load recognizes this text by its beginning, so the two must
  // change together.
  return errors::Errorf("Unsupported Config Type {}", GoQuoted(format));
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every key the file holds (at any depth; lists are values) may be replaced
// by the environment variable named after its dotted upper-case path.
void OverlayEnvironment(json::Object& obj, const std::string& prefix) {
  for (auto& [key, value] : obj) {
    std::string path = prefix.empty() ? Upper(key) : prefix + "." + Upper(key);
    // A section is only descended into, so a variable named after the section itself has no
    // effect. For {"redis": {"port": 1}} the name looked up is "REDIS.PORT".
    if (value.IsObject()) {
      OverlayEnvironment(value.AsObject(), path);
      continue;
    }
    const char* env = std::getenv(path.c_str());
    // An empty variable counts as unset. The replacement is a string whatever stood there before,
    // even a number or a list; Load decodes with the weak option afterwards.
    if (env != nullptr && *env != '\0') value = json::Value(std::string(env));
  }
}

errors::Error ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errors::Errorf("open {}: {}", path, ErrnoText(errno));
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  // errno is saved next because fclose may overwrite it.
  bool failed = std::ferror(f) != 0;
  int e = errno;
  std::fclose(f);
  if (failed) return errors::Errorf("read {}: {}", path, ErrnoText(e));
  return {};
}

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// The members of `file` that `known` (a record written with every field) has
// no member for, matched as the decoding matches them: without regard to case.
void CollectNotRead(const json::Value& file, const json::Value& known, const std::string& prefix,
                    std::vector<std::string>& out) {
  // Both values must be objects; the recursion below checks this before it calls.
  for (const auto& [key, value] : file.AsObject()) {
    const json::Value* field = nullptr;
    for (const auto& [name, v] : known.AsObject()) {
      if (service::text::EqualFold(name, key)) {
        field = &v;
        break;
      }
    }
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // An unknown section is reported once by its own path, without its members. Paths keep the
    // file's spelling, and lists are not searched.
    if (field == nullptr) {
      out.push_back(path);
    } else if (value.IsObject() && field->IsObject()) {
      CollectNotRead(value, *field, path, out);
    }
  }
}

}  // namespace

errors::Error Load(const std::vector<std::string>& paths, Config& out, std::vector<std::string>* not_read) {
  auto fatal = [](const std::string& reason) { return errors::Plain("Fatal error config file:  " + reason); };

  // The reader starts with the environment-file format and base name "config".
  std::string format = "env";
  std::string name = "config";
  std::vector<std::string> dirs;
  // Every path with a slash adds its directory, while the last non-empty base name and extension
  // win. "/etc/app/" and "/opt/conf.toml" give the directories "/etc/app" and "/opt", the name
  // "conf" and the format "toml".
  for (const auto& path : paths) {
    auto slash = path.rfind('/');
    // The slash stays in `dir`, so "/x.yaml" yields "/" and not an empty string. A path without a
    // slash adds no directory to search.
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : file.substr(dot + 1);
    if (!base.empty()) name = base;
    if (!ext.empty()) format = ext;
    if (!dir.empty()) {
      std::string abs = AbsClean(dir);
      if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    }
  }

  std::string found;
  for (const auto& dir : dirs) {
    std::string stem = (dir == "/" ? dir : dir + "/") + name;
    // The first directory with a match wins, then the first extension in the list. The extension
    // found does not choose the parser: `format` stays as the paths set it.
    for (const auto& ext : kExtensions) {
      if (IsRegularFileOrLink(stem + "." + ext)) {
        found = stem + "." + ext;
        break;
      }
    }
    // The bare name without an extension is tried last in each directory.
    if (found.empty() && IsRegularFileOrLink(stem)) found = stem;
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) list += (i ? " " : "") + dirs[i];
    list += "]";
    return fatal(fmt::format("Config File {} Not Found in {}", GoQuoted(name), GoQuoted(list)));
  }
  // This comes after the search, so a missing file is reported before an unknown format. The
  // comparison is case-sensitive.
  if (std::find(kExtensions.begin(), kExtensions.end(), format) == kExtensions.end()) {
    return fatal(fmt::format("Unsupported Config Type {}", GoQuoted(format)));
  }

  std::string text;
  if (auto err = ReadFile(found, text)) return fatal(err.Text());
  // A UTF-8 byte order mark, which some editors write first, only marks the
  // encoding; left in place it would be part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  json::Value tree;
  if (auto err = Parse(format, text, tree)) {
    if (err.Text().rfind("Unsupported Config Type", 0) == 0) return fatal(err.Text());
    return fatal("While parsing config: " + err.Text());
  }
  OverlayEnvironment(tree.AsObject(), "");
  // A default Config turned into a Value supplies the known field names to compare with.
  if (not_read != nullptr) CollectNotRead(tree, json::ToValue(Config{}), "", *not_read);
  if (auto err = json::FromValue(tree, out, json::DecodeOptions{.weak = true})) {
    return errors::Plain("unable to decode into struct:  " + err.Text());
  }
  return {};
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // Only the first call loads; later calls return without looking at their paths, and concurrent
  // ones wait until it has finished.
  std::call_once(once, [&] {
    if (auto err = Load(paths, C)) {
      WriteAll(2, DatePrefix() + err.Text() + "\n");
      std::exit(1);
    }
  });
}

}  // namespace app::config
