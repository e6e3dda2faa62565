/*
 * Converts between json::Value trees and libbson documents, recursing once per nesting level in
 * both directions. Encoding runs from ToBson through AppendObject or AppendArrayElements to
 * AppendValue, which calls those two again for nested values; the first error ends the walk and is
 * passed up. Decoding runs from FromBson through DecodeDocument, DecodeArray and DecodeIter in the
 * same way. The mapping is not symmetric: BSON types without a JSON counterpart decode to strings,
 * objects or null and are written back as such.
 */
#include "service/mongodb/bson_codec.h"

#include <cstring>
#include <limits>
#include <string>

namespace service::mongodb {
namespace {

errors::Error KeyError(std::string_view key) {
  return errors::Errorf("bson: key {:?} holds a NUL byte", std::string(key));
}

// Turns libbson's success flag into an error without replacing one already set. The flag is
// returned so that a caller can tell whether a child document was really opened.
bool Append(bool ok, errors::Error& err, std::string_view key) {
  if (!ok && !err) err = errors::Errorf("bson: document too large appending {:?}", std::string(key));
  return ok;
}

// Declared ahead because it and the two container decoders call each other.
errors::Error DecodeIter(bson_iter_t* it, json::Value& out);

// Takes an iterator placed before the first element. out is assigned only after the whole document
// was decoded, so an error leaves it untouched. An empty document gives an empty object.
errors::Error DecodeDocument(bson_iter_t* child, json::Value& out) {
  json::Object obj;
  while (bson_iter_next(child)) {
    json::Value v;
    if (auto err = DecodeIter(child, v)) return err;
    // DecodeIter does not advance child, as nested containers get an iterator of their own, so the
    // key read here still belongs to v.
    uint32_t klen = bson_iter_key_len(child);
    // Appending straight to the members keeps the document's order, and a repeated key gives a
    // second entry.
    obj.Members().emplace_back(std::string(bson_iter_key(child), klen), std::move(v));
  }
  out = json::Value(std::move(obj));
  return {};
}

// The element keys are ignored: the position in the array comes from the order of the elements
// alone.
errors::Error DecodeArray(bson_iter_t* child, json::Value& out) {
  json::Array arr;
  while (bson_iter_next(child)) {
    json::Value v;
    if (auto err = DecodeIter(child, v)) return err;
    arr.push_back(std::move(v));
  }
  out = json::Value(std::move(arr));
  return {};
}

errors::Error DecodeIter(bson_iter_t* it, json::Value& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out = json::Value(bson_iter_double(it));
      return {};
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // The length comes from BSON, so a string holding NUL bytes is kept whole.
      out = json::Value(std::string(s, len));
      return {};
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return errors::Plain("bson: corrupt embedded document");
      return DecodeDocument(&child, out);
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return errors::Plain("bson: corrupt array");
      return DecodeArray(&child, out);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      json::Binary b;
      b.subtype = static_cast<uint8_t>(subtype);
      // Empty binary data leaves b.data empty; the subtype is kept either way.
      if (data && len) b.data.assign(reinterpret_cast<const char*>(data), len);
      out = json::Value(std::move(b));
      return {};
    }
    case BSON_TYPE_OID: {
      json::ObjectId oid;
      std::memcpy(oid.bytes.data(), bson_iter_oid(it)->bytes, oid.bytes.size());
      out = json::Value(oid);
      return {};
    }
    case BSON_TYPE_BOOL:
      out = json::Value(bson_iter_bool(it));
      return {};
    case BSON_TYPE_DATE_TIME:
      out = json::Value(json::DateTime{bson_iter_date_time(it)});
      return {};
    case BSON_TYPE_INT32:
      // Both integer widths become int64_t, so the stored width is lost here; AppendValue chooses
      // it anew from the value.
      out = json::Value(static_cast<int64_t>(bson_iter_int32(it)));
      return {};
    case BSON_TYPE_INT64:
      out = json::Value(static_cast<int64_t>(bson_iter_int64(it)));
      return {};
    // Kept as decimal text, because a double could not hold every decimal128 value exactly.
    // Written back, it is a UTF-8 string and no longer a decimal.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      out = json::Value(std::string(buf));
      return {};
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(it, &len);
      out = json::Value(std::string(s, len));
      return {};
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      out = json::Value(std::string(s, len));
      return {};
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      json::Object o;
      o.Set("pattern", json::Value(std::string(pattern ? pattern : "")));
      o.Set("options", json::Value(std::string(options ? options : "")));
      out = json::Value(std::move(o));
      return {};
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      json::Object o;
      o.Set("T", json::Value(static_cast<int64_t>(t)));
      o.Set("I", json::Value(static_cast<int64_t>(i)));
      out = json::Value(std::move(o));
      return {};
    }
    case BSON_TYPE_MINKEY:
      out = json::Value(json::Object{{"$minKey", json::Value(1)}});
      return {};
    case BSON_TYPE_MAXKEY:
      out = json::Value(json::Object{{"$maxKey", json::Value(1)}});
      return {};
    // BSON null arrives here too, along with every type that has no case above.
    default:
      out = json::Value();
      return {};
  }
}

}  // namespace

