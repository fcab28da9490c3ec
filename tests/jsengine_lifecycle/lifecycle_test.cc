// The engine's whole life in one process, which can start it only once: platform made
// once, isolates come and go, then the engine and the platform are torn down.
#include <gtest/gtest.h>

#include "jsengine/jsengine.h"
#include "jsengine/v8_api.h"

namespace {

TEST(EngineLifecycle, StartsRunsAndStopsOnce) {
  jsengine::DisposePlatform();  // without a platform: nothing
  jsengine::InitializePlatform();
  jsengine::InitializePlatform();  // a second call makes no second platform
  ASSERT_TRUE(jsengine::Initialize());
  EXPECT_NE(std::string(v8_version()), "");

  for (int round = 0; round < 3; ++round) {
    auto iso = jsengine::NewIsolate();
    ASSERT_TRUE(iso.ok()) << iso.error().Message();
    auto ctx = jsengine::NewContext(*iso);
    ASSERT_TRUE(ctx.ok());
    auto script = jsengine::NewScriptWithOrigin(*iso, *ctx, "'round ' + 1", "r.js", false);
    ASSERT_TRUE(script.ok());
    auto value = (*script)->Run(*ctx);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)->AsString(), "round 1");
    (*value)->Dispose();
    (*script)->Dispose();
    (*ctx)->Dispose();
    (*iso)->Dispose();
    (*iso)->Dispose();
  }

  jsengine::Dispose();
  jsengine::DisposePlatform();
  jsengine::DisposePlatform();
}

}  // namespace
