// RemoveEmptyOrNilArray, DeepCopy and the QueryOption record.
#include <gtest/gtest.h>

#include <string>

#include "service/formatx/formatx.h"
#include "service/json/json.h"
#include "support/case_name.h"
#include "support/json_text.h"

namespace service::formatx {
namespace {

// Checks how RemoveEmptyOrNilArray cleans a condition and renames its identifier keys, that
// DeepCopy shares nothing with its source, and how QueryOption is written to JSON and read back.
// RemoveEmptyOrNilArray both returns a value and edits its argument, so the table test compares
// the two separately. Value equality ignores member order, so tests that care about order collect
// the keys or compare the JSON text.
constexpr auto J = testsupport::ParseJson;
constexpr auto Text = testsupport::JsonText;

// The two results differ when a value as a whole is dropped: for {"$in":[]} the call returns the
// marker text, while the argument stays as it was.
struct NormalizeCase {
  const char* name;
  const char* input;
  const char* result;    // the value returned
  const char* in_place;  // the argument afterwards; nullptr: same as result
};

// In the nested drop case, a goes because its $in is empty, which leaves {} inside $or; that entry
// is left out, the empty $or loses its key, and its own holder then drops out of $and, leaving
// only {"b":2}. In the array case the returned list is shorter, but the argument keeps its five
// entries, with {} where a document became empty.
const NormalizeCase kNormalizeCases[] = {
    {"scalar unchanged", R"("text")", R"("text")", nullptr},
    {"number unchanged", R"(5)", R"(5)", nullptr},
    {"empty $in drops the document", R"({"$in":[]})", R"("dropBadValueEmptyArray")", R"({"$in":[]})"},
    {"null $in drops the document", R"({"a":1,"$in":null})", R"("dropBadValueEmptyArray")", R"({"a":1,"$in":null})"},
    {"non-empty $in kept and not walked", R"({"$in":[{"id":1,"xId":{"$in":[]}}]})",
     R"({"$in":[{"id":1,"xId":{"$in":[]}}]})", nullptr},
    {"keys renamed at every depth", R"({"id":1,"a":{"userId":2,"b":{"id":3}},"requestId":4})",
     R"({"_id":1,"a":{"user._id":2,"b":{"_id":3}},"request._id":4})", nullptr},
    {"condition with empty $in removed from its holder", R"({"a":{"$in":[]},"b":{"$in":[1]}})",
     R"({"b":{"$in":[1]}})", nullptr},
    {"operator array that becomes empty removes its key", R"({"x":1,"$or":[{"a":{"$in":[]}},{}]})", R"({"x":1})",
     nullptr},
    {"empty array under a plain key stays", R"({"tags":[],"$all":[]})", R"({"tags":[]})", nullptr},
    {"array: empty documents left out, others normalised",
     R"([{"a":{"$in":[]}},{},1,{"id":"x"},{"$in":null}])", R"([1,{"_id":"x"},"dropBadValueEmptyArray"])",
     R"([{},{},1,{"_id":"x"},{"$in":null}])"},
    {"drop marker text is an ordinary value", R"({"a":"dropBadValueEmptyArray"})",
     R"({"a":"dropBadValueEmptyArray"})", nullptr},
    {"nested drop inside operator arrays", R"({"$and":[{"$or":[{"a":{"$in":[]}}]},{"b":2}]})",
     R"({"$and":[{"b":2}]})", nullptr},
};

// GoogleTest finds this overload through the namespace of the type and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, Normalises) {
  const NormalizeCase& c = GetParam();
  // Has to be a named, modifiable value, because it is inspected again after the call.
  json::Value v = J(c.input);
  json::Value got = RemoveEmptyOrNilArray(v);
  EXPECT_EQ(got, J(c.result)) << "got " << Text(got);
  EXPECT_EQ(v, J(c.in_place ? c.in_place : c.result)) << "argument afterwards " << Text(v);
}

INSTANTIATE_TEST_SUITE_P(Values, NormalizeTest, ::testing::ValuesIn(kNormalizeCases), testsupport::CaseName());

TEST(Normalize, KeepsKeyOrder) {
  json::Value v = J(R"({"b":1,"id":2,"a":3})");
  json::Value got = RemoveEmptyOrNilArray(v);
  ASSERT_TRUE(got.IsObject());
  std::vector<std::string> keys;
  for (const auto& [k, _] : got.AsObject()) keys.push_back(k);
  // The renamed key takes the place of the old one; if it were removed and appended, _id would
  // come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "_id", "a"}));
}

TEST(DeepCopy, CopiesDocumentsAndArraysAtEveryDepth) {
  json::Value original = J(R"({"a":{"b":[{"c":1}]},"d":"x"})");
  // Adds an object id, so a scalar other than text or a number passes through the copy as well.
  original.AsObject()["oid"] = json::Value(json::ObjectId::Generate());
  json::Value copy = DeepCopy(original);
  EXPECT_EQ(copy, original);
  // Writes through every nested level of the copy; a level shared with the original would show the
  // 2 there too.
  copy.AsObject()["a"].AsObject()["b"].AsArray()[0].AsObject()["c"] = 2;
  copy.AsObject()["d"] = "y";
  EXPECT_EQ(*original.Find("a"), J(R"({"b":[{"c":1}]})"));
  EXPECT_EQ(*original.Find("d"), json::Value("x"));
  EXPECT_EQ(DeepCopy(json::Value(7)), json::Value(7));
  EXPECT_EQ(DeepCopy(json::Value()), json::Value());
}

TEST(QueryOption, EmptyFieldsAreLeftOut) {
  QueryOption empty;
  auto text = json::Marshal(empty);
  ASSERT_FALSE(text.err);
  // A field that was not set leaves no key behind, not even one with a null value.
  EXPECT_EQ(text.value, "{}");
}

TEST(QueryOption, WritesItsKeysInDeclarationOrder) {
  QueryOption q;
  q.Limit = 10;
  q.Skip = 0;  // set, so written
  q.Sort = {{"name", 1}};
  q.Filter = json::Object{{"uid", "u1"}};
  // False is written like the zero skip: whether a field was set decides, not its value.
  q.WithCount = false;
  q.Project = json::Object{{"uid", 1}};
  q.HasForeignKey = true;
  // Set to an empty list, which must appear as [] and not be taken for unset.
  q.Pipeline = std::vector<json::Object>{};
  auto text = json::Marshal(q);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value,
            R"({"limit":10,"skip":0,"sort":{"name":1},"filter":{"uid":"u1"},"withCount":false,)"
            R"("project":{"uid":1},"hasForeignKey":true,"pipeline":[]})");

