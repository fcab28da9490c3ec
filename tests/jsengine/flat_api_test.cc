// The engine interface below the wrappers: null arguments, kinds that do not fit, and
// the results the host side does not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jsengine/v8_api.h"

namespace jsengine_test {
namespace {

// Fixture that gives a test its own isolate and context, both made through the flat calls. Value
// handles passed through Eval or Keep are disposed in TearDown; scripts, caches, templates,
// watches and callback records are not tracked, so the test that makes one releases it itself.
class FlatApiTest : public testing::Test {
 protected:
  void SetUp() override {
    V8IsolateOut made = v8_isolateNew(nullptr);
    ASSERT_NE(made.ptr, nullptr);
    iso_ = made.ptr;
    // The allocator comes back beside the isolate and has to be kept, because v8_isolateDispose
    // takes both.
    allocator_ = made.allocator;
    V8ContextOut ctx = v8_contextNew(iso_);
    ASSERT_FALSE(ctx.exception.has_caught);
    ctx_ = ctx.ptr;
  }

  // Releases from the inside out: value handles need the isolate, and the context has to go before
  // the isolate that holds it. A test that releases these earlier must also empty cells_ and null
  // the pointers, since gtest runs this after the test body in any case.
  void TearDown() override {
    for (V8ValuePtr cell : cells_) v8_valueDispose(iso_, cell);
    v8_contextDispose(iso_, ctx_);
    v8_isolateDispose(iso_, allocator_);
  }

  // The completion value of `source`, released in TearDown.
  V8ValuePtr Eval(const char* source) {
    // The script handle goes right after the run, as the value has a handle of its own. Both steps
    // expect no exception, so a source that is meant to throw has to catch inside the script.
    V8ScriptOut script = v8_scriptCompile(iso_, ctx_, source, false);
    EXPECT_FALSE(script.exception.has_caught) << source;
    V8ValueOut value = v8_scriptRun(iso_, ctx_, script.ptr);
    v8_scriptDispose(iso_, script.ptr);
    EXPECT_FALSE(value.exception.has_caught) << source;
    v8_exceptionDispose(value.exception);
    return Keep(value.ptr);
  }

  // Null passes through unrecorded, so a call can be wrapped before its result is checked. Keep a
  // handle once: a second entry would dispose it twice.
  V8ValuePtr Keep(V8ValuePtr cell) {
    if (cell != nullptr) cells_.push_back(cell);
    return cell;
  }

  // Takes over the text: it copies by length and then disposes it, so one V8String may be passed
  // once. A null text and an empty one both come out as "".
  std::string Text(V8String text) {
    std::string out = text.ptr == nullptr ? "" : std::string(text.ptr, text.length);
    v8_stringDispose(text);
    return out;
  }

  // Strings come back with their quotes, and undefined as the bare word undefined, which lets a
  // test tell the two apart.
  std::string Json(V8ValuePtr value) { return Text(v8_jsonStringify(iso_, ctx_, value)); }

