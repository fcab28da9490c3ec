// One script's engine side for the benchmarks that run scripts without the engine: an
// isolate, a context, its global object and the "kuv" root object on it, with the host
// functions installed on the global object kept until the end, and a finished() for
// scripts whose work ends after their run.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jsengine/jsengine.h"

namespace benchscript {

class ScriptRoot {
 public:
  ScriptRoot() {
    iso_ = *jsengine::NewIsolate();
    context_ = *jsengine::NewContext(iso_);
    global_ = *context_->Global();
    kuv_ = *jsengine::NewObject(iso_, context_);
    global_->SetProperty(context_, "kuv", kuv_);
  }
  ~ScriptRoot() {
    for (const auto& value : kept_) value->Dispose();
    kuv_->Dispose();
    global_->Dispose();
    context_->Dispose();
    iso_->Dispose();
  }
  ScriptRoot(const ScriptRoot&) = delete;
  ScriptRoot& operator=(const ScriptRoot&) = delete;

  // Runs `source`; a benchmark whose script fails measures nothing, so it ends there.
  jsengine::ValuePtr Run(const std::string& source) {
    auto script = *jsengine::NewScriptWithOrigin(iso_, context_, source, "bench.js", false);
    auto value = script->Run(context_);
    script->Dispose();
    if (!value.ok()) std::abort();
    return *value;
  }
  void RunAndRelease(const std::string& source) { Run(source)->Dispose(); }

  // Runs `source`, which calls finished() once its asynchronous work is done, and waits
  // for that call.
  void RunUntilFinished(const std::string& source) {
    if (!finished_installed_) {
      Install("finished", [this](jsengine::FunctionCallbackInfo&) {
        std::lock_guard lock(finished_mu_);
        finished_ = true;
        finished_cv_.notify_all();
      });
      finished_installed_ = true;
    }
    {
      std::lock_guard lock(finished_mu_);
      finished_ = false;
    }
    RunAndRelease(source);
    std::unique_lock lock(finished_mu_);
    finished_cv_.wait(lock, [this] { return finished_; });
  }

  // Disposed with the root.
  void Keep(jsengine::ValuePtr value) { kept_.push_back(std::move(value)); }

  // A host function on the global object.
  void Install(const std::string& name, jsengine::HostCallback callback) {
    auto function = *jsengine::NewFunction(iso_, context_, std::move(callback));
    global_->SetProperty(context_, name, function);
    Keep(function);
  }

  const jsengine::IsolatePtr& isolate() const { return iso_; }
  const jsengine::ContextPtr& context() const { return context_; }
  const jsengine::ObjectPtr& global() const { return global_; }
  const jsengine::ObjectPtr& kuv() const { return kuv_; }

 private:
  jsengine::IsolatePtr iso_;
  jsengine::ContextPtr context_;
  jsengine::ObjectPtr global_;
  jsengine::ObjectPtr kuv_;
  std::vector<jsengine::ValuePtr> kept_;
  bool finished_installed_ = false;
  std::mutex finished_mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
};

}  // namespace benchscript
