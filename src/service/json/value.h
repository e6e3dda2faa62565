// Value: the one open value model of the service. It holds JSON values
// (null, booleans, 64-bit integers, doubles, texts, arrays, objects) and the
// extra BSON leaf types that stored documents carry (ObjectID, date, binary).
//
// Objects keep the order in which members were inserted (a multi-key sort or
// a pipeline stage depends on it). When written as JSON, an object is written
// with its keys in ascending byte order, like a map, unless it is marked as a
// record, whose members are written in declaration (insertion) order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace service::json {

class Value;
using Array = std::vector<Value>;

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // false when `hex` is not 24 hexadecimal digits.
  static bool FromHex(std::string_view hex, ObjectId& out);
  // A new, process-unique identifier (time, random, counter).
  static ObjectId Generate();
  bool operator==(const ObjectId&) const = default;
};

// A point in time: milliseconds since 1970-01-01T00:00:00Z.
struct DateTime {
  int64_t millis = 0;
  bool operator==(const DateTime&) const = default;
};

struct Binary {
  uint8_t subtype = 0;
  std::string data;
  bool operator==(const Binary&) const = default;
};

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Lookup: nullptr when the key is absent.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Sets the member, keeping its position when it exists, appending otherwise.
  Value& Set(std::string key, Value v);
  // The member, inserted as null when absent.
  Value& operator[](std::string_view key);
  // Removes the member; true when it existed.
  bool Erase(std::string_view key);
  // Renames `from` to `to` in place (replacing an existing `to`, which is removed).
  void Rename(std::string_view from, std::string to);

  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::vector<Member>& Members();
  const std::vector<Member>& Members() const;

  // A record writes its members in insertion order; a plain object sorts them.
  bool IsRecord() const { return record_; }
  void SetRecord(bool record) { record_ = record; }

  bool operator==(const Object& other) const;  // same members, order ignored

 private:
  std::vector<Member> members_;
  bool record_ = false;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, Double, String, Array, Object, ObjectId, DateTime, Binary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(ObjectId o) : v_(o) {}
  Value(DateTime d) : v_(d) {}
  Value(Binary b) : v_(std::move(b)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }
  bool IsBool() const { return type() == Type::Bool; }
  bool IsInt() const { return type() == Type::Int; }
  bool IsDouble() const { return type() == Type::Double; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsString() const { return type() == Type::String; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsObject() const { return type() == Type::Object; }
  bool IsObjectId() const { return type() == Type::ObjectId; }
  bool IsDateTime() const { return type() == Type::DateTime; }
  bool IsBinary() const { return type() == Type::Binary; }

  // Accessors; calling one for another type is a programming error (throws
  // std::bad_variant_access). Check the type first.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  // Any number as a double.
  double AsDouble() const { return IsInt() ? static_cast<double>(AsInt()) : std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }
  const ObjectId& AsObjectId() const { return std::get<ObjectId>(v_); }
  DateTime AsDateTime() const { return std::get<DateTime>(v_); }
  const Binary& AsBinary() const { return std::get<Binary>(v_); }

  // Object member lookup on any value: nullptr unless this is an object holding `key`.
  const Value* Find(std::string_view key) const { return IsObject() ? AsObject().Find(key) : nullptr; }
  Value* Find(std::string_view key) { return IsObject() ? AsObject().Find(key) : nullptr; }

  // Name of the JSON kind as used in messages: "null", "bool", "number", "string", "array", "object".
  const char* KindName() const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object, ObjectId, DateTime, Binary> v_;
};

// Defined here, where Value is complete.
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Object::Member>& Object::Members() { return members_; }
inline const std::vector<Object::Member>& Object::Members() const { return members_; }

}  // namespace service::json
