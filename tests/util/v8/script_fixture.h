// A fresh isolate and context per test, with helpers to make script values from source
// text and to read them back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "jsengine/jsengine.h"

namespace utilv8_test {

class ScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    auto iso = jsengine::NewIsolate();
    ASSERT_TRUE(iso.ok()) << iso.error().Message();
    iso_ = *iso;
    auto ctx = jsengine::NewContext(iso_);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    ctx_ = *ctx;
  }

  void TearDown() override {
    for (auto& value : kept_) value->Dispose();
    if (ctx_) ctx_->Dispose();
    if (iso_) iso_->Dispose();
  }

  // The completion value of `source`, disposed in TearDown.
  jsengine::ValuePtr Script(std::string_view source) {
    auto script = jsengine::NewScriptWithOrigin(iso_, ctx_, source, "test.js", false);
    EXPECT_TRUE(script.ok()) << script.error().Message();
    if (!script.ok()) return nullptr;
    auto value = (*script)->Run(ctx_);
    (*script)->Dispose();
    EXPECT_TRUE(value.ok()) << value.error().Message();
    if (!value.ok()) return nullptr;
    kept_.push_back(*value);
    return *value;
  }

  std::vector<jsengine::ValuePtr> Scripts(const std::vector<std::string>& sources) {
    std::vector<jsengine::ValuePtr> values;
    for (const auto& source : sources) values.push_back(Script(source));
    return values;
  }

  // The engine's own JSON text of `value`, to check what a conversion made.
  std::string Json(const jsengine::ValuePtr& value) {
    auto json = value->JSONStringify(ctx_);
    return json.ok() ? *json : "error: " + json.error().Message();
  }

  // A host function on the global object under `name`, disposed in TearDown.
  void Install(std::string_view name, jsengine::HostCallback callback) {
    auto fn = jsengine::NewFunction(iso_, ctx_, std::move(callback));
    ASSERT_TRUE(fn.ok()) << fn.error().Message();
    kept_.push_back(*fn);
    auto global = ctx_->Global();
    ASSERT_TRUE(global.ok()) << global.error().Message();
    EXPECT_TRUE((*global)->SetProperty(ctx_, name, *fn));
    (*global)->Dispose();
  }

  jsengine::IsolatePtr iso_;
  jsengine::ContextPtr ctx_;
  std::vector<jsengine::ValuePtr> kept_;
};

}  // namespace utilv8_test
