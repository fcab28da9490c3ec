// Scripts with module contexts on a real RPC service, with the platform client of the
// test support connected: an isolate per test, a context per script, the root object
// `kuv` on each script's global object, and helpers to run script text and wait for what
// asynchronous answers leave in the script's globals.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsengine/jsengine.h"
#include "kuv/rpc/rpc_service_fixture.h"
#include "kuv/script/event_handler.h"
#include "kuv/script/module_context.h"
#include "support/text_count.h"

namespace kuv {

// One script's engine resources and its module context for the module "tabs".
struct TestScript {
  jsengine::ContextPtr context;
  jsengine::ObjectPtr global;
  jsengine::ObjectPtr kuv;
  std::shared_ptr<ModuleContext> module;
};

class ModuleContextTest : public RPCServiceTest {
 protected:
  void SetUp() override {
    Start(rpc_options_);
    auto iso = jsengine::NewIsolate();
    ASSERT_TRUE(iso.ok()) << iso.error().Message();
    iso_ = *iso;
    script_ = NewScript("ext");
    ASSERT_TRUE(script_.module);
    client_ = Connect();
    ASSERT_TRUE(client_);
  }

  void TearDown() override {
    for (const TestScript& script : scripts_) DrainTasks(script.module);
    for (const auto& handler : handlers_) handler->Dispose();
    for (const auto& value : kept_) {
      if (value) value->Dispose();
    }
    for (const TestScript& script : scripts_) {
      script.kuv->Dispose();
      script.global->Dispose();
      script.context->Dispose();
    }
    if (iso_) iso_->Dispose();
  }

  const std::shared_ptr<PlatformLane>& LaneOf(const std::string& extension) {
    std::shared_ptr<PlatformLane>& lane = lanes_[extension];
    if (!lane) lane = PlatformLane::New();
    return lane;
  }

  TestScript NewScript(const std::string& extension) {
    TestScript script;
    auto context = jsengine::NewContext(iso_);
    EXPECT_TRUE(context.ok()) << context.error().Message();
    if (!context.ok()) return script;
    script.context = *context;
    script.global = *script.context->Global();
    script.kuv = *jsengine::NewObject(iso_, script.context);
    EXPECT_TRUE(script.global->SetProperty(script.context, "kuv", script.kuv));
    script.module = ModuleContext::New(ModuleContextFields{
        .engine = nullptr,
        .logger = logger_,
        .rpc = service_,
        .module = "tabs",
        .version = "",
        .extension = extension,
        .manifest = {},
        .isolate = iso_,
        .context = script.context,
        .global = script.global,
        .kuv = script.kuv,
        .tasks = nullptr,
        .pending_calls = nullptr,
        // The scripts of one extension hear the platform in one lane, as in the engine.
        .platform_lane = LaneOf(extension),
        .engine_work = nullptr,
    });
    scripts_.push_back(script);
    return script;
  }

  // `kuv.tabs` with forwarded functions and events, as the tabs module makes them; the
  // events' dispatch names are registered with the platform channel.
  jsengine::ObjectPtr InstallTabs(const TestScript& script,
                                  const std::vector<std::string>& functions,
                                  const std::vector<std::string>& events) {
    std::vector<util::Error> errors;
    jsengine::ObjectPtr tabs = script.module->NewObject(errors);
    for (const std::string& name : functions) {
      kept_.push_back(script.module->NewFunctionRPC(name, "kuv.tabs." + name, errors, tabs));
    }
    for (const std::string& name : events) {
      auto handler = script.module->NewModuleHandler(name, errors, tabs, "kuv.tabs." + name);
      if (!handler) continue;
      script.module->RegisterRPCOnScript(handler->DispatchMethod(), handler->DispatchListener());
      handlers_.push_back(handler);
    }
    EXPECT_TRUE(errors.empty()) << util::JoinErrors(errors).Message();
    EXPECT_TRUE(script.kuv->SetProperty(script.context, "tabs", tabs));
    kept_.push_back(tabs);
    return tabs;
  }

  // A host function on the script's global object.
  void InstallGlobal(const TestScript& script, std::string_view name,
                     jsengine::HostCallback callback) {
    std::vector<util::Error> errors;
    kept_.push_back(script.module->NewFunction(name, errors, script.global, std::move(callback)));
    EXPECT_TRUE(errors.empty()) << util::JoinErrors(errors).Message();
  }

  // The JSON text of the completion value of `source` ("undefined" for undefined), or
  // "error: " and the failure.
  std::string Eval(const TestScript& script, std::string_view source) {
    auto compiled = jsengine::NewScriptWithOrigin(iso_, script.context, source, "test.js", false);
    if (!compiled.ok()) return "error: " + compiled.error().Message();
    auto value = (*compiled)->Run(script.context);
    (*compiled)->Dispose();
    if (!value.ok()) return "error: " + value.error().Message();
    auto json = (*value)->JSONStringify(script.context);
    (*value)->Dispose();
    return json.ok() ? *json : "error: " + json.error().Message();
  }
  std::string Eval(std::string_view source) { return Eval(script_, source); }

  // Waits until `source` evaluates to `expected`; the last value when it does not in time.
  std::string WaitForEval(const TestScript& script, std::string_view source,
                          const std::string& expected,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string last;
    WaitUntil([&] { return (last = Eval(script, source)) == expected; }, timeout);
    return last;
  }
  std::string WaitForEval(std::string_view source, const std::string& expected) {
    return WaitForEval(script_, source, expected);
  }

  // Waits until every task the script's queue had has run.
  static void DrainTasks(const std::shared_ptr<ModuleContext>& module) {
    if (!module) return;
    std::promise<void> done;
    module->tasks()->Post([&done] { done.set_value(); });
    done.get_future().wait();
  }

  // How often the log holds `text`.
  size_t LogCount(std::string_view text) const { return testsupport::CountOf(Log(), text); }

  RPCServiceOptions rpc_options_;
  jsengine::IsolatePtr iso_;
  TestScript script_;
  std::vector<TestScript> scripts_;
  std::map<std::string, std::shared_ptr<PlatformLane>> lanes_;
  std::vector<jsengine::ValuePtr> kept_;
  std::vector<std::shared_ptr<EventHandler>> handlers_;
  std::unique_ptr<testsupport::PlatformClient> client_;
};

}  // namespace kuv
