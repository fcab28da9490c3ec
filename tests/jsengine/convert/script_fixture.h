// The engine tests' isolate-and-context fixture, with helpers to make script values from
// source text and to read them back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "jsengine/engine_fixture.h"
#include "jsengine/jsengine.h"

namespace utilv8_test {

class ScriptTest : public jsengine_test::EngineTest {
 protected:
  void TearDown() override {
    for (auto& value : kept_) value->Dispose();
    EngineTest::TearDown();
  }

  // The completion value of `source`, disposed in TearDown.
  jsengine::ValuePtr Script(std::string_view source) {
    jsengine::ValuePtr value = Must(Run(source));
    if (value) kept_.push_back(value);
    return value;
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

  std::vector<jsengine::ValuePtr> kept_;
};

}  // namespace utilv8_test
