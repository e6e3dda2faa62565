// BSON <-> Value conversion: types and key order survive (no server needed).
#include "service/mongodb/bson_codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using service::json::Array;
using service::json::Object;
using service::json::Value;
namespace mongodb = service::mongodb;

bson_type_t TypeOf(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  EXPECT_TRUE(bson_iter_init(&it, doc));
  if (!bson_iter_find_descendant(&it, dotted, &found)) return BSON_TYPE_EOD;
  return bson_iter_type(&found);
}

TEST(BsonCodec, EveryTypeRoundTrips) {
  service::json::ObjectId oid;
  ASSERT_TRUE(service::json::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4", oid));
  Object o;
  o.Set("null", Value());
  o.Set("t", true);
  o.Set("small", 7);
  o.Set("neg", -2147483648LL);
  o.Set("big", 1LL << 40);
  o.Set("max", std::numeric_limits<int64_t>::max());
  o.Set("dbl", 2.5);
  o.Set("whole_double", 3.0);
  o.Set("text", std::string("a\0b", 3));
  o.Set("oid", oid);
  o.Set("date", service::json::DateTime{1700000000123});
  o.Set("bin", service::json::Binary{4, std::string("\x00\xff", 2)});
  o.Set("arr", Array{1, "x", Object{{"k", 1}}});
  o.Set("doc", Object{{"b", 1}, {"a", Array{}}});
  Value in(o);

  mongodb::BsonDoc doc;
  ASSERT_FALSE(mongodb::ToBson(in, doc.get()));
  EXPECT_EQ(TypeOf(doc.get(), "small"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(doc.get(), "neg"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeOf(doc.get(), "big"), BSON_TYPE_INT64);
  EXPECT_EQ(TypeOf(doc.get(), "whole_double"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeOf(doc.get(), "oid"), BSON_TYPE_OID);
  EXPECT_EQ(TypeOf(doc.get(), "date"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeOf(doc.get(), "bin"), BSON_TYPE_BINARY);
  EXPECT_EQ(TypeOf(doc.get(), "arr"), BSON_TYPE_ARRAY);
  EXPECT_EQ(TypeOf(doc.get(), "arr.2.k"), BSON_TYPE_INT32);

  Value out;
  ASSERT_FALSE(mongodb::FromBson(doc.get(), out));
  EXPECT_EQ(out, in);
  EXPECT_TRUE(out.Find("whole_double")->IsDouble());
  EXPECT_TRUE(out.Find("small")->IsInt());
  EXPECT_EQ(out.Find("text")->AsString().size(), 3u);
  // Key order is kept both ways.
  std::vector<std::string> keys, want;
  for (const auto& [k, _] : out.AsObject()) keys.push_back(k);
  for (const auto& [k, _] : o) want.push_back(k);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(out.Find("doc")->AsObject().Members().front().first, "b");
}

TEST(BsonCodec, DecodesDriverTypesWithoutAValueTwin) {
  mongodb::BsonDoc doc;
  BSON_APPEND_INT32(doc.get(), "i32", -5);
  BSON_APPEND_INT64(doc.get(), "i64", 5);
  bson_decimal128_t dec;
  ASSERT_TRUE(bson_decimal128_from_string("1.25", &dec));
  BSON_APPEND_DECIMAL128(doc.get(), "dec", &dec);
  BSON_APPEND_REGEX(doc.get(), "re", "^a", "i");
  BSON_APPEND_TIMESTAMP(doc.get(), "ts", 10, 2);
  BSON_APPEND_UNDEFINED(doc.get(), "undef");
  BSON_APPEND_MINKEY(doc.get(), "min");

  Value out;
  ASSERT_FALSE(mongodb::FromBson(doc.get(), out));
  EXPECT_EQ(*out.Find("i32"), Value(-5));
  EXPECT_TRUE(out.Find("i64")->IsInt());
  EXPECT_EQ(*out.Find("dec"), Value("1.25"));
  EXPECT_EQ(*out.Find("re"), Value(Object{{"pattern", "^a"}, {"options", "i"}}));
  EXPECT_EQ(*out.Find("ts"), Value(Object{{"T", 10}, {"I", 2}}));
  EXPECT_TRUE(out.Find("undef")->IsNull());
  EXPECT_EQ(*out.Find("min"), Value(Object{{"$minKey", 1}}));
}

TEST(BsonCodec, ArrayEncodesInDocumentForm) {
  mongodb::BsonDoc doc;
  ASSERT_FALSE(mongodb::ToBson(Value(Array{Object{{"$set", Object{{"a", 1}}}}}), doc.get()));
  EXPECT_EQ(TypeOf(doc.get(), "0"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeOf(doc.get(), "0.$set.a"), BSON_TYPE_INT32);
}

TEST(BsonCodec, RefusesWhatBsonCannotHold) {
  mongodb::BsonDoc doc;
  auto err = mongodb::ToBson(Value(Object{{std::string("a\0b", 3), 1}}), doc.get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("NUL"), std::string::npos) << err.Text();

  mongodb::BsonDoc doc2;
  err = mongodb::ToBson(Value("text"), doc2.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "bson: cannot encode a string as a document");
}

}  // namespace
