#include "kuv/modules/builtin_timers_mod.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <string>
#include <utility>

#include "jsengine/engine_access.h"
#include "jsengine/function.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/isolate.h"
#include "jsengine/object.h"
#include "jsengine/value.h"
#include "kuv/modules/timer_queue.h"

namespace kuv {

namespace {

constexpr std::chrono::nanoseconds kDefaultDelay = std::chrono::milliseconds(1);

// Milliseconds as nanoseconds, saturated at the ends of the range.
std::chrono::nanoseconds MillisecondsToDelay(int64_t ms) {
  constexpr int64_t kPerMs = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ms > kMax / kPerMs) return std::chrono::nanoseconds(kMax);
  if (ms < kMin / kPerMs) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ms * kPerMs);
}

util::Result<std::chrono::nanoseconds> GetDelay(const jsengine::ContextPtr& context,
                                                const std::vector<jsengine::ValuePtr>& args) {
  if (args.size() < 2) return kDefaultDelay;
  if (!args[1]->IsNumber()) return util::NewError("delay is not a number");
  return MillisecondsToDelay(args[1]->AsInteger(context));
}

util::Result<jsengine::FunctionPtr> GetCallback(const std::vector<jsengine::ValuePtr>& args) {
  if (args.empty()) return util::NewError("missing callback");
  if (!args[0]->IsFunction()) return util::NewError("callback is not a function");
  util::Result<jsengine::FunctionPtr> callback = args[0]->CastToFunction();
  if (!callback.ok()) return util::Wrap(callback.error(), "failed to cast callback to function");
  return callback;
}

}  // namespace

// One running timer: its callback and arguments, its wait on the timer queue and its
// stop signal. Its waits are armed and cancelled from whichever thread starts or stops
// it (under `wait_mu_`), so that a firing costs no extra wake-up of the queue's thread;
// the callback runs on the script's task queue.
class ScriptTimer : public std::enable_shared_from_this<ScriptTimer> {
 public:
  ScriptTimer(std::weak_ptr<ModuleTimersInstance> instance, std::shared_ptr<ModuleContext> context,
              jsengine::FunctionPtr callback, std::vector<jsengine::ValuePtr> args,
              std::chrono::nanoseconds delay, bool once, std::string_view method)
      : instance_(std::move(instance)),
        context_(std::move(context)),
        callback_(std::move(callback)),
        args_(std::move(args)),
        delay_(delay),
        once_(once),
        method_(method),
        timer_(TimerQueue::Shared().io()) {}

  void set_id(uint32_t id) { id_ = id; }

  // Starts the first wait.
  void Start() { Wait(); }

  // The stop signal: the timer ends at its next wait, or at once when it waits now,
  // and a callback not yet called is not called.
  void Stop() {
    if (stopped_.exchange(true)) return;
    std::lock_guard lock(wait_mu_);
    timer_.cancel();
  }

  // Releases a timer that was never started.
  void Discard() { End(); }

 private:
  void Wait() {
    if (delay_ <= std::chrono::nanoseconds::zero()) {
      // No wait: straight to the script's queue, behind what it already holds.
      context_->tasks()->Post([self = shared_from_this()] { self->Fire(); });
      return;
    }
    std::lock_guard lock(wait_mu_);
    // Checked under the lock: a Stop that comes later cancels this very wait.
    if (stopped_) {
      EndOnScriptQueue();
      return;
    }
    timer_.expires_at(TimerQueue::Deadline(std::chrono::steady_clock::now(), delay_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      // A cancelled wait ends like a stopped one; a due one goes to the script.
      self->context_->tasks()->Post([self] { self->Fire(); });
    });
  }

  // On the script's queue: calls the callback unless the timer was stopped, then
  // waits again or ends.
  void Fire() {
    if (!stopped_) Call();
    if (once_ || stopped_) {
      End();
      return;
    }
    Wait();
  }