  V8IsolatePtr iso_ = nullptr;
  V8AllocatorPtr allocator_ = nullptr;
  V8ContextPtr ctx_ = nullptr;
  std::vector<V8ValuePtr> cells_;
};

// Every result record is all zero for a null isolate, context or handle.
TEST_F(FlatApiTest, NullArgumentsGiveZeroResults) {
  // An ordinary live object, so that in the rows using it the null is what stops the call.
  V8ValuePtr v = Eval("({})");
  // The calls differ in their parameters; wrapping them in functions lets one loop run them and
  // name the row that fails.
  const std::vector<std::pair<const char*, std::function<V8ValueOut()>>> calls = {
      {"scriptRun", [&] { return v8_scriptRun(iso_, ctx_, nullptr); }},
      {"functionCall", [&] { return v8_functionCall(iso_, ctx_, v, nullptr, 0, nullptr); }},
      {"functionCall argv", [&] { return v8_functionCall(iso_, ctx_, v, v, 1, nullptr); }},
      {"callbackGet", [&] { return v8_functionCallbackGet(iso_, nullptr, 0); }},
      {"newUndefined", [&] { return v8_valueNewUndefined(nullptr); }},
      {"newString", [&] { return v8_valueNewString(iso_, nullptr); }},
      {"newSymbol", [&] { return v8_valueNewSymbol(iso_, nullptr); }},
      {"newBigInt", [&] { return v8_valueNewBigInt(iso_, nullptr, 0, 0, nullptr); }},
      {"toString", [&] { return v8_valueToString(iso_, nullptr, v); }},
      {"toBoolean", [&] { return v8_valueToBoolean(nullptr, v); }},
      {"getProperty", [&] { return v8_objectGetProperty(iso_, ctx_, v, nullptr); }},
      {"jsonParse", [&] { return v8_jsonParse(iso_, ctx_, nullptr, 0); }},
      {"promiseResult", [&] { return v8_promiseResult(iso_, ctx_, nullptr); }},
      {"throwError", [&] { return v8_isolateThrowError(iso_, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    V8ValueOut out = call();
    EXPECT_EQ(out.ptr, nullptr) << name;
    // No exception is reported either. This is how a caller tells a refused argument, with a null
    // pointer and nothing caught, from a script that threw.
    EXPECT_FALSE(out.exception.has_caught) << name;
  }
  // These return other record types or plain values, so they do not fit the table above.
  EXPECT_EQ(v8_contextNew(nullptr).ptr, nullptr);
  EXPECT_EQ(v8_objectNew(iso_, nullptr).ptr, nullptr);
  EXPECT_EQ(v8_scriptCompileOrigin(iso_, ctx_, "1", nullptr, false).ptr, nullptr);
  // The data pointer is not null here; the length of zero alone gives no result.
  EXPECT_EQ(v8_cachedDataNew(iso_, reinterpret_cast<const uint8_t*>("x"), 0).ptr, nullptr);
  EXPECT_FALSE(v8_objectSetProperty(iso_, ctx_, v, "a", nullptr));
  EXPECT_FALSE(v8_objectSetLazyProperty(iso_, ctx_, v, "a", nullptr));
  EXPECT_FALSE(v8_valueIsObject(iso_, nullptr));
  EXPECT_EQ(v8_functionCallbackLength(nullptr), 0);
  EXPECT_EQ(v8_valueAsString(nullptr, v).ptr, nullptr);
  // Disposing null or an all-zero record must simply return, so cleanup code may pass on an empty
  // result unchecked.
  v8_valueDispose(nullptr, nullptr);
  v8_stringDispose(V8String{});
  v8_exceptionDispose(V8Exception{});
}

TEST_F(FlatApiTest, EqualityFlavours) {
  V8ValuePtr nan = Eval("NaN");
  V8ValuePtr null_value = Eval("null");
  V8ValuePtr undefined = Eval("undefined");
  // NaN is the value on which strict equality and SameValue disagree: === says no, Object.is says
  // yes.
  EXPECT_FALSE(v8_valueStrictEquals(iso_, nan, nan));
  EXPECT_TRUE(v8_valueSameValue(iso_, nan, nan));
  // Loose equality takes the context too, since == may run script, such as a valueOf method, to
  // convert an operand.
  EXPECT_TRUE(v8_valueEquals(iso_, ctx_, null_value, undefined));
  EXPECT_FALSE(v8_valueStrictEquals(iso_, null_value, undefined));
  // The description does not identify a symbol: two made from the same text are two different
  // values.
  V8ValuePtr a = Keep(v8_valueNewSymbol(iso_, "same").ptr);
  V8ValuePtr b = Keep(v8_valueNewSymbol(iso_, "same").ptr);
  EXPECT_FALSE(v8_valueStrictEquals(iso_, a, b));
}

TEST_F(FlatApiTest, CastsTestTheKindFirst) {
  V8ValuePtr promise = Eval("Promise.resolve(1)");
  V8ValuePtr object = Eval("({})");
  // A promise made by script passes the resolver cast as well, while a plain object gives null
  // rather than an unusable handle.
  V8PromiseResolverOut resolver = v8_valueCastToPromiseResolver(iso_, promise);
  EXPECT_NE(Keep(resolver.ptr), nullptr);
  EXPECT_EQ(v8_valueCastToPromiseResolver(iso_, object).ptr, nullptr);
  EXPECT_EQ(v8_valueCastToArray(iso_, object).ptr, nullptr);
  EXPECT_NE(Keep(v8_valueCastToObject(iso_, promise).ptr), nullptr);
  // An object that is no promise also reads as pending, so this state does not prove that the
  // value is a promise.
  EXPECT_EQ(v8_promiseState(iso_, ctx_, object), V8PromiseState_kPending);
  EXPECT_EQ(v8_promiseState(iso_, ctx_, promise), V8PromiseState_kFulfilled);
  // Promise.resolve(1) is fulfilled from the start, so its result can be read without running any
  // microtasks.
  V8ValueOut result = v8_promiseResult(iso_, ctx_, promise);
  EXPECT_EQ(Json(Keep(result.ptr)), "1");
  // A pending promise has no result to read.
  V8ValuePtr pending = Eval("new Promise(() => {})");
  EXPECT_EQ(v8_promiseResult(iso_, ctx_, pending).ptr, nullptr);
  // The number 7 is a primitive and cannot take a property; the call answers false instead of
  // boxing it.
  EXPECT_FALSE(v8_objectSetProperty(iso_, ctx_, Eval("7"), "a", object));
  // A producer must be a function.
  EXPECT_FALSE(v8_objectSetLazyProperty(iso_, ctx_, object, "a", object));
  // Here the producer fits and the target does not, so the two conditions are checked apart.
  EXPECT_FALSE(v8_objectSetLazyProperty(iso_, ctx_, Eval("7"), "a", Eval("(() => 1)")));
}

TEST_F(FlatApiTest, BigIntWords) {
  const uint64_t five = 5;
  // The arguments after the context are the sign bit, the word count and the words: 1, 1 and {5}
  // make -5. The magnitude stays unsigned and the sign travels separately.
  V8ValueOut minus_five = v8_valueNewBigInt(iso_, ctx_, 1, 1, &five);
  ASSERT_NE(Keep(minus_five.ptr), nullptr);
  EXPECT_EQ(Text(v8_valueAsString(iso_, minus_five.ptr)), "-5");

  V8BigInt zero = v8_valueAsBigInt(iso_, ctx_, Eval("0n"));
  // Zero has no words but still a pointer that is not null. That keeps it apart from a value that
  // is no BigInt, whose words are null, as the last check here shows.
  EXPECT_NE(zero.words, nullptr);
  EXPECT_EQ(zero.word_count, 0);
  EXPECT_EQ(zero.sign_bit, 0);
  v8_bigIntDispose(zero);

  V8BigInt big = v8_valueAsBigInt(iso_, ctx_, Eval("-(2n ** 64n + 3n)"));
  // Must hold before words[0] and words[1] are read. Words are 64 bits wide with the lowest first:
  // 2^64 + 3 is 3 in the first word and 1 in the second, with the minus in sign_bit.
  ASSERT_EQ(big.word_count, 2);
  EXPECT_EQ(big.words[0], 3u);
  EXPECT_EQ(big.words[1], 1u);
  EXPECT_EQ(big.sign_bit, 1);
  v8_bigIntDispose(big);

  // Reading does not convert: the number 1 has an integral value but is not a BigInt.
  V8BigInt from_number = v8_valueAsBigInt(iso_, ctx_, Eval("1"));
  EXPECT_EQ(from_number.words, nullptr);
}

TEST_F(FlatApiTest, ConversionsIntoValues) {
  struct Case {
    const char* source;
    // The conversions in the table share this signature, so a row can name the function directly.
    V8ValueOut (*convert)(V8IsolatePtr, V8ContextPtr, V8ValuePtr);
    const char* want;  // JSON of the result; null: no result
    bool caught;
  };
  // An array index must be in canonical form, so '07' and '-1' give no result, yet nothing is
  // thrown. Integer conversion cuts 12.7 to 12, and -1 as uint32 wraps to 2^32 - 1. 'x' becomes
  // NaN, which JSON writes as null: that row wants the text "null", not a missing result. A symbol
  // refuses ToString but has a detail string, and 1.5 has no exact BigInt, so it throws.
  const Case cases[] = {
      {"'7'", v8_valueToArrayIndex, "7", false},
      {"'07'", v8_valueToArrayIndex, nullptr, false},
      {"'-1'", v8_valueToArrayIndex, nullptr, false},
      {"'12.7'", v8_valueToInteger, "12", false},
      {"-1", v8_valueToUint32, "4294967295", false},
      {"'x'", v8_valueToNumber, "null", false},
      {"Symbol()", v8_valueToString, nullptr, true},
      {"Symbol('d')", v8_valueToDetailString, R"x("Symbol(d)")x", false},
      {"1.5", v8_valueToBigInt, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    V8ValueOut out = c.convert(iso_, ctx_, Eval(c.source));
    EXPECT_EQ(out.exception.has_caught, c.caught);
    // Disposed for the rows without an exception too, where the record is empty.
    v8_exceptionDispose(out.exception);
    if (c.want == nullptr) {
      EXPECT_EQ(out.ptr, nullptr);
    } else {
      EXPECT_EQ(Json(Keep(out.ptr)), c.want);
    }
  }
  // Undefined has no object form, so this conversion throws. It returns an object record and
  // therefore stands outside the table.
  V8ObjectOut boxed = v8_valueToObject(iso_, ctx_, Eval("undefined"));
  EXPECT_EQ(boxed.ptr, nullptr);
  EXPECT_TRUE(boxed.exception.has_caught);
  v8_exceptionDispose(boxed.exception);
  // The calls that read plain C++ values have no exception record; a symbol, which cannot become a
  // number, reads as NaN.
  EXPECT_TRUE(std::isnan(v8_valueAsNumber(iso_, ctx_, Eval("Symbol()"))));
  EXPECT_TRUE(v8_valueAsBoolean(iso_, Eval("'x'")));
  // Int32 conversion wraps modulo 2^32: 2147483648 - 4294967296 is -2147483648.
  EXPECT_EQ(v8_valueAsInt32(iso_, ctx_, Eval("2**31")), INT32_MIN);
}

TEST_F(FlatApiTest, PropertyNamesFollowForIn) {
  // The array has one property of each sort: own indices, an enumerable inherited name, an
  // inherited name that is not enumerable, and a symbol key.
  V8ValuePtr array = Eval(
      "const proto = {inherited: 1}; Object.defineProperty(proto, 'hidden', {value: 2, "
      "enumerable: false}); const a = [10, 20]; Object.setPrototypeOf(a, proto); "
      "a[Symbol('s')] = 3; a");
  V8ArrayOut names = v8_objectGetPropertyNames(iso_, ctx_, array);
  ASSERT_NE(Keep(names.ptr), nullptr);
  // Indices come as strings and before the inherited name. The hidden name, the symbol and the
  // array's own length are left out, as for-in does.
  EXPECT_EQ(Json(names.ptr), R"(["0","1","inherited"])");
  EXPECT_EQ(v8_arrayLength(iso_, ctx_, names.ptr), 3u);
  // A length property does not make an array; other objects count as 0.
  EXPECT_EQ(v8_arrayLength(iso_, ctx_, Eval("({length: 4})")), 0u);
}

TEST_F(FlatApiTest, ObjectAccessorsAndIndices) {
  V8ValuePtr object = Eval("({get bad() { throw new Error('getter'); }, ok: 1})");
  // A missing property is a successful read of undefined with a real handle, unlike the throwing
  // getter below, which gives no handle.
  V8ValueOut missing = v8_objectGetProperty(iso_, ctx_, object, "nope");
  EXPECT_EQ(Json(Keep(missing.ptr)), "undefined");
  V8ValueOut bad = v8_objectGetProperty(iso_, ctx_, object, "bad");
  EXPECT_EQ(bad.ptr, nullptr);
  EXPECT_TRUE(bad.exception.has_caught);
  EXPECT_EQ(Text(bad.exception.message), "Uncaught Error: getter");
  // Text has already released the message. The field is blanked so that v8_exceptionDispose does
  // not release it a second time.
  bad.exception.message = V8String{};
  v8_exceptionDispose(bad.exception);
  EXPECT_TRUE(v8_objectHasProperty(iso_, ctx_, object, "toString"));  // through the prototype

  V8ValuePtr two = Eval("2");
  EXPECT_TRUE(v8_objectSetIndex(iso_, ctx_, object, 4, two));
  EXPECT_TRUE(v8_objectHasIndex(iso_, ctx_, object, 4));
  // The number 2 used as a key names the property "2", the same one an index call would reach.
  EXPECT_TRUE(v8_objectSetValue(iso_, ctx_, object, two, two));
  EXPECT_EQ(Json(Keep(v8_objectGetValue(iso_, ctx_, object, two).ptr)), "2");
  EXPECT_TRUE(v8_objectDeleteIndex(iso_, ctx_, object, 4));
  // Looks through a value key for what the index call just deleted, so both ways must reach the
  // same property.
  EXPECT_FALSE(v8_objectHasValue(iso_, ctx_, object, Eval("4")));
  // The getter has to go before the object is written as JSON, which would run it and throw.
  // Integer keys are listed first, hence "2" ahead of ok.
  EXPECT_TRUE(v8_objectDeleteProperty(iso_, ctx_, object, "bad"));
  EXPECT_EQ(Json(object), R"({"2":2,"ok":1})");
}

TEST_F(FlatApiTest, ArraysAndObjectsOfEachKind) {
  V8ValuePtr one = Eval("1");
  // A single null element makes the whole call fail; no shorter array and no hole comes back. The
  // slot is filled further down and the same call then works.
  V8ValuePtr values[] = {one, nullptr};
  EXPECT_EQ(v8_arrayNewValues(iso_, ctx_, 2, values).ptr, nullptr);
  // With a count of zero the values pointer is not needed.
  V8ArrayOut empty = v8_arrayNewValues(iso_, ctx_, 0, nullptr);
  EXPECT_EQ(Json(Keep(empty.ptr)), "[]");
  values[1] = Eval("'two'");
  EXPECT_EQ(Json(Keep(v8_arrayNewValues(iso_, ctx_, 2, values).ptr)), R"([1,"two"])");
  EXPECT_EQ(v8_arrayLength(iso_, ctx_, Keep(v8_arrayNewLength(iso_, ctx_, 3).ptr)), 3u);

  struct Case {
    V8ObjectOut out;
    bool (*test)(V8IsolatePtr, V8ValuePtr);
  };
  // The objects are all made while the table is built, before the loop checks and keeps the first
  // one.
  const Case cases[] = {
      {v8_objectNewMap(iso_, ctx_), v8_valueIsMap},
      {v8_objectNewSet(iso_, ctx_), v8_valueIsSet},
      {v8_objectNewDate(iso_, ctx_, 0), v8_valueIsDate},
      {v8_objectNewString(iso_, ctx_, "s"), v8_valueIsStringObject},
      {v8_objectNewSymbol(iso_, ctx_, "s"), v8_valueIsSymbolObject},
      {v8_objectNewNumber(iso_, ctx_, 1), v8_valueIsNumberObject},
      {v8_objectNewBoolean(iso_, ctx_, true), v8_valueIsBooleanObject},
      {v8_objectNewBigInt(iso_, ctx_, 9), v8_valueIsBigIntObject},
      {v8_objectNewArray(iso_, ctx_, 2), v8_valueIsArray},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Keep(c.out.ptr), nullptr);
    EXPECT_TRUE(c.test(iso_, c.out.ptr));
    // Wrapper objects such as the Number one are objects, not primitives, so the general test must
    // hold beside the specific one.
    EXPECT_TRUE(v8_valueIsObject(iso_, c.out.ptr));
  }
}

TEST_F(FlatApiTest, RegularExpressions) {
  // An unclosed group is a syntax error, reported as a caught exception just as the RegExp
  // constructor would throw it.
  V8ObjectOut bad = v8_objectNewRegExp(iso_, ctx_, "(", V8RegExpFlags_kNone);
  EXPECT_EQ(bad.ptr, nullptr);
  EXPECT_TRUE(bad.exception.has_caught);
  EXPECT_NE(Text(bad.exception.message).find("SyntaxError"), std::string::npos);
  bad.exception.message = V8String{};
  v8_exceptionDispose(bad.exception);
  // The flags are a bit set; 3 turns on two of them, seen as g and i in the text below.
  V8ObjectOut flags = v8_objectNewRegExp(iso_, ctx_, "a+", 3);
  ASSERT_NE(Keep(flags.ptr), nullptr);
  EXPECT_EQ(Text(v8_valueAsString(iso_, Keep(v8_valueToString(iso_, ctx_, flags.ptr).ptr))),
            "/a+/gi");
  // The pattern is valid here, so it is the flag that leaves the call without a result.
  EXPECT_EQ(v8_objectNewRegExp(iso_, ctx_, "a", V8RegExpFlags_kUnicodeSets).ptr, nullptr);
}

TEST_F(FlatApiTest, CodeCaches) {
  // An unbound script belongs to no context. It gives the code cache, and has to be bound before
  // it can run.
  V8UnboundScriptOut unbound = v8_unboundScriptCompileOrigin(iso_, ctx_, "6 * 7", "c.js", true);
  ASSERT_NE(unbound.ptr, nullptr);
  EXPECT_EQ(Text(v8_unboundScriptGetOrigin(iso_, ctx_, unbound.ptr)), "c.js");
  V8CachedDataOut cache = v8_unboundScriptCreateCodeCache(iso_, ctx_, unbound.ptr);
  ASSERT_NE(cache.ptr, nullptr);
  V8ScriptOut bound = v8_unboundScriptBindToContext(iso_, ctx_, unbound.ptr);
  ASSERT_NE(bound.ptr, nullptr);
  EXPECT_EQ(Text(v8_scriptGetOrigin(iso_, ctx_, bound.ptr)), "c.js");
  EXPECT_EQ(Json(Keep(v8_scriptRun(iso_, ctx_, bound.ptr).ptr)), "42");

  // Bytes that are no code cache. Making the data object does not look at them, so the rejected
  // mark is still false until a compile has tried them.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  V8CachedDataOut foreign = v8_cachedDataNew(iso_, junk, sizeof(junk));
  ASSERT_NE(foreign.ptr, nullptr);
  EXPECT_FALSE(v8_cachedDataRejected(iso_, foreign.ptr));
  // A source the isolate has not compiled yet: a compilation-cache hit consults no code cache.
  V8ScriptOut with_cache = v8_scriptCompileOriginData(iso_, ctx_, "7 * 6", "other.js", foreign.ptr);
  // Rejected data does not fail the compile: the script is built from its source and still runs to
  // 42.
  ASSERT_NE(with_cache.ptr, nullptr);
  EXPECT_TRUE(v8_cachedDataRejected(iso_, foreign.ptr));
  EXPECT_EQ(Json(Keep(v8_scriptRun(iso_, ctx_, with_cache.ptr).ptr)), "42");
  EXPECT_NE(v8_cachedDataVersionTag(), 0u);

  // These handles never went through Keep, so they are released here, while the isolate is alive.
  v8_scriptDispose(iso_, with_cache.ptr);
  v8_scriptDispose(iso_, bound.ptr);
  v8_cachedDataDispose(iso_, foreign.ptr);
  v8_cachedDataDispose(iso_, cache.ptr);
  v8_unboundScriptDispose(iso_, unbound.ptr);
}

// Lets its exception out on purpose; nothing in the function itself catches it.
void ThrowingEntry(V8FunctionCallbackInfo) { throw std::runtime_error("escaped"); }

// Answers 40 plus the number of arguments, so the result shows what count arrived: two arguments
// give 42, none gives 40.
void AnswerEntry(V8FunctionCallbackInfo info) {
  v8_functionCallbackSetReturnInt32(info.ptr, 40 + v8_functionCallbackLength(info.ptr));
}

// An entry point that throws never unwinds through the engine: the script sees an Error.
TEST_F(FlatApiTest, TrampolineContainsHostExceptions) {
  V8CallbackPtr record = v8_functionCallbackNew(ThrowingEntry, 1);
  V8FunctionOut fn = v8_functionNew(iso_, ctx_, record);
  ASSERT_NE(Keep(fn.ptr), nullptr);
  V8ObjectOut global = v8_contextGlobal(iso_, ctx_);
  ASSERT_TRUE(v8_objectSetProperty(iso_, ctx_, Keep(global.ptr), "thrower", fn.ptr));
  // The script sees a fixed message. The text "escaped" from the C++ exception does not get
  // through.
  EXPECT_EQ(Json(Eval("try { thrower(); 'no' } catch (e) { e.message }")),
            R"("host function failed")");
  v8_valueDispose(iso_, fn.ptr);
  // The handle was disposed by hand just above, so it must leave the list or TearDown would
  // dispose it again.
  cells_.erase(std::find(cells_.begin(), cells_.end(), fn.ptr));
  v8_functionCallbackDispose(record);
  EXPECT_EQ(v8_functionCallbackNew(nullptr, 2), nullptr);
}

// A watch tells once the engine has freed its function, and not while anything holds it.
TEST_F(FlatApiTest, FunctionWatchTellsWhenTheFunctionIsFreed) {
  auto count = [](void* arg) { ++*static_cast<int*>(arg); };
  int ignored = 0;
  // A plain object or null gets no watch, so the counter passed here is never touched.
  EXPECT_EQ(v8_functionWatchNew(iso_, Eval("({})"), count, &ignored), nullptr);
  EXPECT_EQ(v8_functionWatchNew(iso_, nullptr, count, &ignored), nullptr);

  // Eval keeps this handle in cells_, which holds the function through both collections below.
  V8ValuePtr held = Eval("(function held() {})");
  int held_freed = 0;
  V8FunctionWatchPtr held_watch = v8_functionWatchNew(iso_, held, count, &held_freed);
  ASSERT_NE(held_watch, nullptr);
  // Kept by the script only, then let go by it.
  V8ScriptOut script = v8_scriptCompile(iso_, ctx_, "var kept = function kept() {}; kept", false);
  // Run by hand rather than with Eval, which would keep the handle and so hold the function. Once
  // this handle is disposed, the script's global variable alone holds it.
  V8ValueOut kept = v8_scriptRun(iso_, ctx_, script.ptr);
  v8_scriptDispose(iso_, script.ptr);
  int kept_freed = 0;
  V8FunctionWatchPtr kept_watch = v8_functionWatchNew(iso_, kept.ptr, count, &kept_freed);
  ASSERT_NE(kept_watch, nullptr);
  v8_valueDispose(iso_, kept.ptr);

  v8_isolateCollectGarbage(iso_);
  EXPECT_EQ(held_freed, 0);
  EXPECT_EQ(kept_freed, 0);
  // Drops the last reference, so the next collection may free the function and the count goes from
  // 0 to 1.
  Eval("kept = undefined");
  v8_isolateCollectGarbage(iso_);
  EXPECT_EQ(held_freed, 0);
  EXPECT_EQ(kept_freed, 1);
  // A watch that has told still has to be freed by its owner.
  v8_functionWatchFree(kept_watch);
  // Freed with its isolate: the watch stays silent and goes without the engine.
  TearDown();
  // gtest calls TearDown once more after the body; with the list empty and the pointers null it
  // finds none of the released handles.
  cells_.clear();
  ctx_ = nullptr;
  iso_ = nullptr;
  allocator_ = nullptr;
  EXPECT_EQ(held_freed, 0);
  v8_functionWatchFree(held_watch);
}

TEST_F(FlatApiTest, TemplatesBuildGlobalsAndInstances) {
  V8CallbackPtr record = v8_functionCallbackNew(AnswerEntry, 3);
  V8FunctionTemplateOut fn_template = v8_functionTemplateNew(iso_, record);
  ASSERT_NE(fn_template.ptr, nullptr);
  V8ObjectTemplateOut global_template = v8_objectTemplateNew(iso_);
  ASSERT_NE(global_template.ptr, nullptr);
  V8ObjectTemplateOut inner = v8_objectTemplateNew(iso_);
  // A template takes primitive values such as this string; an object of a live context is refused.
  V8ValuePtr text = Keep(v8_valueNewString(iso_, "templated").ptr);
  EXPECT_TRUE(
      v8_objectTemplateSetValue(iso_, inner.ptr, "label", text, V8PropertyAttribute_ReadOnly));
  EXPECT_FALSE(v8_objectTemplateSetValue(iso_, inner.ptr, "obj", Eval("({})"), 0));
  EXPECT_TRUE(
      v8_objectTemplateSetFunction(iso_, global_template.ptr, "answer", fn_template.ptr, 0));
  EXPECT_TRUE(v8_objectTemplateSetObject(iso_, global_template.ptr, "inner", inner.ptr, 0));

  // The template shapes the new global object, so answer and inner are plain global names for
  // scripts there.
  V8ContextOut templated = v8_contextNewTemplate(iso_, global_template.ptr);
  ASSERT_NE(templated.ptr, nullptr);
  V8ScriptOut script = v8_scriptCompile(iso_, templated.ptr,
                                        "inner.label = 'x'; [answer(1, 2), inner.label]", false);
  // Two arguments give 40 + 2. The assignment to the read-only label is ignored without an error,
  // as the script is not in strict mode, so the old text is read back.
  V8ValueOut result = v8_scriptRun(iso_, templated.ptr, script.ptr);
  // Json would use ctx_; this value belongs to the other context, so the call is spelled out.
  EXPECT_EQ(Text(v8_jsonStringify(iso_, templated.ptr, result.ptr)), R"([42,"templated"])");

  // The same templates also serve the fixture's context: the function is called with no arguments
  // there and gives 40.
  V8FunctionOut from_template = v8_functionTemplateGetFunction(iso_, ctx_, fn_template.ptr);
  ASSERT_NE(Keep(from_template.ptr), nullptr);
  V8ValueOut called = v8_functionCall(iso_, ctx_, from_template.ptr, Eval("undefined"), 0, nullptr);
  EXPECT_EQ(Json(Keep(called.ptr)), "40");
  V8ObjectOut instance = v8_objectTemplateNewInstance(iso_, ctx_, inner.ptr);
  EXPECT_EQ(Json(Keep(instance.ptr)), R"({"label":"templated"})");

  v8_valueDispose(iso_, result.ptr);
  v8_scriptDispose(iso_, script.ptr);
  v8_contextDispose(iso_, templated.ptr);
  v8_objectTemplateDispose(iso_, inner.ptr);
  v8_objectTemplateDispose(iso_, global_template.ptr);
  v8_functionTemplateDispose(iso_, fn_template.ptr);
  // Does TearDown's work early, in the same order, because the callback record may go only after
  // the isolate. Clearing the list and the pointers leaves nothing for TearDown to release twice.
  for (V8ValuePtr cell : cells_) v8_valueDispose(iso_, cell);
  cells_.clear();
  v8_contextDispose(iso_, ctx_);
  ctx_ = nullptr;
  v8_isolateDispose(iso_, allocator_);
  iso_ = nullptr;
  allocator_ = nullptr;
  // The record outlives every engine function made with it.
  v8_functionCallbackDispose(record);
}

}  // namespace
}  // namespace jsengine_test
