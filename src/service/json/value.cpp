/*
 * Implements 12-byte identifiers, the insertion-ordered member list of an object, and value
 * equality. Members sit in a plain vector, so each lookup is a linear scan; Set and operator[]
 * call Find before appending, which keeps keys unique. References and pointers returned by Find,
 * Set and operator[] point into that vector, so adding or removing a member can leave them
 * dangling.
 */
#include "service/json/value.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

namespace service::json {

std::string ObjectId::Hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// Accepts both letter cases, while Hex writes lower case, so a round trip normalises the text.
// `out` is assigned only after all 24 digits have passed; a failure leaves it untouched.
bool ObjectId::FromHex(std::string_view hex, ObjectId& out) {
  if (hex.size() != 24) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "a7" gives 10 << 4 | 7 = 0xa7.
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = id;
  return true;
}

ObjectId ObjectId::Generate() {
  // 4 bytes seconds, 5 bytes per-process random, 3 bytes counter.
  static const std::array<uint8_t, 5> process_random = [] {
    std::random_device rd;
    std::array<uint8_t, 5> r{};
    for (auto& b : r) b = static_cast<uint8_t>(rd());
    return r;
  }();
  // Starts at a random value; initialisation of both statics runs once, on the first call, even
  // when threads race.
  static std::atomic<uint32_t> counter{[] {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
  }()};
  ObjectId id;
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Most significant byte first, so comparing identifiers byte by byte orders them by second.
  id.bytes[0] = static_cast<uint8_t>(secs >> 24);
  id.bytes[1] = static_cast<uint8_t>(secs >> 16);
  id.bytes[2] = static_cast<uint8_t>(secs >> 8);
  id.bytes[3] = static_cast<uint8_t>(secs);
  for (size_t i = 0; i < 5; ++i) id.bytes[4 + i] = process_random[i];
  // The atomic step gives concurrent callers different values. Only the low 24 bits are stored, so
  // this part repeats after 16,777,216 calls.
  uint32_t c = counter.fetch_add(1);
  id.bytes[9] = static_cast<uint8_t>(c >> 16);
  id.bytes[10] = static_cast<uint8_t>(c >> 8);
  id.bytes[11] = static_cast<uint8_t>(c);
  return id;
}

// A key listed twice keeps its first position and takes the last value.
Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) Set(m.first, m.second);
}

const Value* Object::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value& Object::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

Value& Object::operator[](std::string_view key) {
  if (Value* existing = Find(key)) return *existing;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

bool Object::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

void Object::Rename(std::string_view from, std::string to) {
  if (from == to) return;
  auto src = members_.end();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == from) {
      src = it;
      break;
    }
  }
  // Without `from` nothing changes, and an existing `to` stays as well.
  if (src == members_.end()) return;
  // The value and position are saved first, because erasing invalidates `src`.
  Value v = std::move(src->second);
  size_t pos = static_cast<size_t>(src - members_.begin());
  members_.erase(src);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == to) {
      members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
      // Removing a member in front shifts the target slot left. Renaming c to a in {a, b, c}: pos
      // is 2, dropping the old a makes it 1, and the result is {b, a}.
      if (i < pos) --pos;
      break;
    }
  }
  members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(pos), Member(std::move(to), std::move(v)));
}

// With equal sizes and unique keys, finding each member in `other` is enough; no reverse pass is
// needed. The record flag does not take part.
bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (const auto& m : members_) {
    const Value* o = other.Find(m.first);
    if (!o || !(*o == m.second)) return false;
  }
  return true;
}

const char* Value::KindName() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int:
    case Type::Double: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
    case Type::ObjectId: return "objectId";
    case Type::DateTime: return "date";
    case Type::Binary: return "binary";
  }
  return "unknown";
}

bool Value::operator==(const Value& other) const {
  // Numbers compare by value whether stored as Int or Double.
  if (IsNumber() && other.IsNumber()) {
    // Two Ints are compared as integers because above 2^53 neighbouring values can round to the
    // same double.
    if (IsInt() && other.IsInt()) return AsInt() == other.AsInt();
    return AsDouble() == other.AsDouble();
  }
  // Values of different kinds are unequal, since the variant compares its index first. Arrays and
  // objects come back to this operator for their elements, so the number rule holds at depth too.
  return v_ == other.v_;
}

}  // namespace service::json
