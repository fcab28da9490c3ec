// An isolate whose script allocates without end reaches its heap limit: the script is
// stopped for good instead of the engine ending the process, and other isolates go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "jsengine/engine_access.h"
#include "jsengine/jsengine.h"
#include "support/wait_until.h"

namespace jsengine_test {
namespace {

// Small, so that the limit comes within a few hundred milliseconds.
constexpr size_t kTestHeapLimit = size_t{16} << 20;

// An isolate with the test limit and a context, and what its handler was told.
struct LimitedIsolate {
  LimitedIsolate() {
    auto made = jsengine::NewIsolate(jsengine::IsolateOptions{
        .heap_limit = kTestHeapLimit,
        .on_heap_limit =
            [told = told, told_about = told_about](std::weak_ptr<jsengine::Isolate> reached) {
              ++*told;
              *told_about = std::move(reached);
            },
        .oom_record_path = {},
        .oom_record = {},
    });
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (!made.ok()) return;
    iso = *made;
    auto made_context = jsengine::NewContext(iso);
    EXPECT_TRUE(made_context.ok()) << made_context.error().Message();
    if (made_context.ok()) context = *made_context;
  }

  ~LimitedIsolate() {
    for (const jsengine::FunctionPtr& function : functions) function->Dispose();
    if (context) context->Dispose();
    if (iso) iso->Dispose();
  }

  util::Result<jsengine::ValuePtr> Run(const std::string& source) const {
    auto script = jsengine::NewScriptWithOrigin(iso, context, source, "hog.js", false);
    if (!script.ok()) return script.error();
    auto result = (*script)->Run(context);
    (*script)->Dispose();
    return result;
  }

  // The global function `name`, as the script defined it.
  jsengine::FunctionPtr Global(const std::string& name) {
    auto global = context->Global();
    EXPECT_TRUE(global.ok());
    if (!global.ok()) return nullptr;
    auto value = (*global)->GetProperty(context, name);
    (*global)->Dispose();
    EXPECT_TRUE(value.ok());
    if (!value.ok()) return nullptr;
    auto function = (*value)->CastToFunction();
    (*value)->Dispose();
    EXPECT_TRUE(function.ok());
    if (!function.ok()) return nullptr;
    functions.push_back(*function);
    return *function;
  }

