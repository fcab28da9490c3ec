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
      {"var gets = 0; var p = new Proxy([1, 2, 3], {get(t, k, r) {"
       "  if (k === 'length') gets++; return Reflect.get(t, k, r); }});"
       "Array.prototype.fill.call(p, 9); [gets, p[0], p[2]]",
       "[1,9,9]"},
      // The length, then the start, then the end.
      {"var log = []; var o = {get length() { log.push('length'); return 3; }};"
       "Array.prototype.fill.call(o, 0, {valueOf() { log.push('start'); return 0; }},"
       "  {valueOf() { log.push('end'); return 3; }}); log.join()",
       "\"length,start,end\""},
      // Only own properties tell whether the length is plain data: an inherited "value"
      // is neither taken for it nor called.
      {"var reads = 0, values = 0; Object.defineProperty(Object.prototype, 'value',"
       "  {get() { values++; return 200000; }, configurable: true});"
       "var o = {get length() { reads++; return 200000; }};"
       "Array.prototype.fill.call(o, 1); delete Object.prototype.value;"
       "[reads, values, o[199999], o[200000]]",
       "[1,0,1,null]"},
      {"Object.prototype.value = 200000; var reads = 0;"
       "var o = {get length() { reads++; return 200000; }};"
       "Array.prototype.fill.call(o, 1); delete Object.prototype.value; [reads, o[199999]]",
       "[1,1]"},
      // The length is read once: a setter that empties the array halfway through does not
      // end the fill, which goes on to the length it read first.
      {"var a = new Array(200000);"
       "Object.defineProperty(Array.prototype, 70000, {set(v) { a.length = 0; },"
       "  configurable: true});"
       "var r = a.fill(1); delete Array.prototype[70000];"
       "[r === a, a[0], a[70001], a.length, a[199999], Object.keys(a).length]",
       "[true,null,1,200000,1,129999]"},
      {"var o = {length: 200000};"
       "Object.defineProperty(Object.prototype, 70000, {set(v) {"
       "  Object.defineProperty(o, 'length', {get() { throw new Error('read again'); }}); },"
       "  configurable: true});"
       "Array.prototype.fill.call(o, 1); delete Object.prototype[70000];"
       "[o[69999], o[70000], o[70001], o[199999]]",
       "[1,null,1,1]"},
      {"try { [1, 2].fill(0, 1n); } catch (e) { e instanceof TypeError }", "true"},
      {"try { [1, 2].fill(0, Symbol()); } catch (e) { e instanceof TypeError }", "true"},
      {"var p = Array.prototype.fill.call(5, 1); [typeof p, p instanceof Number]",
       "[\"object\",true]"},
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

// A stop ends the run it stopped and nothing after it: the isolate's next long fill, which
// looks for a stop between its steps, fills everything.
TEST_F(ArrayFillTest, AStopEndsOnlyTheRunItStopped) {
  auto spinning = std::async(std::launch::async, [&] { return Run("for (;;) {}"); });
  // A request that comes before the loop has begun (while its script compiles) may be
  // spent there: it is repeated until the loop has ended.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        iso_->TerminateExecution();
        return spinning.wait_for(1ms) == std::future_status::ready;
      },
      10s));
  EXPECT_FALSE(spinning.get().ok());
  EXPECT_EQ(
      Eval("var b = new Array(70000); var r = b.fill(3); [r === b, typeof r, b[0], b[69999]]"),
      "[true,\"object\",3,3]");
}

}  // namespace
}  // namespace jsengine_test
