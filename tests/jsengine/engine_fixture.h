// A fresh isolate and context per test, with helpers to run script text and to hang
// host functions on the global object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "jsengine/jsengine.h"

namespace jsengine_test {

class EngineTest : public testing::Test {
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
    for (auto& fn : functions_) fn->Dispose();
    if (ctx_) ctx_->Dispose();
    if (iso_) iso_->Dispose();
  }

  util::Result<jsengine::ValuePtr> Run(std::string_view source,
                                       std::string_view origin = "test.js") {
    auto script = jsengine::NewScriptWithOrigin(iso_, ctx_, source, origin, false);
    if (!script.ok()) return script.error();
    auto result = (*script)->Run(ctx_);
    (*script)->Dispose();
    return result;
  }

  // The completion value of `source` as JSON text (or "undefined").
  std::string Eval(std::string_view source) {
    auto value = Run(source);
    if (!value.ok()) return "error: " + value.error().Message();
    auto json = (*value)->JSONStringify(ctx_);
    (*value)->Dispose();
    return json.ok() ? *json : "error: " + json.error().Message();
  }

  // A host function on the global object under `name`, disposed in TearDown.
  jsengine::FunctionPtr Install(std::string_view name, jsengine::HostCallback callback) {
    auto fn = jsengine::NewFunction(iso_, ctx_, std::move(callback));
    EXPECT_TRUE(fn.ok()) << fn.error().Message();
    if (!fn.ok()) return nullptr;
    auto global = ctx_->Global();
    EXPECT_TRUE(global.ok());
    EXPECT_TRUE((*global)->SetProperty(ctx_, name, *fn));
    (*global)->Dispose();
    functions_.push_back(*fn);
    return *fn;
  }

  jsengine::ValuePtr Must(util::Result<jsengine::ValuePtr> result) {
    EXPECT_TRUE(result.ok()) << result.error().Message();
    return result.ok() ? *result : nullptr;
  }

  jsengine::IsolatePtr iso_;
  jsengine::ContextPtr ctx_;
  std::vector<jsengine::FunctionPtr> functions_;
};

}  // namespace jsengine_test