  void Call() {
    util::Result<jsengine::ValuePtr> returned = util::NewError("not called");
    bool called = false;
    {
      jsengine::IsolateReadLock lock(context_->isolate());
      if (!lock.ptr()) {
        // The isolate is gone; so is every script that could be called.
        stopped_ = true;
        return;
      }
      struct Attempt {
        ScriptTimer* timer;
        util::Result<jsengine::ValuePtr>* returned;
        bool* called;
      } attempt{this, &returned, &called};
      // Whether the timer still runs is decided under the engine's lock of the script:
      // a clearTimeout that the script made before this point has been seen, one made
      // after it comes after the call, as the script would expect.
      jsengine::internal::WithEngineLocker(
          lock.ptr(),
          [](void* arg) {
            auto* attempt = static_cast<Attempt*>(arg);
            ScriptTimer& timer = *attempt->timer;
            if (timer.stopped_) return;
            *attempt->called = true;
            *attempt->returned = timer.callback_->Call(timer.context_->context(),
                                                       timer.context_->global(), timer.args_);
          },
          &attempt);
    }
    if (!called) return;
    if (returned.ok()) {
      (*returned)->Dispose();
    } else {
      context_->LogErrJS(returned.error(), method_);
    }
  }

  void EndOnScriptQueue() {
    context_->tasks()->Post([self = shared_from_this()] { self->End(); });
  }

  // Releases what the timer holds and forgets its id; once only.
  void End() {
    if (ended_.exchange(true)) return;
    for (const jsengine::ValuePtr& arg : args_) arg->Dispose();
    if (std::shared_ptr<ModuleTimersInstance> instance = instance_.lock()) {
      instance->ForgetTimer(id_, this);
    }
    callback_->Dispose();
  }

  const std::weak_ptr<ModuleTimersInstance> instance_;
  const std::shared_ptr<ModuleContext> context_;
  const jsengine::FunctionPtr callback_;
  const std::vector<jsengine::ValuePtr> args_;
  const std::chrono::nanoseconds delay_;
  const bool once_;
  const std::string_view method_;
  uint32_t id_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  std::mutex wait_mu_;  // guards timer_; held for arming and cancelling only
  boost::asio::steady_timer timer_;
};

std::shared_ptr<IModuleLoader> NewTimersModule(const ModuleLoaderEngine& engine,
                                               const ToggleLibraryModulePermissions& permissions) {
  return NewDeclaredModule<ModuleTimersInstance>(engine, permissions);
}

const ModuleTable<ModuleTimersInstance>& ModuleTimersInstance::Table() {
  using T = ModuleTimersInstance;
  // Globals under their bare names; the platform calls the same functions (JSON carries
  // no callback, so only the clearing ones can succeed that way).
  static constexpr Method kMethods[] = {
      {.name = "setInterval",
       .method = "setInterval",
       .answer = CallAnswer::kReturns,
       .returns = &T::SetInterval,
       .platform = PlatformCall::kScriptFunction},
      {.name = "setTimeout",
       .method = "setTimeout",
       .answer = CallAnswer::kReturns,
       .returns = &T::SetTimeout,
       .platform = PlatformCall::kScriptFunction},
      {.name = "clearInterval",
       .method = "clearInterval",
       .answer = CallAnswer::kReturnsUndefined,
       .run = &T::Clear,
       .platform = PlatformCall::kScriptFunction},
      {.name = "clearTimeout",
       .method = "clearTimeout",
       .answer = CallAnswer::kReturnsUndefined,
       .run = &T::Clear,
       .platform = PlatformCall::kScriptFunction},
  };
#ifndef KUV_SANITIZE  // see ModuleMethodsAreComplete
  static_assert(ModuleMethodsAreComplete<ModuleTimersInstance>(kMethods));
#endif
  static const ModuleTable<ModuleTimersInstance> table{
      .description =
          {
              .id = "timers",
              .name = "Timers",
              .version = "1.0.1",
              .description = "Contains functions that execute code after a set period of time",
              .permissions = {},
          },
      .placement = ModulePlacement::kGlobalFunctions,
      .methods = kMethods,
      .events = {},
  };
  return table;
}

void ModuleTimersInstance::Unload() {
  std::unordered_map<uint32_t, std::shared_ptr<ScriptTimer>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(signals_);
  }
  for (const auto& [id, timer] : running) timer->Stop();
  DeclaredModuleInstance::Unload();
}