  std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::weak_ptr<jsengine::Isolate>> told_about =
      std::make_shared<std::weak_ptr<jsengine::Isolate>>();
  jsengine::IsolatePtr iso;
  jsengine::ContextPtr context;
  std::vector<jsengine::FunctionPtr> functions;
};

bool Terminated(const util::Error& err) {
  const auto* exception = util::As<jsengine::Exception>(err);
  return exception != nullptr && exception->info().has_terminated;
}

struct HogCase {
  const char* name;
  const char* source;
};

void PrintTo(const HogCase& c, std::ostream* os) { *os << c.name; }

class HeapLimitTest : public testing::TestWithParam<HogCase> {};

TEST_P(HeapLimitTest, StopsTheScriptForGoodAndSparesOtherIsolates) {
  LimitedIsolate bystander;
  ASSERT_TRUE(bystander.context);
  LimitedIsolate hog;
  ASSERT_TRUE(hog.context);

  util::Result<jsengine::ValuePtr> result = hog.Run(GetParam().source);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(Terminated(result.error())) << result.error().Message();
  EXPECT_EQ(result.error().Message(),
            "v8: failed to run script: execution terminated: the isolate reached its heap limit "
            "of 16 MiB");
  EXPECT_TRUE(hog.iso->HeapLimitReached());
  EXPECT_EQ(hog.told->load(), 1);
  EXPECT_EQ(hog.told_about->lock(), hog.iso);

  // New calls fail at once, as on a disposed isolate.
  EXPECT_EQ(hog.Run("1").error().Message(),
            "v8: failed to compile script with origin: null pointer");
  EXPECT_EQ(jsengine::NewValueString(hog.iso, "x").error().Message(),
            "v8: failed to create string value: null pointer");

  EXPECT_FALSE(bystander.iso->HeapLimitReached());
  auto sum = bystander.Run("var kept = new Array(1000).fill(1); kept.length + 1");
  ASSERT_TRUE(sum.ok()) << sum.error().Message();
  EXPECT_EQ((*sum)->AsInteger(bystander.context), 1001);
  (*sum)->Dispose();
  EXPECT_EQ(bystander.told->load(), 0);

  hog.iso->Dispose();
  EXPECT_EQ(hog.told->load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Hogs, HeapLimitTest,
    testing::Values(
        HogCase{"ArraysFilledByABuiltin",
                "var hog = []; for (;;) hog.push(new Array(250000).fill(1));"},
        HogCase{"SmallObjects", "var hog = []; for (var i = 0;; i++) hog.push({i: i, s: [i]});"},
        HogCase{"Strings", "var hog = []; for (var i = 0;; i++) hog.push('x'.repeat(1000) + i);"},
        HogCase{"ArraysEachBeyondTheLimit",
                "var hog = []; for (;;) hog.push(new Array(3e6).fill(0));"},
        HogCase{"AMapThatKeepsGrowing",
                "var hog = new Map(); for (var i = 0;; i++) hog.set('k' + i, [i]);"},
        // One hash table each, whose next backing store is a single allocation larger
        // than the room a stopped script used to get.
        HogCase{"AMapOfNumbers", "var hog = new Map(), n = 0; for (;;) { hog.set(n, n); n++; }"},
        HogCase{"ASetOfStrings", "var hog = new Set(), n = 0; for (;;) hog.add('k' + (n++));"},
        HogCase{"AnObjectUsedAsADictionary", "var hog = {}, n = 0; for (;;) hog['k' + (n++)] = n;"},
        // The engine's generic fill (for an array whose elements are a dictionary) sets
        // every element before it looks at a stop, holding each key it made.
        HogCase{"ASparseArrayFilledInOneCall", "var hog = new Array(120e6).fill(1.5);"},
        HogCase{"AnArrayLikeFilledInOneCall",
                "var hog = Array.prototype.fill.call({length: 1e9}, 0);"},
        HogCase{"StringsThatDouble",
                "var hog = []; var s = 'xy'; for (;;) { s = s + s; hog.push(s.split('')); }"},
        HogCase{"CaughtAndRetried",
                "var hog = []; for (;;) { try { for (;;) hog.push([1, 2, 3]); } catch (e) {} }"}),
    [](const testing::TestParamInfo<HogCase>& info) { return std::string(info.param.name); });

// Array buffers live outside the heap: with a limit, their memory has the same bound, and
// past it an allocation fails as a RangeError the script may catch, while buffers freed
// again make room.
TEST(HeapLimitArrayBufferTest, BuffersAreBoundedByTheLimit) {
  LimitedIsolate hog;
  ASSERT_TRUE(hog.context);
  const std::string fill = R"(
    var kept = [];
    function fill() {
      try {
        for (var i = 0; i < 64; i++) kept.push(new Uint8Array(1 << 20));
        return -1;
      } catch (e) {
        return e instanceof RangeError ? kept.length : -2;
      }
    }
  )";
  ASSERT_TRUE(hog.Run(fill).ok());
  for (const char* round : {"fill()", "kept = []; fill()"}) {
    auto count = hog.Run(round);
    ASSERT_TRUE(count.ok()) << count.error().Message();
    const int64_t buffers = (*count)->AsInteger(hog.context);
    (*count)->Dispose();
    EXPECT_GT(buffers, 0) << round;
    EXPECT_LE(buffers, int64_t{kTestHeapLimit >> 20}) << round;
  }
  EXPECT_FALSE(hog.iso->HeapLimitReached());
}

// One string flattened in a single allocation, twice the test limit, kept; the script
// allocates nothing after it.
constexpr const char* kOneLargeString =
    "var keep = '\\u1234' + 'x'.repeat(1 << 24); keep.indexOf('y');";

// The engine looks at its limit only when it collects garbage or an allocation fails: a
// run that ends holding more than the limit is stopped as at the limit when it ends.
TEST(HeapLimitAfterRunTest, ARunThatEndsAboveTheLimitIsStopped) {
  LimitedIsolate hog;
  ASSERT_TRUE(hog.context);
  auto kept = hog.Run(kOneLargeString);
  EXPECT_TRUE(hog.iso->HeapLimitReached());
  EXPECT_EQ(hog.told->load(), 1);
  if (kept.ok()) (*kept)->Dispose();
  EXPECT_FALSE(hog.Run("1").ok());

  // Garbage above the limit is not held: a run that made it and let it go goes on.
  LimitedIsolate calm;
  ASSERT_TRUE(calm.context);
  auto dropped = calm.Run(std::string("(function () { ") + kOneLargeString + " })(); 2");
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  (*dropped)->Dispose();
  EXPECT_FALSE(calm.iso->HeapLimitReached());
  EXPECT_EQ(calm.told->load(), 0);
}

// While a run goes on without allocating, the host's request has it look at its heap.
TEST(HeapLimitAfterRunTest, ARequestStopsARunThatHoldsMoreThanTheLimit) {
  LimitedIsolate hog;
  ASSERT_TRUE(hog.context);
  auto running = std::async(std::launch::async,
                            [&] { return hog.Run(std::string(kOneLargeString) + " for (;;) {}"); });
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    hog.iso->RequestHeapCheck();
    return hog.iso->HeapLimitReached();
  }));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const util::Result<jsengine::ValuePtr> stopped = running.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Terminated(stopped.error())) << stopped.error().Message();
  EXPECT_EQ(hog.told->load(), 1);

  // An idle isolate under its limit keeps running, however often it is asked.
  LimitedIsolate calm;
  ASSERT_TRUE(calm.context);
  for (int i = 0; i < 1000; ++i) calm.iso->RequestHeapCheck();
  auto two = calm.Run("var small = 'x'.repeat(1000); 2");
  ASSERT_TRUE(two.ok()) << two.error().Message();
  (*two)->Dispose();
  EXPECT_FALSE(calm.iso->HeapLimitReached());
}

