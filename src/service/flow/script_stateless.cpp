// The check that decides which template texts may run in an engine's
// long-lived global (see script_mozjs.cpp): a JavaScript function, run in
// the engine's scratch realm on the syntax tree of Reflect.parse.
#include "service/flow/script_stateless.h"

namespace service::flow {

// Evaluates to a factory that InitChecks calls once with the scratch global; the function it
// returns answers true or false for each source text. The walk is an allowlist: expr and call give
// every accepted expression a kind, and any unlisted form throws Impure, which becomes false.
// False only costs the text a fresh global, while a wrongly listed name would let state leak
// between evaluations, so extend the tables with care. Each top-level statement must end as plain
// data: moment().add(1, 'day').format('YYYY') goes M, M, D and passes, but a bare moment() stays M
// and is turned down.
const char kStatelessCheckSource[] = R"JS(
(function (global) {
  'use strict';
  var parse = Reflect.parse;
  var has = Object.prototype.hasOwnProperty;
  function set(words) {
    var s = Object.create(null);
    words.split(/\s+/).forEach(function (w) { if (w) s[w] = true; });
    return s;
  }

  // Result kinds: D plain data (primitives, arrays, plain objects, dates),
  // M a moment, U a moment duration. Library objects never become data.
  var D = 'D', M = 'M', U = 'U';

  // Names a fresh global defines besides the standard ones.
  var OWN_GLOBALS = set('require moment _');
  var DATA_GLOBALS = set('undefined NaN Infinity');
  var BANNED = set('constructor prototype __proto__ __defineGetter__ __defineSetter__ ' +
                   '__lookupGetter__ __lookupSetter__ caller callee arguments');
  // Names of the built-in functions reachable as properties (push, freeze,
  // call...): reading one as a value is refused, so no function other than
  // the template's own ever becomes a value (one that library code might call
  // with its own objects, or that the template could pass around).
  Object.getOwnPropertyNames(global).forEach(function (name) {
    var d = Object.getOwnPropertyDescriptor(global, name);
    var c = d && d.value;
    if (!c || (typeof c !== 'function' && typeof c !== 'object')) return;
    [c, c.prototype].forEach(function (o) {
      if (!o || (typeof o !== 'function' && typeof o !== 'object')) return;
      Object.getOwnPropertyNames(o).forEach(function (k) {
        var pd = Object.getOwnPropertyDescriptor(o, k);
        if (pd && typeof pd.value === 'function') BANNED[k] = true;
      });
    });
  });

  // Lodash functions whose arguments are all data.
  var LODASH_DATA = set(
    'chunk compact concat difference drop dropRight flatten flattenDeep flattenDepth fromPairs head first ' +
    'indexOf initial intersection join last lastIndexOf nth slice sortedUniq tail take takeRight union uniq ' +
    'unzip without xor zip zipObject includes size castArray isEqual eq gt gte lt lte isArray ' +
    'isBoolean isDate isEmpty isFinite isInteger isNaN isNil isNull isNumber isObject isPlainObject isString ' +
    'isUndefined toInteger toNumber toString toFinite toSafeInteger add ceil divide floor max mean min multiply ' +
    'round subtract sum clamp inRange camelCase capitalize endsWith escape kebabCase lowerCase lowerFirst ' +
    'pad padEnd padStart parseInt repeat snakeCase split startCase startsWith toLower toUpper trim trimEnd ' +
    'trimStart truncate unescape upperCase upperFirst words range rangeRight now defaultTo keys values toPairs ' +
    'entries invert');
  // Lodash functions whose second argument, when given, is a callback:
  // only a function written in the template is accepted there, and no
  // further argument other than a start index or an accumulator.
  var LODASH_CALLBACK = set(
    'map filter reject find findLast findIndex findLastIndex some every forEach each groupBy countBy keyBy ' +
    'partition sortBy sumBy maxBy minBy meanBy uniqBy flatMap dropWhile takeWhile dropRightWhile ' +
    'takeRightWhile times reduce reduceRight mapValues mapKeys');
  var LODASH_THIRD = set('find findLast findIndex findLastIndex reduce reduceRight');

  var MOMENT_MAKE = set('utc unix parseZone');                       // -> M
  var MOMENT_DATA = set('isMoment isDuration isDate months monthsShort weekdays weekdaysShort weekdaysMin now ' +
                        'normalizeUnits');                            // -> D
  // Methods whose string argument moment looks up in a plain object of its
  // own and hands back (a format in the compiled formats, a unit in the unit
  // names): a key such as 'constructor' would return what the object
  // inherits (the moment itself, Object, Object.prototype's functions). The
  // argument must then be a written string that names nothing inherited,
  // in any case (units are also looked up in lower case).
  var MOMENT_KEYED = set('format normalizeUnits');
  var INHERITED = Object.create(null);
  Object.getOwnPropertyNames(Object.prototype).forEach(function (k) { INHERITED[k.toLowerCase()] = true; });
  function writtenKey(node) {
    // (Reflect.parse gives a template without substitutions as a Literal.)
    return node.type === 'Literal' && typeof node.value === 'string' && !has.call(INHERITED, node.value.toLowerCase());
  }
  // Getter without arguments (D), setter with arguments (M).
  var MOMENT_GETSET = set(
    'year years quarter quarters month months week weeks isoWeek isoWeeks weekYear isoWeekYear weekday ' +
    'isoWeekday day days date dates dayOfYear hour hours minute minutes second seconds millisecond ' +
    'milliseconds utcOffset');
  var MOMENT_CHAIN = set('add subtract startOf endOf utc local clone');
  var MOMENT_END = set(
    'format valueOf unix toDate toISOString toJSON toString toArray toObject isValid isLeapYear daysInMonth ' +
    'weeksInYear isoWeeksInYear isUtc isUTC isLocal isDST zoneAbbr zoneName fromNow toNow diff isBefore ' +
    'isAfter isSame isSameOrBefore isSameOrAfter isBetween from to');
  // Methods that take another moment or a duration as an argument.
  var MOMENT_ARGS = set('diff isBefore isAfter isSame isSameOrBefore isSameOrAfter isBetween from to add subtract');
  var DURATION_CHAIN = set('add subtract abs clone');
  var DURATION_END = set(
    'as asDays asHours asMinutes asSeconds asMilliseconds asWeeks asMonths asYears humanize days hours ' +
    'minutes seconds milliseconds months years weeks toISOString toJSON valueOf isValid toString');

  // Built-in functions of plain data. Nothing draws random numbers (neither
  // Math.random nor Lodash's random, sample and shuffle): the generator is
  // the global's, and what one text draws would tell what the next draws.
  var ROOT_CALLS = {
    Math: set('abs ceil floor round max min pow sqrt trunc sign log log10 log2 exp cbrt hypot'),
    Number: set('isInteger isFinite isNaN parseFloat parseInt isSafeInteger'),
    String: set('fromCharCode'),
    Date: set('now UTC parse'),
    Object: set('keys values entries'),
    Array: set('isArray'),
    JSON: set('parse stringify')
  };
  var ROOT_READS = {
    Math: set('PI E LN2 LN10 LOG2E LOG10E SQRT2 SQRT1_2'),
    Number: set('MAX_SAFE_INTEGER MIN_SAFE_INTEGER EPSILON MAX_VALUE MIN_VALUE')
  };
  var CALLABLE_ROOTS = set('Number String Date parseInt parseFloat isNaN isFinite encodeURIComponent ' +
                           'decodeURIComponent encodeURI decodeURI');
  // Methods of plain data that change nothing but their result; those in
  // DATA_CALLBACK take a template function as their first argument.
  var DATA_METHODS = set(
    'charAt charCodeAt codePointAt endsWith includes indexOf lastIndexOf padEnd padStart repeat replace ' +
    'replaceAll slice split substring substr toLowerCase toUpperCase trim trimStart trimEnd startsWith concat ' +
    'localeCompare normalize at toFixed toPrecision toString toLocaleString valueOf join flat getTime ' +
    'getFullYear getMonth getDate getDay getHours getMinutes getSeconds getMilliseconds getTimezoneOffset ' +
    'getUTCFullYear getUTCMonth getUTCDate getUTCDay getUTCHours getUTCMinutes getUTCSeconds toISOString ' +
    'toJSON toLocaleDateString toLocaleTimeString toDateString toTimeString');
  var DATA_CALLBACK = set('every filter find findIndex findLast findLastIndex flatMap map reduce reduceRight some ' +
                          'forEach');

  function Impure() {}
  function fail() { throw new Impure(); }

  // scopes: array of name sets, innermost last. A name maps to true, or to
  // SELF for the name of a function expression inside its own body: read, it
  // would make the template's function a value (that a library could call
  // back, or that the template could put as a method on an object).
  var SELF = 'self';
  function binding(scopes, name) {
    for (var i = scopes.length - 1; i >= 0; i--) if (has.call(scopes[i], name)) return scopes[i][name];
    return undefined;
  }
  function isLocal(scopes, name) { return binding(scopes, name) !== undefined; }
  function isGlobalName(name) {
    return has.call(OWN_GLOBALS, name) || name in global;
  }

  function propertyName(node) {  // non-computed member name, or a literal key
    if (!node.computed && node.property.type === 'Identifier') return node.property.name;
    return null;
  }

  function data(node, scopes) { if (expr(node, scopes) !== D) fail(); }

  function args(list, scopes, kinds) {  // kinds(i) -> allowed kinds of argument i
    list.forEach(function (a, i) {
      var k = kinds(i);
      if (a.type === 'FunctionExpression' || a.type === 'ArrowFunctionExpression') {
        if (k.indexOf('F') < 0) fail();
        func(a, scopes);
        return;
      }
      if (a.type === 'SpreadExpression') fail();
      if (k.indexOf(expr(a, scopes)) < 0) fail();
    });
  }
  var onlyData = function () { return [D]; };

  function call(node, scopes) {
    var callee = node.callee, n = node.arguments;
    if (callee.type === 'FunctionExpression' || callee.type === 'ArrowFunctionExpression') {
      if (n.length) fail();  // an immediately called template function takes no arguments
      func(callee, scopes);
      return D;
    }
    if (callee.type === 'Identifier') {
      var name = callee.name;
      if (isLocal(scopes, name)) fail();
      if (!isGlobalName(name)) { args(n, scopes, onlyData); return D; }  // throws ReferenceError
      if (name === 'moment') { args(n, scopes, onlyData); return M; }
      if (has.call(CALLABLE_ROOTS, name)) { args(n, scopes, onlyData); return D; }
      fail();
    }
    if (callee.type !== 'MemberExpression') fail();
    var prop = propertyName(callee);
    if (prop === null) fail();
    var obj = callee.object;
    if (obj.type === 'Identifier' && !isLocal(scopes, obj.name) && isGlobalName(obj.name)) {
      var root = obj.name;
      if (root === '_') {
        if (has.call(LODASH_DATA, prop)) { args(n, scopes, onlyData); return D; }
        if (has.call(LODASH_CALLBACK, prop)) {
          if (n.length > (has.call(LODASH_THIRD, prop) ? 3 : 2)) fail();
          args(n, scopes, function (i) { return i === 1 ? ['F'] : [D]; });
          return D;
        }
        fail();
      }
      if (root === 'moment') {
        if (has.call(MOMENT_MAKE, prop)) { args(n, scopes, onlyData); return M; }
        if (prop === 'duration') { args(n, scopes, onlyData); return U; }
        if (has.call(MOMENT_KEYED, prop) && !n.every(writtenKey)) fail();
        if (has.call(MOMENT_DATA, prop)) { args(n, scopes, onlyData); return D; }
        fail();
      }
      if (root === 'JSON') {
        if (prop === 'parse') { if (n.length > 1) fail(); args(n, scopes, onlyData); return D; }
        if (prop === 'stringify') {
          // No replacer function: only null or a list of key names.
          if (n.length > 1 && !(n[1].type === 'Literal' && n[1].value === null) &&
              !(n[1].type === 'ArrayExpression' && n[1].elements.every(function (e) {
                return e && e.type === 'Literal' && typeof e.value === 'string';
              }))) fail();
          args(n, scopes, onlyData);
          return D;
        }
        fail();
      }
      if (has.call(ROOT_CALLS, root) && has.call(ROOT_CALLS[root], prop)) { args(n, scopes, onlyData); return D; }
      fail();
    }
    var kind = expr(obj, scopes);
    if (kind === M) {
      if (has.call(MOMENT_KEYED, prop) && !n.every(writtenKey)) fail();
      var other = has.call(MOMENT_ARGS, prop) ? [D, M, U] : [D];
      args(n, scopes, function () { return other; });
      if (has.call(MOMENT_GETSET, prop)) return n.length ? M : D;
      if (has.call(MOMENT_CHAIN, prop)) return M;
      if (has.call(MOMENT_END, prop)) return D;
      fail();
    }
    if (kind === U) {
      args(n, scopes, function () { return prop === 'add' || prop === 'subtract' ? [D, U] : [D]; });
      if (has.call(DURATION_CHAIN, prop)) return U;
      if (has.call(DURATION_END, prop)) return D;
      fail();
    }
    if (has.call(DATA_CALLBACK, prop)) {
      if (n.length > (prop === 'reduce' || prop === 'reduceRight' ? 2 : 1)) fail();  // no thisArg
      args(n, scopes, function (i) { return i === 0 ? ['F'] : [D]; });
      return D;
    }
    if (has.call(DATA_METHODS, prop)) {
      var withCallback = prop === 'replace' || prop === 'replaceAll';
      args(n, scopes, function (i) { return withCallback && i === 1 ? [D, 'F'] : [D]; });
      return D;
    }
    fail();
  }

  function expr(node, scopes) {
    switch (node.type) {
      case 'Literal':
        if (node.value !== null && typeof node.value === 'object') fail();  // a regular expression
        return D;
      case 'TemplateLiteral':
        node.elements.forEach(function (e) { data(e, scopes); });
        return D;
      case 'Identifier': {
        var name = node.name, b = binding(scopes, name);
        if (b === SELF) fail();
        if (b) return D;
        if (has.call(DATA_GLOBALS, name)) return D;
        if (name === 'arguments' || isGlobalName(name)) fail();
        return D;  // not defined anywhere: reading it throws ReferenceError
      }
      case 'ArrayExpression':
        node.elements.forEach(function (e) { if (e) data(e, scopes); });
        return D;
      case 'ObjectExpression':
        node.properties.forEach(function (p) {
          if (p.type !== 'Property' || p.kind !== 'init' || p.method) fail();
          if (p.key.type === 'ComputedName') fail();
          var key = p.key.type === 'Identifier' ? p.key.name : String(p.key.value);
          if (key === '__proto__') fail();
          data(p.value, scopes);
        });
        return D;
      case 'UnaryExpression':
        if (node.operator === 'delete') fail();
        if (node.operator === 'typeof' && node.argument.type === 'Identifier' &&
            !isLocal(scopes, node.argument.name) && !isGlobalName(node.argument.name)) return D;
        data(node.argument, scopes);
        return D;
      case 'BinaryExpression':
        if (node.operator === 'instanceof') fail();
        data(node.left, scopes);
        data(node.right, scopes);
        return D;
      case 'LogicalExpression':
        data(node.left, scopes);
        data(node.right, scopes);
        return D;
      case 'ConditionalExpression':
        data(node.test, scopes);
        data(node.consequent, scopes);
        data(node.alternate, scopes);
        return D;
      case 'SequenceExpression':
        node.expressions.forEach(function (e) { data(e, scopes); });
        return D;
      case 'MemberExpression': {
        if (node.object.type === 'Identifier' && !isLocal(scopes, node.object.name) &&
            isGlobalName(node.object.name)) {
          var root = node.object.name, prop = propertyName(node);
          if (prop !== null && has.call(ROOT_READS, root) && has.call(ROOT_READS[root], prop)) return D;
          if (root === 'moment' && prop === 'version') return D;
          fail();
        }
        // Keys are written in the template: a key computed at run time could
        // name any built-in function.
        var key;
        if (!node.computed) key = node.property.name;
        else if (node.property.type === 'Literal' && typeof node.property.value === 'number') key = null;
        else if (node.property.type === 'Literal' && typeof node.property.value === 'string') key = node.property.value;
        else fail();
        if (key !== null && has.call(BANNED, key)) fail();
        data(node.object, scopes);
        return D;
      }
      case 'CallExpression':
        return call(node, scopes);
      case 'NewExpression':
        if (node.callee.type !== 'Identifier' || node.callee.name !== 'Date' || isLocal(scopes, 'Date')) fail();
        args(node.arguments, scopes, onlyData);
        return D;
      case 'AssignmentExpression':
        if (node.left.type !== 'Identifier' || !isLocal(scopes, node.left.name)) fail();
        data(node.right, scopes);
        return D;
      case 'UpdateExpression':
        if (node.argument.type !== 'Identifier' || !isLocal(scopes, node.argument.name)) fail();
        return D;
      default:
        fail();  // functions outside callback places, this, spread, optional chains, tags, classes...
    }
  }

  // Names a template function declares (parameters and variables, in any block).
  function declared(fn) {
    var names = Object.create(null);
    fn.params.forEach(function (p) {
      if (p.type !== 'Identifier') fail();
      names[p.name] = true;
    });
    if (fn.rest || fn.defaults.some(function (d) { return d; }) || fn.generator || fn.async) fail();
    (function walk(list, top) {
      list.forEach(function (s) {
        if (s.type === 'VariableDeclaration') {
          // Block-scoped names are taken as the function's own only at its
          // top level; inside blocks they would hide outer names unseen.
          if (s.kind !== 'var' && !top) fail();
          s.declarations.forEach(function (d) {
            if (d.id.type !== 'Identifier') fail();
            names[d.id.name] = true;
          });
        } else if (s.type === 'BlockStatement') {
          walk(s.body, false);
        } else if (s.type === 'IfStatement') {
          walk([s.consequent], false);
          if (s.alternate) walk([s.alternate], false);
        }
      });
    })(fn.body.type === 'BlockStatement' ? fn.body.body : [], true);
    if (fn.id && !has.call(names, fn.id.name)) names[fn.id.name] = SELF;  // parameters and variables hide it
    return names;
  }

  // Functions of the template nest at most this deep. Only callbacks nested
  // in callbacks make the stack grow while the text runs: deep enough, it ran
  // out when a library read first at the bottom was being loaded, and the
  // library stayed undefined in the long-lived global.
  var MAX_NESTING = 10;

  function func(fn, scopes) {
    if (scopes.length >= MAX_NESTING) fail();
    var inner = scopes.concat([declared(fn)]);
    if (fn.body.type !== 'BlockStatement') { data(fn.body, inner); return; }
    fn.body.body.forEach(function (s) { statement(s, inner); });
  }

  function statement(s, scopes) {
    switch (s.type) {
      case 'EmptyStatement': return;
      case 'ExpressionStatement': data(s.expression, scopes); return;
      case 'VariableDeclaration':
        s.declarations.forEach(function (d) { if (d.init) data(d.init, scopes); });
        return;
      case 'ReturnStatement': if (s.argument) data(s.argument, scopes); return;
      case 'IfStatement':
        data(s.test, scopes);
        statement(s.consequent, scopes);
        if (s.alternate) statement(s.alternate, scopes);
        return;
      case 'BlockStatement': s.body.forEach(function (t) { statement(t, scopes); }); return;
      default: fail();
    }
  }

  // True when evaluating the program cannot change or observe anything that
  // outlives it: no global is written or declared, library functions are
  // called only through those that leave no state behind, every library
  // result is used right away or is plain data, and no callback other than
  // the template's own functions reaches the libraries.
  return function leavesNoState(source) {
    var program;
    try {
      program = parse(source, { loc: false });
    } catch (e) {
      return false;
    }
    try {
      program.body.forEach(function (s) {
        if (s.type === 'LabeledStatement') s = s.body;
        if (s.type === 'EmptyStatement') return;
        if (s.type !== 'ExpressionStatement') fail();
        data(s.expression, []);
      });
      return true;
    } catch (e) {
      if (e instanceof Impure) return false;
      throw e;
    }
  };
})
)JS";

}  // namespace service::flow
