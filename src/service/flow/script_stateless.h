// Source of the check that tells which template texts leave no state behind.
//
// The script engine runs most templates in a fresh global. A text that the
// check accepts runs instead in one global per engine that lives across
// evaluations, with moment and Lodash loaded once. The check accepts a text
// only when running it can neither change nor observe anything that outlives
// it:
//  - only expression statements at the top level (labels allowed): nothing is
//    declared or assigned globally; functions written in the template assign
//    only their own variables and parameters, and never read their own name
//    (a function of the template is never a value either); they nest at most
//    10 deep (deeper callbacks could run the stack out half-way through a
//    library, such as one loaded on first use);
//  - no `this`, `arguments`, `delete`, `instanceof`, spread, optional chains,
//    tagged templates, regular-expression literals, getters, methods or
//    computed keys in object literals, `__proto__` keys; properties are read
//    only by names written in the template (no key computed at run time), and
//    never by the name of a built-in function (push, freeze, call...) or
//    constructor, prototype, __proto__, caller, callee or arguments: so no
//    built-in function becomes a value;
//  - globals (other than undefined, NaN and Infinity) are used only as the
//    callee or object of a listed call: moment and a moment's or duration's
//    methods that keep no state outside the object they make, Lodash
//    functions that only compute a result, Math, JSON without reviver or
//    replacer functions, Number, String, Date, Object.keys/values/entries,
//    Array.isArray, parseInt and the like; names no global defines are fine
//    (reading them throws a ReferenceError); nothing draws random numbers
//    (Math.random, Lodash's random, sample, shuffle): the generator is the
//    global's, and what one text draws would tell what the next one draws;
//  - a moment or duration is only ever the receiver of its own methods or an
//    argument of another moment's comparison and arithmetic: it never becomes
//    a value that the template keeps, returns or hands to other code, so no
//    library object other than plain results reaches the template;
//  - the format of a moment's format() and the unit of moment.normalizeUnits
//    are strings written in the template that name no property of
//    Object.prototype in any case: moment looks them up in tables of its own
//    and hands back what it finds ('constructor' would give the moment
//    itself, or Object);
//  - callbacks handed to Lodash or to array methods are functions written in
//    the template itself (never a value computed at run time), with no
//    thisArg; methods called on plain values are the ones that change
//    nothing but their result (no push, sort, splice...).
// Everything else takes the fresh-global path.
#pragma once

namespace service::flow {

// A function expression `(function (global) { ... })`; called with the
// scratch global, it returns `leavesNoState(source) -> boolean`.
extern const char kStatelessCheckSource[];

}  // namespace service::flow
