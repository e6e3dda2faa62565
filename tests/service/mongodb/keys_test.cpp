// The identifier-key conversions at every depth (no server needed).
#include <gtest/gtest.h>

#include "service/json/json.h"
#include "service/mongodb/mongodb.h"
#include "support/json_text.h"

namespace {

using service::json::Value;
namespace mongodb = service::mongodb;

constexpr auto Parse = testsupport::ParseJson;

std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.AsObject()) keys.push_back(k);
  return keys;
}

struct KeyCase {
  const char* name;
  const char* in;
  const char* want;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.in; }
};

class UnderlineIDTest : public testing::TestWithParam<KeyCase> {};

TEST_P(UnderlineIDTest, RenamesAtEveryDepth) {
  Value v = Parse(GetParam().in);
  Value& r = mongodb::ConvertKeyUnderlineID(v);
  EXPECT_EQ(&r, &v);
  EXPECT_EQ(v, Parse(GetParam().want)) << service::json::Marshal(v).value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnderlineIDTest,
    testing::Values(
        KeyCase{"top", R"({"_id":"a1","name":"x"})", R"({"id":"a1","name":"x"})"},
        KeyCase{"both_keys_underline_wins", R"({"id":"old","_id":"a1"})", R"({"id":"a1"})"},
        KeyCase{"embedded", R"({"_id":"a1","model":{"_id":"m1","name":"m"}})",
                R"({"id":"a1","model":{"id":"m1","name":"m"}})"},
        KeyCase{"array_of_documents", R"({"users":[{"_id":"u1"},{"_id":"u2","id":"x"},3]})",
                R"({"users":[{"id":"u1"},{"id":"u2"},3]})"},
        KeyCase{"arrays_in_arrays", R"([[{"_id":1}],[{"a":{"_id":2}}]])", R"([[{"id":1}],[{"a":{"id":2}}]])"},
        KeyCase{"id_value_converted_too", R"({"_id":{"_id":"inner"}})", R"({"id":{"id":"inner"}})"},
        KeyCase{"no_ids", R"({"a":1,"b":[true,null,"t"]})", R"({"a":1,"b":[true,null,"t"]})"},
        KeyCase{"leaf_text", R"("_id")", R"("_id")"}, KeyCase{"leaf_null", "null", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyIDTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyIDTest, RenamesAtEveryDepth) {
  Value v = Parse(GetParam().in);
  Value& r = mongodb::ConvertKeyID(v);
  EXPECT_EQ(&r, &v);
  EXPECT_EQ(v, Parse(GetParam().want)) << service::json::Marshal(v).value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyIDTest,
    testing::Values(KeyCase{"top", R"({"id":"a1","name":"x"})", R"({"_id":"a1","name":"x"})"},
                    KeyCase{"both_keys_id_wins", R"({"_id":"old","id":"a1"})", R"({"_id":"a1"})"},
                    KeyCase{"array_of_documents", R"({"id":"a1","users":[{"id":"u1"}]})",
                            R"({"_id":"a1","users":[{"_id":"u1"}]})"},
                    KeyCase{"embedded", R"({"model":{"id":"m1","node":{"id":"n1"}}})",
                            R"({"model":{"_id":"m1","node":{"_id":"n1"}}})"},
                    KeyCase{"list", R"([{"id":1},{"id":2}])", R"([{"_id":1},{"_id":2}])"},
                    KeyCase{"leaf_number", "5", "5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertKeys, KeepThePositionOfTheRenamedKey) {
  Value v = Parse("{}");
  auto& o = v.AsObject();
  o.Set("z", 1);
  o.Set("_id", "a1");
  o.Set("a", 2);
  mongodb::ConvertKeyUnderlineID(v);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"z", "id", "a"}));
  mongodb::ConvertKeyID(v);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"z", "_id", "a"}));
}

TEST(ConvertKeys, ListOfDocumentsConvertedInPlace) {
  service::json::Array docs = {Parse(R"({"_id":"a"})"), Parse(R"({"_id":"b","x":[{"_id":"c"}]})")};
  auto& r = mongodb::ConvertKeyUnderlineID(docs);
  EXPECT_EQ(&r, &docs);
  EXPECT_EQ(Value(docs), Parse(R"([{"id":"a"},{"id":"b","x":[{"id":"c"}]}])"));
}

TEST(ConvertKeys, RoundTripRestoresTheStoredForm) {
  const Value stored = Parse(R"({"_id":"a1","users":[{"_id":"u1","tags":[{"_id":"t"}]}],"m":{"_id":"m"}})");
  Value v = stored;
  mongodb::ConvertKeyUnderlineID(v);
  EXPECT_EQ(service::json::Marshal(v).value.find("_id"), std::string::npos);
  mongodb::ConvertKeyID(v);
  EXPECT_EQ(v, stored);
}

}  // namespace