// Appends one element to out. On an error, elements appended earlier stay in out, so the caller
// should discard the document.
errors::Error AppendValue(bson_t* out, std::string_view key, const json::Value& v) {
  // BSON stores keys NUL-terminated. A key with a NUL inside would end early, and its remaining
  // bytes would be read as the value.
  if (key.find('\0') != std::string_view::npos) return KeyError(key);
  const char* k = key.data();
  // The length is passed explicitly because a string_view need not end in a NUL.
  const int klen = static_cast<int>(key.size());
  errors::Error err;
  switch (v.type()) {
    case json::Value::Type::Null:
      Append(bson_append_null(out, k, klen), err, key);
      break;
    case json::Value::Type::Bool:
      Append(bson_append_bool(out, k, klen, v.AsBool()), err, key);
      break;
    case json::Value::Type::Int: {
      int64_t i = v.AsInt();
      // Uses the smallest width that holds the value: 2147483647 is stored as int32, 2147483648 as
      // int64.
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        Append(bson_append_int32(out, k, klen, static_cast<int32_t>(i)), err, key);
      } else {
        Append(bson_append_int64(out, k, klen, i), err, key);
      }
      break;
    }
    case json::Value::Type::Double:
      Append(bson_append_double(out, k, klen, v.AsDouble()), err, key);
      break;
    case json::Value::Type::String: {
      const auto& s = v.AsString();
      Append(bson_append_utf8(out, k, klen, s.data(), static_cast<int>(s.size())), err, key);
      break;
    }
    case json::Value::Type::Array: {
      bson_t child;
      // If the child could not be opened there is nothing to fill or close, so the case ends with
      // the error Append has set.
      if (!Append(bson_append_array_begin(out, k, klen, &child), err, key)) break;
      errors::Error inner = AppendArrayElements(&child, v.AsArray());
      // The child writes into the parent's buffer, and the parent cannot be used again until the
      // child is closed. It is therefore closed even when an element failed, and only then is the
      // inner error returned, ahead of any error from closing.
      bool ok = bson_append_array_end(out, &child);
      if (inner) return inner;
      Append(ok, err, key);
      break;
    }
    case json::Value::Type::Object: {
      bson_t child;
      if (!Append(bson_append_document_begin(out, k, klen, &child), err, key)) break;
      errors::Error inner = AppendObject(&child, v.AsObject());
      // Closed before inner is checked, for the same reason as in the array case.
      bool ok = bson_append_document_end(out, &child);
      if (inner) return inner;
      Append(ok, err, key);
      break;
    }
    case json::Value::Type::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.AsObjectId().bytes.data(), sizeof(oid.bytes));
      Append(bson_append_oid(out, k, klen, &oid), err, key);
      break;
    }
    case json::Value::Type::DateTime:
      Append(bson_append_date_time(out, k, klen, v.AsDateTime().millis), err, key);
      break;
    case json::Value::Type::Binary: {
      const auto& b = v.AsBinary();
      Append(bson_append_binary(out, k, klen, static_cast<bson_subtype_t>(b.subtype),
                                reinterpret_cast<const uint8_t*>(b.data.data()), static_cast<uint32_t>(b.data.size())),
             err, key);
      break;
    }
  }
  return err;
}

errors::Error AppendObject(bson_t* out, const json::Object& obj) {
  for (const auto& [k, v] : obj) {
    if (auto err = AppendValue(out, k, v)) return err;
  }
  return {};
}

// BSON arrays are documents keyed by decimal position, "0", "1" and so on. The key may point into
// buf or at libbson's own constant strings, so it is used before the next round overwrites buf; 16
// bytes hold the ten digits of the largest uint32_t and the NUL.
errors::Error AppendArrayElements(bson_t* out, const json::Array& arr) {
  char buf[16];
  for (size_t i = 0; i < arr.size(); ++i) {
    const char* key = nullptr;
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
    if (auto err = AppendValue(out, std::string_view(key, len), arr[i])) return err;
  }
  return {};
}

// Appends to a document the caller has already initialised. A top-level array is written as its
// numbered elements, so FromBson gives back an object with the keys "0", "1" and so on. Scalars
// and null are refused, as BSON has no bare values at the top level.
errors::Error ToBson(const json::Value& v, bson_t* out) {
  if (v.IsObject()) return AppendObject(out, v.AsObject());
  if (v.IsArray()) return AppendArrayElements(out, v.AsArray());
  return errors::Errorf("bson: cannot encode a {} as a document", v.KindName());
}

// Gives an object on success; on an error out keeps its former value.
errors::Error FromBson(const bson_t* doc, json::Value& out) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return errors::Plain("bson: corrupt document");
  return DecodeDocument(&it, out);
}

}  // namespace service::mongodb
