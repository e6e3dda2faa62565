/*
 * Decides, before a template text runs, whether its BigInt use stays within the bounds. The
 * JavaScript held here parses the text into a syntax tree and walks it for a BigInt literal. Only
 * when it finds one must the program be a single expression statement whose size can be bounded.
 * That bound comes from the tree alone, so none of the text's own operators are carried out.
 */
#include "service/flow/script_bigint.h"

namespace service::flow {

// The bound errs high: a literal counts four bits per hex digit, so 2n counts 4, 2n ** 1023n gives
// 4 * 1023 + 1 = 4093 and passes, and 2n ** 1024n gives 4097 and is refused. An exponent or shift
// that is not a plain literal up to 100000 counts as Infinity. MAX and the message repeat
// kMaxBigIntBits and kBigIntRefusal: change them together.
const char kBigIntCheckSource[] = R"JS(
(function () {
  'use strict';
  var parse = Reflect.parse, MAX = 4096, LIMIT = 100000;
  function isBig(n) { return n !== null && typeof n === 'object' && n.type === 'Literal' && typeof n.value === 'bigint'; }
  function bitLength(v) { if (v < 0n) v = -v; return v === 0n ? 0 : v.toString(16).length * 4; }
  // A plain non-negative literal as a number (an exponent, a shift), or -1.
  function count(n) { return isBig(n) && n.value <= BigInt(LIMIT) ? Number(n.value) : -1; }
  // Bits of the value of a constant BigInt expression (a bound), or -1 when
  // the node is none.
  function bits(n) {
    if (isBig(n)) return bitLength(n.value);
    if (n.type === 'UnaryExpression' && (n.operator === '-' || n.operator === '~')) {
      var a = bits(n.argument);
      return a < 0 ? -1 : a + 1;
    }
    if (n.type !== 'BinaryExpression') return -1;
    var l = bits(n.left), r = bits(n.right);
    if (l < 0 || r < 0) return -1;
    switch (n.operator) {
      case '+': case '-': case '&': case '|': case '^': return Math.max(l, r) + 1;
      case '*': return l + r;
      case '/': case '%': return l;
      case '**': return count(n.right) < 0 ? Infinity : l * count(n.right) + 1;
      case '<<': return count(n.right) < 0 ? Infinity : l + count(n.right);
      case '>>': return count(n.right) < 0 ? Infinity : l;
      default: return -1;  // a comparison: not a BigInt
    }
  }
  function hasBig(root) {
    var stack = [root];
    while (stack.length) {
      var n = stack.pop();
      if (isBig(n)) return true;
      for (var k in n) {
        var v = n[k];
        if (v !== null && typeof v === 'object') stack.push(v);
      }
    }
    return false;
  }
  return function bigIntProblem(source) {
    var program;
    try {
      program = parse(source, { loc: false });
    } catch (e) {
      return '';
    }
    if (!hasBig(program)) return '';
    var body = program.body.filter(function (s) { return s.type !== 'EmptyStatement'; });
    if (body.length === 1 && body[0].type === 'ExpressionStatement') {
      var b = bits(body[0].expression);
      if (b >= 0 && b <= MAX) return '';
    }
    return 'RangeError: BigInt values are limited to constant expressions of at most ' + MAX + ' bits';
  };
})
)JS";

}  // namespace service::flow
