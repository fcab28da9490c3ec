// One script's engine side for the benchmarks that run scripts without the engine: an
// isolate, a context, its global object and the "kuv" root object on it, with the host
// functions installed on the global object kept until the end.
#pragma once

#include <cstdlib>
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
};

}  // namespace benchscript
