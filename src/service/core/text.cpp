/*
 * Compares, replaces and quotes text byte by byte, without changing its input. Quoting checks each
 * non-ASCII sequence with a strict UTF-8 decoder, which decides whether the bytes are copied whole
 * or escaped. ASCII bytes go through a table of named escapes first.
 */
#include "service/core/text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace service::text {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
size_t Utf8SeqLen(std::string_view s) {
  // Needs a non-empty `s`; the quoting loop ensures that.
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    auto cc = static_cast<unsigned char>(s[i]);
    if ((cc >> 6) != 0x2) return 0;
    // Each continuation byte adds six bits: e4 b8 ad goes 0x4, 0x138, 0x4e2d.
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (c0 80 decodes to 0, below 0x80), surrogates and values past the
  // Unicode range.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at pos without moving it, and the loop would never end.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Continues after the match in `s`, so "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

void AppendGoQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    char b[12];
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(s);
      if (n == 0) {
        // Only one byte is consumed, so decoding resumes at the next: e4 41 becomes \xe4A.
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
        s.remove_prefix(1);
      } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[1]) < 0xa0) {
        std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned char>(s[1]));  // C1 control
        out += b;
        s.remove_prefix(2);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

std::string GoQuoted(std::string_view s) {
  std::string out;
  AppendGoQuoted(out, s);
  return out;
}

}  // namespace service::text
