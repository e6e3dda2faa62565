// Template substitution without the network. The input is up to three parts
// separated by a line "--":
//   1. the process variables (JSON text, used as it is, valid or not);
//   2. the configuration: a JSON value whose texts are all converted
//      (Templater::Resolve); when it does not decode, the part itself is one
//      template text (Templater::ResolveText);
//   3. optional: the platform record that reference and system-variable
//      lookups receive (JSON); missing or undecodable, every lookup fails.
// Scripts run in the real engine with a short time limit and a small heap, so
// one input stays far below libFuzzer's -timeout.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "offline_records.h"
#include "service/core/context.h"
#include "service/flow/templater.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

// A broken property: trap at once (SpiderMonkey's library exports its own
// abort(), which would report the stop as a null write inside that library).
[[noreturn]] inline void Fail() { __builtin_trap(); }

namespace {

namespace flow = service::flow;
namespace json = service::json;

service::api::fuzzing::OfflineRecords& Records() {
  static service::api::fuzzing::OfflineRecords records;
  return records;
}

// One Templater for the fuzzing thread; its engine stays between inputs.
flow::Templater& ThreadTemplater() {
  thread_local flow::Templater templater(Records(), {std::chrono::milliseconds(100), 32u * 1024u * 1024u});
  return templater;
}

std::string_view NextPart(std::string_view& rest) {
  constexpr std::string_view kSeparator = "\n--\n";
  auto pos = rest.find(kSeparator);
  std::string_view part = rest.substr(0, pos);
  rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + kSeparator.size());
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Fatal));  // failed scripts log warnings
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;  // long scripts only measure the parser's speed
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string variables(NextPart(rest));
  const std::string_view config_text = NextPart(rest);
  const std::string_view answer_text = NextPart(rest);

  json::Value answer;
  if (!answer_text.empty() && !json::Unmarshal(answer_text, answer)) {
    Records().SetAnswer(answer);
  } else {
    Records().SetAnswer(std::nullopt);
  }

  auto ctx = service::Context::Background();
  json::Value config;
  if (json::Unmarshal(config_text, config)) {
    auto r = ThreadTemplater().ResolveText(ctx, std::string(config_text), variables);
    // A result is a value the codec can write (no NaN, no infinities).
    if (!r.err && json::Marshal(r.value).err) Fail();
    return 0;
  }
  auto r = ThreadTemplater().Resolve(ctx, variables, config);
  if (!r.err) {
    // The returned value is the converted configuration itself.
    if (!(r.value == config)) Fail();
    if (json::Marshal(r.value).err) Fail();
  }
  return 0;
}
