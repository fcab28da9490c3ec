/*
 * Checks how host-side wrappers of script values behave: JSON in and out, setting and deleting
 * properties, lazy properties whose value a host callback makes, and use of wrappers after
 * release. A typical test builds an object through the host API, changes it there, then looks at
 * it from a script with Eval. Eval gives the script's result as JSON text, so a string result
 * arrives in quotes, and one that is itself JSON arrives escaped a second time. Lazy property
 * tests count the producer's calls, and since scripts in one test share the context's globals, the
 * order of the Eval calls matters.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace jsengine_test {
namespace {

TEST_F(EngineTest, JsonRoundTripsThroughTheEngine) {
  // Written without spaces, since the result is compared as text and stringifying adds none; key
  // order must survive as well.
  const char* json = R"({"a":1,"b":[true,null,"x"],"c":{"d":1.5}})";
  auto value = Must(jsengine::NewValueJSON(iso_, ctx_, json));
  EXPECT_TRUE(value->IsObject());
  auto text = value->JSONStringify(ctx_);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, json);

  // This cast checks nothing at run time; it relies on the value being an object, as expected
  // above.
  auto object = std::static_pointer_cast<jsengine::Object>(value);
  auto c = object->GetProperty(ctx_, "b");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->IsArray());
}

TEST_F(EngineTest, JsonFailures) {
  // Empty input counts as a syntax error too, not as undefined or null.
  for (const char* text : {"", "[1,]", "{\"a\":}"}) {
    SCOPED_TRACE(text);
    auto value = jsengine::NewValueJSON(iso_, ctx_, text);
    ASSERT_FALSE(value.ok());
    EXPECT_TRUE(value.error().Message().starts_with(
        "v8: failed to create value from json: Uncaught SyntaxError"))
        << value.error().Message();
  }
  // JSON has no form for undefined or a function, so both read as "undefined" at top level, while
  // inside an object such a property is left out, like u below. A cycle or a BigInt makes
  // stringifying throw, which surfaces as an error.
  EXPECT_EQ(Eval("undefined"), "undefined");
  EXPECT_EQ(Eval("(function() {})"), "undefined");
  EXPECT_EQ(Eval("({a: {b: [1, 2]}, u: undefined})"), R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(Eval("const o = {}; o.self = o; o"), "error: v8: failed to json stringify value");
  EXPECT_EQ(Eval("1n"), "error: v8: failed to json stringify value");
}

TEST_F(EngineTest, PropertiesSetDeleteAndRefuse) {
  auto object = jsengine::NewObject(iso_, ctx_);
  ASSERT_TRUE(object.ok());
  auto one = Must(Run("1"));
  // The view is five characters long with a NUL in the middle, yet the property is named "ab": the
  // name ends at the first NUL.
  EXPECT_TRUE((*object)->SetProperty(ctx_, std::string_view("ab\0cd", 5), one));
  auto global = ctx_->Global();
  ASSERT_TRUE(global.ok());
  EXPECT_TRUE((*global)->SetProperty(ctx_, "obj", *object));
  EXPECT_EQ(Eval("JSON.stringify(Object.keys(obj))"), R"("[\"ab\"]")");

  EXPECT_TRUE((*object)->DeleteProperty(ctx_, "ab"));
  // Deleting a name that does not exist succeeds, as the delete operator does in scripts.
  EXPECT_TRUE((*object)->DeleteProperty(ctx_, "never-there"));
  EXPECT_EQ(Eval("Object.keys(obj).length"), "0");

  auto guarded = std::static_pointer_cast<jsengine::Object>(
      Must(Run("({set x(v) { throw new Error('no'); }})")));
  // An exception from a setter comes back as a plain false.
  EXPECT_FALSE(guarded->SetProperty(ctx_, "x", one));
  auto frozen = std::static_pointer_cast<jsengine::Object>(
      Must(Run("Object.defineProperty({}, 'k', {value: 1, configurable: false})")));
  EXPECT_FALSE(frozen->DeleteProperty(ctx_, "k"));
}

// A lazy property is, to scripts, the data property an assignment would have added:
// only the moment its value is made differs.
TEST_F(EngineTest, LazyPropertyIsMadeOnFirstReadAndIsOtherwiseAPlainProperty) {
  int made = 0;
  auto producer = jsengine::NewFunction(iso_, ctx_, [&](jsengine::FunctionCallbackInfo& info) {
    ++made;
    auto value = jsengine::NewObject(info.Isolate(), ctx_);
    ASSERT_TRUE(value.ok());
    // The result is handed over before the wrapper is released; the reader still receives the
    // object afterwards.
    info.SetReturnValue(*value);
    (*value)->Dispose();
  });
  ASSERT_TRUE(producer.ok());
  functions_.push_back(*producer);
  // Each call rebinds the global o to a new object with an unread lazy property. Adding b
  // afterwards lets the key order show that lazy took its place at once, between a and b.
  const auto fresh = [&] {
    auto object = std::static_pointer_cast<jsengine::Object>(Must(Run("var o = {a: 1}; o")));
    EXPECT_TRUE(object->SetLazyProperty(ctx_, "lazy", *producer));
    EXPECT_EQ(Eval("o.b = 2"), "2");
    object->Dispose();
  };

  fresh();
  EXPECT_EQ(Eval("Object.keys(o)"), R"(["a","lazy","b"])");
  EXPECT_EQ(made, 0);
  // Three reads but one producer call: typeof makes the value and later reads get the same object,
  // so the comparison is true.
  EXPECT_EQ(Eval("[typeof o.lazy, o.lazy === o.lazy]"), R"(["object",true])");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Eval("o.lazy = 5; o.lazy"), "5");

  // Asking for the descriptor makes the value; it describes a writable data property.
  fresh();
  EXPECT_EQ(Eval("Object.getOwnPropertyDescriptor(o, 'lazy')"),
            R"({"value":{},"writable":true,"enumerable":true,"configurable":true})");
  EXPECT_EQ(made, 2);

  // Written, deleted or frozen before anyone read it: the producer never runs.
  fresh();
  // Stringify reads the property, but the write has already replaced the lazy value, so the count
  // stays at 2.
  EXPECT_EQ(Eval("o.lazy = 'w'; JSON.stringify(o)"), R"("{\"a\":1,\"lazy\":\"w\",\"b\":2}")");
  fresh();
  EXPECT_EQ(Eval("delete o.lazy; 'lazy' in o"), "false");
  EXPECT_EQ(made, 2);
  fresh();
  // Here the count goes from 2 to 3: the frozen property still yields the producer's object. The
  // assignment is ignored silently because the script is not in strict mode.
  EXPECT_EQ(Eval("Object.freeze(o); o.lazy = 1; [typeof o.lazy, Object.isFrozen(o)]"),
            R"(["object",true])");
  EXPECT_EQ(made, 3);
}

TEST_F(EngineTest, LazyPropertyIsRefusedWhereAnAssignmentWouldNotAddIt) {
  int made = 0;
  auto producer =
      jsengine::NewFunction(iso_, ctx_, [&](jsengine::FunctionCallbackInfo&) { ++made; });
  ASSERT_TRUE(producer.ok());
  functions_.push_back(*producer);
  // In pairs: objects that take no new properties, objects with their own lazy, and objects that
  // inherit it. The setter must not run, and an inherited plain value is refused as well.
  const char* const cases[] = {
      "Object.preventExtensions({})",
      "Object.freeze({})",
      "({lazy: 1})",
      "Object.defineProperty({}, 'lazy', {value: 1})",
      "Object.create({set lazy(v) { throw new Error('setter ran'); }})",
      "Object.create({lazy: 1})",
  };
  for (const char* source : cases) {
    auto object = std::static_pointer_cast<jsengine::Object>(Must(Run(source)));
    // Evaluates the source a second time, so the expected text comes from a separate object that
    // SetLazyProperty never touched.
    const std::string before = Eval(std::string("JSON.stringify(") + source + ")");
    EXPECT_FALSE(object->SetLazyProperty(ctx_, "lazy", *producer)) << source;
    auto global = ctx_->Global();
    ASSERT_TRUE(global.ok());
    EXPECT_TRUE((*global)->SetProperty(ctx_, "o", object));
    (*global)->Dispose();
    EXPECT_EQ(Eval("JSON.stringify(o)"), before) << source;
    object->Dispose();
  }
  EXPECT_EQ(made, 0);
}

TEST_F(EngineTest, LazyPropertyOfAFailingOrReleasedProducer) {
  int calls = 0;
  auto thrower = jsengine::NewFunction(iso_, ctx_, [&](jsengine::FunctionCallbackInfo& info) {
    ++calls;
    auto thrown = info.Isolate()->ThrowError("not now");
    if (thrown.ok()) (*thrown)->Dispose();
  });
  ASSERT_TRUE(thrower.ok());
  functions_.push_back(*thrower);
  auto object = std::static_pointer_cast<jsengine::Object>(Must(Run("var o = {}; o")));
  ASSERT_TRUE(object->SetLazyProperty(ctx_, "lazy", *thrower));
  // The reader gets the exception and the property stays lazy for the next read.
  EXPECT_EQ(Eval("try { o.lazy; 'read' } catch (e) { e.message }"), R"("not now")");
  // A failed read caches nothing, so the second read calls the producer again and the count
  // reaches 2.
  EXPECT_EQ(Eval("try { o.lazy; 'read' } catch (e) { e.message }"), R"("not now")");
  EXPECT_EQ(calls, 2);

  auto released =
      jsengine::NewFunction(iso_, ctx_, [&](jsengine::FunctionCallbackInfo&) { ++calls; });
  ASSERT_TRUE(released.ok());
  ASSERT_TRUE(object->SetLazyProperty(ctx_, "gone", *released));
  (*released)->Dispose();
  // With its producer released before the first read, the property still exists but reads as
  // undefined, and the callback is not run.
  EXPECT_EQ(Eval("[typeof o.gone, 'gone' in o]"), R"(["undefined",true])");
  EXPECT_EQ(calls, 2);
  object->Dispose();
}

TEST_F(EngineTest, GlobalWrappersAreIndependent) {
  auto first = ctx_->Global();
  auto second = ctx_->Global();
  ASSERT_TRUE(first.ok() && second.ok());
  // Two wrappers, one underlying global object: releasing the first must leave the second usable.
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*first)->StrictEquals(*second));
  (*first)->Dispose();
  auto one = Must(Run("1"));
  EXPECT_TRUE((*second)->SetProperty(ctx_, "still", one));
  EXPECT_EQ(Eval("still"), "1");
}

TEST_F(EngineTest, ReleasedContextAndScriptFailWithNullPointer) {
  auto script = jsengine::NewScriptWithOrigin(iso_, ctx_, "", "empty.js", false);
  ASSERT_TRUE(script.ok());
  auto empty = (*script)->Run(ctx_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->IsUndefined());
  EXPECT_EQ(Eval("let x = 3; x * 2"), "6");
  // The ten characters include a NUL after "1 + 1"; the source ends there, giving 2.
  EXPECT_EQ(Eval(std::string_view("1 + 1\0 + 5", 10)), "2");

  auto other = jsengine::NewContext(iso_);
  ASSERT_TRUE(other.ok());
  (*other)->Dispose();
  // Live script, released context; the rerun at the end is the reverse, and both give the same
  // message.
  auto run = (*script)->Run(*other);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), "v8: failed to run script: null pointer");
  auto object = jsengine::NewObject(iso_, *other);
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().Message(), "v8: failed to create object");
  auto global = (*other)->Global();
  ASSERT_FALSE(global.ok());
  EXPECT_EQ(global.error().Message(), "v8: failed to get global context object: null pointer");
  (*script)->Dispose();
  auto rerun = (*script)->Run(ctx_);
  ASSERT_FALSE(rerun.ok());
  EXPECT_EQ(rerun.error().Message(), "v8: failed to run script: null pointer");
}

}  // namespace
}  // namespace jsengine_test