  // Reading the text back must keep the difference between absent and empty: withoutBody has no
  // key and stays without a value, while the pipeline [] gives a value.
  QueryOption back;
  ASSERT_FALSE(json::Unmarshal(text.value, back));
  EXPECT_EQ(back.Limit, 10);
  EXPECT_EQ(back.Skip, 0);
  EXPECT_EQ(back.Sort.at("name"), 1);
  EXPECT_EQ(back.Filter, (json::Object{{"uid", "u1"}}));
  EXPECT_EQ(back.WithCount, false);
  EXPECT_FALSE(back.WithoutBody.has_value());
  EXPECT_TRUE(back.Pipeline.has_value());
}

// Covers the five keys that the previous test leaves unset, again in their fixed order.
TEST(QueryOption, AllKeys) {
  QueryOption q;
  q.WithoutBody = true;
  q.GroupFields = json::Object{{"n", json::Object{{"$sum", 1}}}};
  q.GroupBy = json::Object{{"t", "$t"}};
  q.QueryLookupList = json::Array{json::Object{{"from", "x"}}};
  q.SortFirst = true;
  json::Value v = json::ToValue(q);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.AsObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"withoutBody", "groupFields", "groupBy", "queryLookupList", "sortFirst"}));
}

}  // namespace
}  // namespace service::formatx
