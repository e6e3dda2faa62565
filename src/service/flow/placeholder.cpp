#include "service/flow/placeholder.h"

namespace service::flow {

std::vector<std::string_view> FindPlaceholders(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    size_t body = start + 2;
    if (body >= text.size()) break;
    if (text[body] == '\n') {
      pos = body;
      continue;
    }
    // The first "}" after at least one character, unless a line break comes first.
    size_t i = body + 1;
    while (i < text.size() && text[i] != '}' && text[i] != '\n') ++i;
    if (i < text.size() && text[i] == '}') {
      out.push_back(text.substr(start, i + 1 - start));
      pos = i + 1;
    } else {
      // No start before this line break (or the end) can find a "}" either.
      pos = i;
    }
  }
  return out;
}

std::string TrimSymbol(std::string_view s) {
  size_t b = s.find_first_not_of("${");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('}');
  return std::string(s.substr(b, e + 1 - b));
}

}  // namespace service::flow