// WebAssembly memories are made outside both the heap and the array buffer allocator, so
// neither bound would see them: an isolate with a limit has no WebAssembly at all, while
// one with the engine's own sizing keeps it. Each memory below reserves 64 MiB, untouched,
// so that the loop stays small should WebAssembly be there.
TEST(HeapLimitWebAssemblyTest, ALimitedIsolateHasNoWebAssemblyMemory) {
  const std::string hog = R"(
    var kept = [], made = 0, error = '';
    try {
      for (; made < 32; made++) kept.push(new WebAssembly.Memory({initial: 1024}));
      kept[0].grow(1);
    } catch (e) {
      error = e.constructor.name;
    }
    [made, error, typeof WebAssembly, typeof globalThis.WebAssembly].join()
  )";
  LimitedIsolate limited;
  ASSERT_TRUE(limited.context);
  auto bounded = limited.Run(hog);
  ASSERT_TRUE(bounded.ok()) << bounded.error().Message();
  EXPECT_EQ((*bounded)->AsString(), "0,ReferenceError,undefined,undefined");
  (*bounded)->Dispose();
  EXPECT_FALSE(limited.iso->HeapLimitReached());

  auto unlimited = jsengine::NewIsolate();
  ASSERT_TRUE(unlimited.ok());
  auto context = jsengine::NewContext(*unlimited);
  ASSERT_TRUE(context.ok());
  auto script = jsengine::NewScriptWithOrigin(*unlimited, *context, "typeof WebAssembly.Memory",
                                              "wasm.js", false);
  ASSERT_TRUE(script.ok());
  auto kept = (*script)->Run(*context);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ((*kept)->AsString(), "function");
  (*kept)->Dispose();
  (*script)->Dispose();
  (*context)->Dispose();
  (*unlimited)->Dispose();
}

// A call already in flight when the limit came (it holds the isolate across several
// engine calls, as a host caller may) starts no script again: the next function it calls
// is stopped before its first statement.
TEST(HeapLimitInFlightTest, ACallInFlightRunsNoFurtherScript) {
  LimitedIsolate limited;
  ASSERT_TRUE(limited.context);
  std::atomic<int> marked{0};
  auto mark = jsengine::NewFunction(limited.iso, limited.context,
                                    [&](jsengine::FunctionCallbackInfo&) { ++marked; });
  ASSERT_TRUE(mark.ok());
  limited.functions.push_back(*mark);
  {
    auto global = limited.context->Global();
    ASSERT_TRUE(global.ok());
    ASSERT_TRUE((*global)->SetProperty(limited.context, "mark", *mark));
    (*global)->Dispose();
  }
  auto defined = limited.Run(
      "function hog() { var h = []; for (;;) h.push(new Array(1000).fill(1)); }\n"
      "function after() { mark(); }");
  ASSERT_TRUE(defined.ok()) << defined.error().Message();
  (*defined)->Dispose();
  const jsengine::FunctionPtr hog = limited.Global("hog");
  const jsengine::FunctionPtr after = limited.Global("after");
  ASSERT_TRUE(hog && after);
  auto global = limited.context->Global();
  ASSERT_TRUE(global.ok());

  jsengine::IsolateReadLock in_flight(limited.iso);
  ASSERT_NE(in_flight.ptr(), nullptr);
  auto hogged = hog->Call(limited.context, *global, {});
  ASSERT_FALSE(hogged.ok());
  EXPECT_TRUE(Terminated(hogged.error())) << hogged.error().Message();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto called = after->Call(limited.context, *global, {});
    ASSERT_FALSE(called.ok());
    EXPECT_TRUE(Terminated(called.error())) << called.error().Message();
  }
  EXPECT_EQ(marked.load(), 0);
  (*global)->Dispose();
}

}  // namespace
}  // namespace jsengine_test
