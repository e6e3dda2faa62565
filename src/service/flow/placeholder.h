// Placeholder scanning: the matches of "\$\{(.+?)\}" in a text, without a
// regular-expression engine. A placeholder is "${", then one or more
// characters other than a line break, as few as possible, then "}"; matches
// are found left to right and do not overlap. Linear in the text's length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/core/text.h"

namespace service::flow {

// The whole matches ("${...}") in order of appearance; views into `text`.
std::vector<std::string_view> FindPlaceholders(std::string_view text);

// `s` without its leading "$" and "{" characters and its trailing "}"
// characters (character sets, not prefixes: "${${a}" gives "a").
std::string TrimSymbol(std::string_view s);

// Replaces every occurrence of `from` in `s` by `to`, left to right, without
// rescanning replaced text.
using service::text::ReplaceAll;

}  // namespace service::flow
