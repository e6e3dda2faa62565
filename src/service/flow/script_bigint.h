// Bounds on BigInt values in templates.
//
// The engine's BigInt operations run natively without checking the time
// limit: turning a value of a million bits into decimal text took 4-12 s,
// parsing 300,000 digits 42 s. No hook reaches those operations, so a
// template may hold no large BigInt at all:
//  - a BigInt literal may appear only in a text that is one constant BigInt
//    expression (literals with + - * / % & | ^ << >> ** and unary - ~) whose
//    value has at most kMaxBigIntBits bits ("10n", "2n ** 70n"); any other use
//    is refused with a RangeError before the text runs;
//  - a text whose BigInt literal is longer than kMaxBigIntLiteral characters
//    is refused before it is even compiled;
//  - code made at run time (eval, Function) that writes a BigInt literal is
//    refused, and the built-ins that make BigInts from other values (BigInt,
//    BigInt64Array, BigUint64Array, DataView's BigInt methods, WebAssembly)
//    are not defined in a template's global.
#pragma once

#include <algorithm>
#include <cstddef>

namespace service::flow {

inline constexpr int kMaxBigIntBits = 4096;
inline constexpr size_t kMaxBigIntLiteral = 1300;  // characters: 4096 bits in decimal, with room to spare

// The refusal of a text that uses BigInt beyond the bounds.
inline constexpr const char kBigIntRefusal[] =
    "RangeError: BigInt values are limited to constant expressions of at most 4096 bits";

// Length of the longest BigInt literal-like token of `s` (a run of letters,
// digits, '_' and '$' that starts with a digit and ends with 'n'); 0 when
// there is none. Strings and comments are not told apart: a token there
// counts too.
template <class Char>
size_t LongestBigIntLiteral(const Char* s, size_t n) {
  auto word = [](Char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  size_t longest = 0;
  for (size_t i = 0; i < n;) {
    if (!word(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && word(s[j])) ++j;
    if (s[i] >= '0' && s[i] <= '9' && s[j - 1] == 'n') longest = std::max(longest, j - i);
    i = j;
  }
  return longest;
}

// A function expression `(function () { ... })`; called, it returns
// `bigIntProblem(source) -> string`: the refusal text, or "" when the
// program's BigInt literals are within the bounds (or it has none, or it
// does not parse).
extern const char kBigIntCheckSource[];

}  // namespace service::flow
