/*
 * Turns Value trees into JSON text and back, and holds the number, string and comma-list helpers
 * that go with it. Marshal, MarshalIndent and AppendJSON run one recursive Encoder, which appends
 * to a string and takes its string and number forms from AppendQuoted and FormatDouble. Unmarshal
 * runs a recursive-descent Parser that moves a single position through the text, so an error can
 * name the byte it stopped at. Reading and writing share one nesting limit and one UTF-8 check.
 * Invalid UTF-8 is replaced by U+FFFD in both directions instead of failing.
 */
#include "service/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace service::json {
namespace {

// Bounds the recursion of both Encoder and Parser, so deep nesting ends in an error and not in an
// exhausted stack. The outermost value has depth 0; a value at depth 512 still passes, one at 513
// is refused.
constexpr int kMaxDepth = 512;
const char kHex[] = "0123456789abcdef";

// The bytes a JSON text literal holds as they are without a further look:
// printable ASCII but '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Bytes from 0x80 up stay false, which sends them through the UTF-8 check in AppendQuoted.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Needs i < s.size(). ASCII gives 1, so callers can step through mixed text with the result
  // alone; on 0 they must move on by themselves.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end of the text is not read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3F);
  }
  // Refuses overlong forms and values past U+10FFFF. C0 AF, for example, decodes to 0x2F, which
  // fits in one byte, so the two-byte form is invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogates are halves of a UTF-16 pair, not characters: ED A0 80 decodes to 0xD800 and is
  // refused.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Writes cp in the shortest UTF-8 form, e.g. 0x20AC as E2 82 AC. It checks nothing itself: the
// caller must have replaced lone surrogates and must stay at or below 0x10FFFF, as ParseString
// does.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Standard alphabet with "=" padding: "Man" gives "TWFu", "M" gives "TQ==", empty input gives an
// empty string.
std::string Base64(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits where char is signed.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// RFC 3339 in UTC with milliseconds, the written form of a stored date.
std::string FormatDateTime(int64_t millis) {
  int64_t secs = millis / 1000;
  int64_t ms = millis % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. It is
  // borrowed from the seconds: -1 ms becomes second -1 plus 999 ms, written
  // 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds get no fraction at all. Otherwise trailing zeros are cut, so 120 ms is written
  // ".12"; as ms is not zero here, the cutting stops at a digit before it can reach the point.
  if (ms) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
    while (out.back() == '0') out.pop_back();
  }
  return out + "Z";
}

// Recursive writer for one Value tree. It keeps a reference to the output and views of prefix and
// indent, so all three must outlive it.
class Encoder {
 public:
  // Writes at the end of `out`.
  Encoder(std::string& out, std::string_view prefix, std::string_view indent, bool pretty)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(pretty) {}

  // Appends v, with `depth` serving both the nesting limit and the indentation. On an error the
  // text written so far stays in the output, so the caller has to discard it. ObjectId, DateTime
  // and Binary all become plain JSON strings, which means that reading the text back gives String
  // values.
  errors::Error Encode(const Value& v, int depth) {
    if (depth > kMaxDepth) return errors::Plain("json: unsupported value: nesting too deep");
    switch (v.type()) {
      case Value::Type::Null: out_ += "null"; return {};
      case Value::Type::Bool: out_ += v.AsBool() ? "true" : "false"; return {};
      case Value::Type::Int: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
        out_.append(buf, r.ptr);
        return {};
      }
      case Value::Type::Double:
        // FormatDouble refuses only NaN and the infinities, for which JSON has no form; the branch
        // names which of them it was.
        if (!FormatDouble(v.AsDouble(), out_)) {
          double d = v.AsDouble();
          return errors::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        }
        return {};
      case Value::Type::String: AppendQuoted(out_, v.AsString()); return {};
      case Value::Type::ObjectId: AppendQuoted(out_, v.AsObjectId().Hex()); return {};
      case Value::Type::DateTime: AppendQuoted(out_, FormatDateTime(v.AsDateTime().millis)); return {};
      case Value::Type::Binary: AppendQuoted(out_, Base64(v.AsBinary().data)); return {};
      case Value::Type::Array: {
        const Array& a = v.AsArray();
        out_ += '[';
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) out_ += ',';
          NewLine(depth + 1);
          if (auto err = Encode(a[i], depth + 1)) return err;
        }
        // Skipped for an empty array, so that it stays "[]" in pretty output too.
        if (!a.empty()) NewLine(depth);
        out_ += ']';
        return {};
      }
      case Value::Type::Object: {
        const Object& o = v.AsObject();
        const auto& all = o.Members();
        const size_t n = all.size();
        // The members in writing order: a record's as they are; a plain
        // object's sorted by key (stable), small ones on the stack.
        constexpr size_t kSmall = 16;
        const Object::Member* small[kSmall];
        std::vector<const Object::Member*> large;
        // Stays null when the members can be written as they stand: a record, or an object with at
        // most one member. The pointers refer into o itself, so nothing is copied.
        const Object::Member** order = nullptr;
        if (!o.IsRecord() && n > 1) {
          if (n <= kSmall) {
            order = small;
            for (size_t i = 0; i < n; ++i) {
              // Insertion sort: larger keys move up one place until the new one fits. The strict
              // "<" keeps equal keys in their order, the same result as the stable_sort used for
              // larger objects.
              size_t j = i;
              for (; j > 0 && all[i].first < order[j - 1]->first; --j) order[j] = order[j - 1];
              order[j] = &all[i];
            }
          } else {
            large.reserve(n);
            for (const auto& m : all) large.push_back(&m);
            std::stable_sort(large.begin(), large.end(),
                             [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
            order = large.data();
          }
        }
        out_ += '{';
        for (size_t i = 0; i < n; ++i) {
          const Object::Member& m = order ? *order[i] : all[i];
          if (i) out_ += ',';
          NewLine(depth + 1);
          AppendQuoted(out_, m.first);
          out_ += pretty_ ? ": " : ":";
          if (auto err = Encode(m.second, depth + 1)) return err;
        }
        if (n) NewLine(depth);
        out_ += '}';
        return {};
      }
    }
    return {};
  }

 private:
  // Starts a line with the prefix and `depth` indents. It does nothing in compact mode, so Encode
  // can call it without asking. The very first line gets no prefix, because only the inside and
  // the end of containers call this.
  void NewLine(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view prefix_, indent_;
  bool pretty_;
};

