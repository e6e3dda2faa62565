// Any byte string: decoding never crashes; what decodes encodes, and the
// encoded text decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = service::json;
  json::Value v;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), v)) return 0;
  auto text = json::Marshal(v);
  if (text.err) std::abort();  // decoded values never hold NaN or infinities
  json::Value back;
  if (json::Unmarshal(text.value, back)) std::abort();
  if (!(back == v)) std::abort();
  auto indented = json::MarshalIndent(v, "", "  ");
  if (indented.err) std::abort();
  return 0;
}
