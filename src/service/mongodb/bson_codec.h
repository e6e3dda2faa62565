// Conversion between libbson documents and json::Value, type for type and
// in key order (a multi-key sort or a pipeline stage depends on the order).
//
// Decoding (BSON -> Value):
//   double -> Double; int32, int64 -> Int; string -> String; document ->
//   Object; array -> Array; binary -> Binary; ObjectId -> ObjectId;
//   bool -> Bool; UTC datetime -> DateTime; null, undefined -> Null;
//   decimal128 -> String (its decimal text); JavaScript code, symbol -> String;
//   regular expression -> {"pattern": ..., "options": ...};
//   timestamp -> {"T": seconds, "I": increment}; min/max key ->
//   {"$minKey": 1} / {"$maxKey": 1}; other types -> Null.
// Encoding (Value -> BSON):
//   Int -> int32 when it fits 32 bits, int64 otherwise (as the drivers encode
//   a native int; the server compares numbers by value, so queries match
//   either way); the other types map back one to one. Keys holding a NUL
//   byte cannot be represented and are an error.
#pragma once

#include <bson/bson.h>

#include "service/errors/error.h"
#include "service/json/value.h"

namespace service::mongodb {

// Appends the members of `obj` to `out` (an initialised bson_t).
errors::Error AppendObject(bson_t* out, const json::Object& obj);
// Appends an array's elements under the keys "0", "1", ... (the document form of an array).
errors::Error AppendArrayElements(bson_t* out, const json::Array& arr);
// Appends one member.
errors::Error AppendValue(bson_t* out, std::string_view key, const json::Value& v);

// `v` must be an object (or an array, encoded in document form).
errors::Error ToBson(const json::Value& v, bson_t* out);

// Decodes a whole document into an Object value.
errors::Error FromBson(const bson_t* doc, json::Value& out);

// An owned bson_t, destroyed with the object.
class BsonDoc {
 public:
  BsonDoc() { bson_init(&doc_); }
  ~BsonDoc() { bson_destroy(&doc_); }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }
  // Empties the document for reuse.
  void Reset() {
    bson_destroy(&doc_);
    bson_init(&doc_);
  }

 private:
  bson_t doc_;
};

}  // namespace service::mongodb