// For a well-formed literal that does not fit a double: true when it is too
// small rather than too large, i.e. the power of ten of its first non-zero
// digit (position against the decimal point, plus the exponent) is negative.
bool Underflows(std::string_view lit) {
  // Traced: "1e-400" has lead 0 and exponent -400, so it underflows; "0.001e2" has its first digit
  // at -3, and -3 + 2 is negative too; "1e400" gives 400 and is too large.
  if (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
  const size_t dot = lit.find('.');
  const size_t exp_at = lit.find_first_of("eE");
  // npos is the largest size_t, so min picks whichever of the two marks exists, and npos (the
  // whole literal) when neither does.
  const size_t int_end = std::min(dot, exp_at);
  std::string_view whole = lit.substr(0, int_end);
  int64_t lead;
  if (size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<int64_t>(whole.size() - nz) - 1;
  } else {
    std::string_view frac;
    if (dot != std::string_view::npos) frac = lit.substr(dot + 1, exp_at - dot - 1);  // npos: to the end
    size_t first = frac.find_first_not_of('0');
    if (first == std::string_view::npos) return true;  // all zeros (never out of range)
    lead = -static_cast<int64_t>(first) - 1;
  }
  int64_t exp = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view digits = lit.substr(exp_at + 1);
    const bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Saturates: beyond a billion the answer no longer depends on the digits.
    for (char c : digits) exp = std::min<int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (minus) exp = -exp;
  }
  return lead + exp < 0;
}

// from_chars for doubles (nearest double, ties to even), except that a number
// too small for a double reads as zero with its sign instead of failing: an
// out-of-range result then always means too large.
std::from_chars_result FromCharsDouble(const char* b, const char* e, double& out) {
  // On an out-of-range result from_chars leaves `out` as it was, which is why the zero has to be
  // stored by hand. r.ptr then marks the end of the number, so Underflows sees the literal and
  // nothing after it.
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc::result_out_of_range && Underflows(std::string_view(b, r.ptr - b))) {
    out = *b == '-' ? -0.0 : 0.0;
    r.ec = std::errc();
  }
  return r;
}

