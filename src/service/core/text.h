// Small text helpers shared by the service library and the service.
#pragma once

#include <string>
#include <string_view>

namespace service::text {

// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// Replaces every occurrence of `from` in `s` by `to`, left to right, without
// rescanning replaced text. An empty `from` leaves `s` as it is.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// `s` double-quoted with backslash escapes, as Go's %q writes a text: quotes,
// backslashes, control characters (\a \b \f \n \r \t \v by name, others as
// \xNN, C1 controls as \u00NN) and bytes that are not UTF-8 (\xNN); printable
// non-ASCII characters stay as they are.
void AppendGoQuoted(std::string& out, std::string_view s);
std::string GoQuoted(std::string_view s);

}  // namespace service::text
