// The recipient filter of filter-mode DingTalk tasks: any JSON object as the
// task's query. Period words and time texts under "createTime" exercise the
// time-text reader and the local-time arithmetic.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/notify/notify_task.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

// A broken property: trap at once (SpiderMonkey's library exports its own
// abort(), which would report the stop as a null write inside that library).
[[noreturn]] inline void Fail() { __builtin_trap(); }

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Encoding failures are logged as errors; keep the fuzzer's output readable.
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Fatal));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = service::json;
  json::Value query;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), query)) return 0;
  if (!query.IsObject()) return 0;
  auto r = app::notify::BuildUserFilter(query.AsObject());
  if (r.err) return 0;
  // The filter is sent to the platform as JSON: it must encode and decode.
  auto text = json::Marshal(json::Value(r.value));
  if (text.err) Fail();
  json::Value back;
  if (json::Unmarshal(text.value, back)) Fail();
  return 0;
}