// Recursive-descent reader over a borrowed text, which must outlive it. The methods share pos_:
// each one starts at the first byte of its construct and, on success, leaves pos_ just behind it;
// on most syntax errors pos_ rests on the offending byte for Unexpected.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  errors::Error Parse(Value& out) {
    SkipSpace();
    if (auto err = ParseValue(out, 0)) return err;
    SkipSpace();
    // Exactly one value is allowed. This also catches leading zeros: "012" reads as the number 0,
    // and the "1" is then reported here.
    if (pos_ != s_.size()) return Unexpected("after top-level value");
    return {};
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Builds the error for the byte at pos_, so pos_ must be set before the call. At the end of the
  // text the context is dropped for the end-of-input message. Control and non-ASCII bytes are
  // shown in hex, so the message stays plain ASCII even when the text is not.
  errors::Error Unexpected(const char* context) {
    if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
    char c = s_[pos_];
    std::string shown;
    if (c == '\'') shown = "'\\''";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      shown = fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    else shown = fmt::format("'{}'", c);
    return errors::Errorf("invalid character {} {}", shown, context);
  }

  // Picks the reader by the first byte. Leading blanks are not skipped here; the callers do that
  // first.
  errors::Error ParseValue(Value& out, int depth) {
    if (depth > kMaxDepth) return errors::Plain("json: exceeded max depth");
    if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(out, depth);
      case '[': return ParseArray(out, depth);
      case '"': {
        std::string str;
        if (auto err = ParseString(str)) return err;
        out = Value(std::move(str));
        return {};
      }
      case 't': return Literal("true", Value(true), out);
      case 'f': return Literal("false", Value(false), out);
      case 'n': return Literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Unexpected("looking for beginning of value");
    }
  }

  errors::Error Literal(std::string_view word, Value v, Value& out) {
    // Goes byte by byte so that the error names the first wrong one: "trux" reports 'x' while
    // expecting 'e'.
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (s_[pos_] != word[i]) return Unexpected(fmt::format("in literal {} (expecting '{}')", word, word[i]).c_str());
    }
    out = std::move(v);
    return {};
  }

  // Checks the JSON grammar by hand first, since from_chars also takes forms that JSON forbids,
  // such as "1." or "01". Only the range found valid is then converted. A literal without fraction
  // or exponent becomes an Int if it fits, anything else a Double.
  errors::Error ParseNumber(Value& out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
    // A leading zero stands alone: digits after it are not consumed and fail in the caller.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return Unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) return Unexpected("after decimal point in numeric literal");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (!std::isdigit(static_cast<unsigned char>(s_[pos_]))) return Unexpected("in exponent of numeric literal");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    const bool negative = *b == '-';
    // An integer outside int64_t falls through to the double below: 9223372036854775807 stays an
    // Int, 9223372036854775808 becomes a Double and may lose digits.
    if (integral) {
      int64_t i = 0;
      auto r = std::from_chars(b, e, i);
      // "-0" is a float with its sign, not the integer 0.
      if (r.ec == std::errc() && r.ptr == e && !(i == 0 && negative)) {
        out = Value(i);
        return {};
      }
    }
    double d = 0;
    // Only numbers too large arrive here as out of range, e.g. 1e400; 1e-400 has already become
    // zero.
    if (FromCharsDouble(b, e, d).ec == std::errc::result_out_of_range) {
      return errors::Errorf("json: cannot unmarshal number {} into Go value of type float64", std::string_view(b, e - b));
    }
    out = Value(d);
    return {};
  }


  errors::Error ParseHex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return errors::Plain("unexpected end of JSON input");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= c - '0';
      else if (c >= 'a' && c <= 'f') cp |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') cp |= c - 'A' + 10;
      else return Unexpected("in \\u hexadecimal character escape");
      ++pos_;
    }
    return {};
  }

  // Decodes a string into `out`, starting on its opening quote and ending behind the closing one.
  // It appends, so callers pass an empty string.
  errors::Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control characters, line breaks included, are only valid in escaped form.
      if (c < 0x20) return Unexpected("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (auto err = ParseHex4(cp)) return err;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate must pair with a following low one.
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                // Remembers the start of the second escape in case it turns out not to be a low
                // surrogate.
                size_t save = pos_;
                pos_ += 2;
                uint32_t lo = 0;
                if (auto err = ParseHex4(lo)) return err;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                  // 0x1F600. The largest pair gives 0x10FFFF, so AppendUtf8 stays in range.
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            // Steps back onto the unknown escape letter, which Unexpected then shows.
            --pos_;
            return Unexpected("in string escape code");
        }
        continue;
      }
      size_t n = Utf8SequenceLength(s_, pos_);
      if (n == 0) {
        AppendUtf8(out, 0xFFFD);  // invalid UTF-8 becomes the replacement character
        // Only one byte is skipped, so each bad byte gives its own replacement character and
        // reading resumes at the next possible start.
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // The elements gather in a local array and `out` is set only at the closing bracket. After a
  // comma the loop demands another value, so "[1,]" fails at the bracket.
  errors::Error ParseArray(Value& out, int depth) {
    ++pos_;
    Array a;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(a));
      return {};
    }
    while (true) {
      SkipSpace();
      Value item;
      if (auto err = ParseValue(item, depth + 1)) return err;
      a.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(a));
        return {};
      }
      return Unexpected("after array element");
    }
  }

  // Same scheme as ParseArray, with a quoted key and a colon before each value. "{}" is handled up
  // front, since the loop insists on a key; that is also what refuses a comma before the closing
  // brace.
  errors::Error ParseObject(Value& out, int depth) {
    ++pos_;
    Object o;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(o));
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      std::string key;
      if (auto err = ParseString(key)) return err;
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      SkipSpace();
      Value item;
      if (auto err = ParseValue(item, depth + 1)) return err;
      o.Set(std::move(key), std::move(item));  // a repeated key: the last value wins
      SkipSpace();
      if (pos_ >= s_.size()) return errors::Plain("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = Value(std::move(o));
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Uses the same check as the reader and writer, so text that passes here goes through them without
// replacement characters. Empty text is valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Bytes that need no escape are copied in runs: [plain, i) is the current one.
  size_t plain = 0;
  size_t i = 0;
  auto copy_run = [&] { out.append(s.data() + plain, i - plain); };
  const size_t size = s.size();
  while (i < size) {
    while (i < size && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    // The last run is still open here; the copy_run after the loop writes it.
    if (i == size) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      copy_run();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // '<', '>', '&' and the other control characters
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      plain = ++i;
      continue;
    }
    // Three bytes led by E1..EC (most of the BMP, CJK among it) are valid
    // whatever their continuation bytes; other leads take the full check.
    size_t n;
    // These leads cover U+1000 to U+CFFF, so the result can be neither overlong nor a surrogate.
    // E0 (overlong forms) and ED (surrogates) need the full check.
    if (c >= 0xE1 && c <= 0xEC && i + 2 < size && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      n = 3;
    } else {
      n = Utf8SequenceLength(s, i);
    }
    if (n == 0) {
      copy_run();
      out += "\\ufffd";  // invalid UTF-8
      plain = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped so the text is safe inside scripts.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      copy_run();
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      plain = i;
      continue;
    }
    // A valid sequence just lengthens the current run; nothing is copied yet.
    i += n;
  }
  copy_run();
  out += '"';
}