util::Result<util::JsonValue> ModuleTimersInstance::SetTimeout(
    const Method& method, const jsengine::FunctionCallbackInfo& info, const Method::Args& args) {
  return Set(true, method, info, args);
}

util::Result<util::JsonValue> ModuleTimersInstance::SetInterval(
    const Method& method, const jsengine::FunctionCallbackInfo& info, const Method::Args& args) {
  return Set(false, method, info, args);
}

util::Result<util::JsonValue> ModuleTimersInstance::Set(bool once, const Method& method,
                                                        const jsengine::FunctionCallbackInfo& info,
                                                        const Method::Args& args) {
  const ModuleContext& ctx = *context();
  util::Result<std::chrono::nanoseconds> delay = GetDelay(ctx.context(), args);
  if (!delay.ok()) return delay.error();
  util::Result<jsengine::FunctionPtr> callback = GetCallback(args);
  if (!callback.ok()) return callback.error();
  // The arguments after the delay, as handles of the timer's own: those in `args` are
  // released when the call returns.
  std::vector<jsengine::ValuePtr> extra;
  for (int i = 2; i < info.Length(); ++i) {
    util::Result<jsengine::ValuePtr> arg = info.Get(i);
    if (!arg.ok()) {
      for (const jsengine::ValuePtr& taken : extra) taken->Dispose();
      (*callback)->Dispose();
      return util::Wrapf(arg.error(), "failed to get argument {}", i);
    }
    extra.push_back(std::move(*arg));
  }
  auto timer = std::make_shared<ScriptTimer>(weak_from_this(), context(), std::move(*callback),
                                             std::move(extra), *delay, once, method.method);
  util::Result<uint32_t> id = CreateSignal(timer);
  if (!id.ok()) {
    timer->Discard();
    return id.error();
  }
  timer->Start();
  return util::JsonValue(*id);
}

util::Error ModuleTimersInstance::Clear(const Method&, const Method::Args& args) {
  if (args.empty()) return util::NewError("not enough arguments");
  if (args.size() > 1) return util::NewError("too many arguments");
  if (!args[0]->IsNumber()) return util::NewError("id is not a number");
  ClearSignal(args[0]->AsUint32(context()->context()));
  return util::Error();
}

util::Result<uint32_t> ModuleTimersInstance::CreateSignal(
    const std::shared_ptr<ScriptTimer>& timer) {
  std::lock_guard lock(mu_);
  // Each timer holds memory outside the script's heap, which the heap's limit does not
  // bound.
  if (signals_.size() >= max_timers_) return util::NewError("too many running timers");
  // Ids wrap round at the end of their range; one still in use is skipped, so that
  // clearing an id never reaches a timer it was not given to.
  do {
    ++last_id_;
  } while (signals_.contains(last_id_));
  timer->set_id(last_id_);
  signals_.emplace(last_id_, timer);
  return last_id_;
}

void ModuleTimersInstance::SetMaxTimersForTesting(size_t count) {
  std::lock_guard lock(mu_);
  max_timers_ = count;
}

void ModuleTimersInstance::ClearSignal(uint32_t id) {
  std::shared_ptr<ScriptTimer> timer;
  {
    std::lock_guard lock(mu_);
    auto it = signals_.find(id);
    if (it == signals_.end()) return;
    timer = std::move(it->second);
    signals_.erase(it);
  }
  timer->Stop();
}

void ModuleTimersInstance::ForgetTimer(uint32_t id, const ScriptTimer* timer) {
  std::lock_guard lock(mu_);
  auto it = signals_.find(id);
  if (it != signals_.end() && it->second.get() == timer) signals_.erase(it);
}

size_t ModuleTimersInstance::RunningTimers() const {
  std::lock_guard lock(mu_);
  return signals_.size();
}

void ModuleTimersInstance::SetLastTimerIdForTesting(uint32_t id) {
  std::lock_guard lock(mu_);
  last_id_ = id;
}

}  // namespace kuv
