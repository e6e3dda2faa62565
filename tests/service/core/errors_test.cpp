/*
 * Pins down how error values carry text, identity and a chain of causes. An error is a handle that
 * may be empty, which tests as false. Text gives the short message, Detailed adds the stack, and
 * Is follows the causes while == compares one value only. The wrapping functions are checked for
 * what they keep of the error inside them: its text, its place in the chain and its transient
 * mark.
 */
#include <gtest/gtest.h>

#include "service/errors/error.h"
#include "service/errors/response.h"

namespace errors = service::errors;

namespace {

TEST(Errors, ResponseErrorTextIsItsMessageUnlessAnUnderlyingErrorIsSet) {
  auto e = errors::NewResponse(404, 404, "资源不存在");
  EXPECT_EQ(e.Text(), "资源不存在");
  auto* r = e.As<errors::ResponseError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 404);
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_TRUE(r->Key.empty());

  // With an underlying error set, its text replaces the message: "inner" is shown, not "msg".
  errors::Error withErr(std::make_shared<errors::ResponseError>(500, "msg", 500, errors::Plain("inner")));
  EXPECT_EQ(withErr.Text(), "inner");
  EXPECT_EQ(errors::New400Response("x").As<errors::ResponseError>()->Code, 400);
}

TEST(Errors, PredefinedErrorsHaveTheirCodesAndAreSharedValues) {
  struct Case {
    const errors::Error& e;
    int code;
    const char* msg;
  } cases[] = {
      {errors::ErrBadRequest, 400, "请求发生错误"},   {errors::ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {errors::ErrNoPerm, 401, "无访问权限"},         {errors::ErrNotToken, 401, "未找到令牌"},
      {errors::ErrNotFound, 404, "资源不存在"},       {errors::ErrMethodNotAllow, 405, "方法不被允许"},
      {errors::ErrTooManyRequests, 429, "请求过于频繁"}, {errors::ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Text(), c.msg);
    EXPECT_EQ(c.e.As<errors::ResponseError>()->Code, c.code);
    EXPECT_EQ(c.e.As<errors::ResponseError>()->StatusCode, c.code);
  }
  // Equality is identity, not content. A copy equals the predefined error, while a new response
  // with the same codes and message does not.
  errors::Error copy = errors::ErrNotFound;
  EXPECT_TRUE(copy == errors::ErrNotFound);
  EXPECT_FALSE(errors::NewResponse(404, 404, "资源不存在") == errors::ErrNotFound);
}

// Kept out of line so that it has a stack frame of its own, whose name the next test looks for.
[[gnu::noinline]] errors::Error MakeWithStack() { return errors::New("boom"); }

TEST(Errors, StackShownOnlyInTheDetailedForm) {
  auto e = MakeWithStack();
  EXPECT_EQ(e.Text(), "boom");
  std::string detailed = e.Detailed();
  EXPECT_EQ(detailed.rfind("boom\n", 0), 0u) << detailed;
  EXPECT_NE(detailed.find("MakeWithStack"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("errors_test.cpp:"), std::string::npos) << detailed;
}

TEST(Errors, WithStackKeepsTextAndCause) {
  // Wrapping no error gives no error, so a result can be passed through without a check.
  EXPECT_FALSE(errors::WithStack(errors::Error()));
  auto inner = errors::Plain("redis: nil");
  auto wrapped = errors::WithStack(inner);
  EXPECT_EQ(wrapped.Text(), "redis: nil");
  EXPECT_TRUE(wrapped.Is(inner));
  // The wrapper is a new value: it counts as inner through Is, but is not equal to it.
  EXPECT_FALSE(wrapped == inner);
  EXPECT_TRUE(wrapped.Unwrap() == inner);
  EXPECT_NE(wrapped.Detailed().find("errors_test.cpp:"), std::string::npos);
  // Formatting an error inserts its short text, without the stack.
  EXPECT_EQ(errors::Errorf("变量替换错误: {}", wrapped).Text(), "变量替换错误: redis: nil");
}

// A transient mark survives the wraps the job route puts around an error,
// and only those: a plain Errorf keeps the text and drops the chain.
TEST(Errors, TransientMarkSeenThroughWraps) {
  const errors::Error base = errors::Plain("connection refused");
  const errors::Error marked = errors::Transient(base);
  EXPECT_EQ(marked.Text(), "connection refused");
  EXPECT_TRUE(marked.Is(base));

  // In "wrapped twice" the text "a: b" comes from the format arguments alone, while the mark is
  // found through the chain. "rewritten" passes on only a string, so the mark is lost although the
  // text looks the same as a wrap.
  struct Case {
    const char* name;
    errors::Error err;
    bool transient;
    std::string text;
  } cases[] = {
      {"plain", base, false, "connection refused"},
      {"marked", marked, true, "connection refused"},
      {"wrapped twice", errors::Wrapf(errors::Wrap(marked, "b: connection refused"), "a: {}", "b"), true, "a: b"},
      {"stack kept", errors::WithStack(marked), true, "connection refused"},
      {"rewritten", errors::Errorf("a: {}", marked.Text()), false, "a: connection refused"},
      {"wrapped plain", errors::Wrap(base, "a"), false, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::IsTransient(c.err), c.transient) << c.name;
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
  }
  EXPECT_FALSE(errors::Transient({}));
  EXPECT_FALSE(errors::Wrap({}, "x"));
  EXPECT_FALSE(errors::IsTransient({}));
}

// An error that wraps one sentinel and counts as another one as well.
class TwoSentinels final : public errors::ErrorImpl {
 public:
  TwoSentinels(errors::Error cause, errors::Error also) : cause_(std::move(cause)), also_(std::move(also)) {}
  std::string Text() const override { return "outer: " + cause_.Text(); }
  // Points into this object, so the pointer is valid only as long as the error lives.
  const errors::Error* Cause() const override { return &cause_; }
  // Answers for the second sentinel only. The first one is found by following Cause.
  bool Is(const errors::Error& target) const override { return target == also_; }

 private:
  errors::Error cause_, also_;
};

TEST(Errors, AnErrorMayCountAsASecondSentinel) {
  const auto first = errors::Plain("first"), second = errors::Plain("second"), other = errors::Plain("second");
  const errors::Error err(std::make_shared<TwoSentinels>(first, second));
  const auto wrapped = errors::WithStack(err);
  // The wrapped form shows that the override is also asked when the error sits deeper in the
  // chain.
  for (const auto& e : {err, wrapped}) {
    EXPECT_TRUE(e.Is(first));
    EXPECT_TRUE(e.Is(second));
    EXPECT_FALSE(e.Is(other));  // same text, another value
    EXPECT_FALSE(e == second);
  }
  EXPECT_FALSE(first.Is(second));
}

}  // namespace