// Appends the shortest digits that read back as the same double; returns false and leaves `out`
// alone for NaN and infinities. Whole numbers get no point: 1.0 is written "1", which the parser
// reads back as an Int. Negative zero is written "-0", which it reads as a Double.
bool FormatDouble(double d, std::string& out) {
  if (std::isnan(d) || std::isinf(d)) return false;
  char buf[64];
  double abs = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large values use an exponent, the rest plain digits; this also bounds the
  // length of the fixed form so that it fits buf. Zero is excluded and comes out as "0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // The length test limits this to two-digit exponents; 1e-10 and 1e+21 have no leading zero and
    // stay as they are.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    out += s;
    return true;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return true;
}

// Compact text. On an error the partly written output is dropped and the result carries an empty
// string.
errors::Result<std::string> Marshal(const Value& v) {
  std::string out;
  Encoder enc(out, "", "", false);
  if (auto err = enc.Encode(v, 0)) return {{}, err};
  return {std::move(out), {}};
}

// For places that need some text whatever happens: a value that cannot be encoded, such as one
// holding NaN, gives its kind name in angle brackets, which is not JSON.
std::string Compact(const Value& v) {
  auto text = Marshal(v);
  return text.err ? std::string("<") + v.KindName() + ">" : text.value;
}

errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Encoder enc(out, prefix, indent, true);
  if (auto err = enc.Encode(v, 0)) return {{}, err};
  return {std::move(out), {}};
}

// Writes into text the caller is already building. `depth` is the level v sits at there, so its
// inner lines carry on the outer indentation and the nesting limit counts the outer levels too.
// After an error `out` may end in a partial value.
errors::Error AppendJSON(std::string& out, const Value& v, int depth, bool pretty, std::string_view prefix,
                         std::string_view indent) {
  Encoder enc(out, prefix, indent, pretty);
  return enc.Encode(v, depth);
}

errors::Error Unmarshal(std::string_view text, Value& out) {
  // Parsed into a local first, so `out` keeps its old value when the text is refused.
  Value v;
  Parser p(text);
  if (auto err = p.Parse(v)) return err;
  out = std::move(v);
  return {};
}

namespace detail {

// An empty path leaves the field out of the message.
errors::Error TypeError(const Value& v, const std::string& path, const char* type_name) {
  if (path.empty()) return errors::Errorf("json: cannot unmarshal {} into value of type {}", v.KindName(), type_name);
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", v.KindName(), path, type_name);
}

// Reads a whole decimal integer. The plus sign is skipped by hand because from_chars does not take
// one. Empty text, trailing characters and values outside int64_t give false; for "12x" `out` has
// already been set to 12 by then, so it must not be used after a failure.
bool ParseIntText(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// The floating-point counterpart of ParseIntText, with the same demand that the whole text is
// used. Through FromCharsDouble "1e-400" succeeds as zero, while "1e400" fails.
bool ParseDoubleText(const std::string& s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto r = FromCharsDouble(b, e, out);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// Empty parts are kept and blanks are not trimmed: "a,,b" gives three parts, "a," gives "a" and an
// empty one. Only empty input gives an empty list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace detail
}  // namespace service::json
