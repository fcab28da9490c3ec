// The bare baseline of the engine and control benchmarks: isolates with one context
// each, made and released with nothing of this system on them.
#pragma once

#include <cstdlib>
#include <vector>

#include "jsengine/jsengine.h"

namespace benchext {

class BareIsolates {
 public:
  // Aborts when V8 cannot make one: the baseline would measure nothing.
  explicit BareIsolates(int count) {
    for (int i = 0; i < count; ++i) {
      auto isolate = jsengine::NewIsolate();
      if (!isolate.ok()) std::abort();
      auto context = jsengine::NewContext(*isolate);
      if (!context.ok()) std::abort();
      isolates_.push_back(*isolate);
      contexts_.push_back(*context);
    }
  }
  ~BareIsolates() { Dispose(); }
  BareIsolates(const BareIsolates&) = delete;
  BareIsolates& operator=(const BareIsolates&) = delete;

  void Dispose() {
    for (auto& context : contexts_) context->Dispose();
    for (auto& isolate : isolates_) isolate->Dispose();
    contexts_.clear();
    isolates_.clear();
  }

 private:
  std::vector<jsengine::IsolatePtr> isolates_;
  std::vector<jsengine::ContextPtr> contexts_;
};

}  // namespace benchext
