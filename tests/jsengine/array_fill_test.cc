// Array.prototype.fill as scripts see it: the engine's results and errors, long fills done
// in steps that a stop can end between.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "jsengine/engine_fixture.h"
#include "support/wait_until.h"

namespace jsengine_test {
namespace {

using namespace std::chrono_literals;

class ArrayFillTest : public EngineTest {};

TEST_F(ArrayFillTest, FillsAsTheEngineDoes) {
  struct Case {
    const char* source;
    const char* json;
  };
  const Case cases[] = {
      {"[1, 2, 3, 4, 5].fill(0, 1, 3)", "[1,0,0,4,5]"},
      {"[1, 2, 3].fill(9, NaN, -Infinity)", "[1,2,3]"},
      {"[1, 2, 3].fill(9, -2)", "[1,9,9]"},
      {"[1, 2, 3].fill(9, '1', 2.7)", "[1,9,3]"},
      // Long enough to go in steps.
      {"var a = new Array(200000); a.fill(7, 10, -10);"
       "[a[9], a[10], a[199989], a[199990], a.length, Object.keys(a).length]",
       "[null,7,7,null,200000,199980]"},
      {"var o = {length: 200000.5}; var r = Array.prototype.fill.call(o, 1);"
       "[r === o, o[0], o[199999], o[200000], Object.keys(o).length]",
       "[true,1,1,null,200001]"},
      // Whatever a script can watch being read is read once.
      {"var calls = 0; var a = new Array(100000);"
       "a.fill(1, {valueOf() { calls++; return 5; }}); [calls, a[4], a[5], a[99999]]",
       "[1,null,1,1]"},
      {"var reads = 0; var o = {get length() { reads++; return 200000; }};"
       "Array.prototype.fill.call(o, 1); [reads, o[199999]]",
       "[1,1]"},
      {"var gets = 0; var p = new Proxy(new Array(100000), {get(t, k, r) {"
       "  if (k === 'length') gets++; return Reflect.get(t, k, r); }});"
       "Array.prototype.fill.call(p, 2); [gets, p[99999]]",
       "[1,2]"},
      {"new Uint8Array(4).fill(3, 1).join()", "\"0,3,3,3\""},
      {"try { Array.prototype.fill.call(null, 1); } catch (e) { e instanceof TypeError }", "true"},
      {"var f = Array.prototype.fill;"
       "[f.name, f.length, Object.getOwnPropertyDescriptor(Array.prototype, 'fill').enumerable,"
       " (function () { try { new f(); return 'made'; } catch (e) { return e instanceof TypeError; "
       "}"
       " })()]",
       "[\"fill\",1,false,true]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Eval(c.source), c.json);
  }
}

// A fill the engine would carry through a billion elements before looking at a stop.
TEST_F(ArrayFillTest, ALongFillEndsAtTheRunTimeStop) {
  auto filling = std::async(std::launch::async, [&] {
    return Run("Array.prototype.fill.call({length: 1e9}, 0); 'filled'");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return iso_->CurrentRunTime() > 20ms; }));
  iso_->StopAtRunTimeLimit(20ms);
  ASSERT_EQ(filling.wait_for(10s), std::future_status::ready);
  const util::Result<jsengine::ValuePtr> stopped = filling.get();
  ASSERT_FALSE(stopped.ok());
  const auto* exception = util::As<jsengine::Exception>(stopped.error());
  ASSERT_NE(exception, nullptr) << stopped.error().Message();
  EXPECT_TRUE(exception->info().has_terminated);
}

}  // namespace
}  // namespace jsengine_test
