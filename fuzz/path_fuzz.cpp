// Path lookups over JSON text and the placeholder scanner, with their stated
// properties checked. Input: the first line is a path, the rest the document;
// the whole input is also scanned for placeholders.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/flow/path.h"
#include "service/flow/placeholder.h"
#include "service/json/json.h"

// A broken property: trap at once (SpiderMonkey's library exports its own
// abort(), which would report the stop as a null write inside that library).
[[noreturn]] inline void Fail() { __builtin_trap(); }

namespace {

namespace flow = service::flow;

void CheckPlaceholders(std::string_view text) {
  const char* previous_end = text.data();
  for (std::string_view m : flow::FindPlaceholders(text)) {
    // A view into the text, after the previous match, of the form "${" x+ "}"
    // with no line break inside.
    if (m.data() < previous_end || m.data() + m.size() > text.data() + text.size()) Fail();
    if (m.size() < 4 || m.substr(0, 2) != "${" || m.back() != '}') Fail();
    if (m.find('\n') != std::string_view::npos) Fail();
    // As few characters as possible: no "}" before the last but the first body character.
    if (m.substr(3, m.size() - 4).find('}') != std::string_view::npos) Fail();
    previous_end = m.data() + m.size();
    std::string trimmed = flow::TrimSymbol(m);
    if (trimmed.size() > m.size()) Fail();
    if (flow::ReplaceAll(text, m, m) != text) Fail();
  }
}

void CheckResult(const flow::PathResult& r) {
  if (!r.Exists()) {
    if (!r.Raw().empty() || !r.Text().empty()) Fail();
    return;
  }
  if (r.Raw().empty()) Fail();
  // The raw text makes the same result again.
  flow::PathResult again = flow::PathResult::FromRaw(r.Raw());
  if (again.kind() != r.kind() || again.Text() != r.Text()) Fail();
  if (r.kind() == flow::PathResult::Kind::String && r.Text() != r.Str()) Fail();
  if (r.kind() == flow::PathResult::Kind::Number && std::isfinite(r.Num())) {
    // The plain decimal form reads back as the same number.
    std::string text = flow::PlainDecimal(r.Num());
    if (text.find_first_of("eE") != std::string::npos) Fail();
    if (std::strtod(text.c_str(), nullptr) != r.Num()) Fail();
  }
  (void)r.Typed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPlaceholders(input);
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view path = input.substr(0, nl);
  std::string_view doc = input.substr(nl + 1);
  flow::PathResult full = flow::GetPath(doc, path);
  CheckResult(full);
  // In a well-formed document (the variables are always re-encoded JSON) a
  // path that leads somewhere passes through containers: looking the rest of
  // the path up in a prefix's value finds the same text. The lookup is
  // lenient, so a malformed document may hold a value without its container.
  service::json::Value decoded;
  const bool well_formed = !service::json::Unmarshal(doc, decoded);
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    std::string_view head = path.substr(0, dot), tail = path.substr(dot + 1);
    flow::PathResult prefix = flow::GetPath(doc, head);
    CheckResult(prefix);
    if (!well_formed || !full.Exists() || head.empty() || tail.empty()) continue;
    if (prefix.kind() != flow::PathResult::Kind::JSON) Fail();
    if (flow::GetPath(prefix.Raw(), tail).Raw() != full.Raw()) Fail();
  }
  return 0;
}
