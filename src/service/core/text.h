// Small text helpers shared by the service library and the service.
#pragma once

#include <string>
#include <string_view>

namespace service::text {

// Replaces every occurrence of `from` in `s` by `to`, left to right, without
// rescanning replaced text. An empty `from` leaves `s` as it is.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace service::text
