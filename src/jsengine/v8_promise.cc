// Promises and promise resolvers. The isolates keep the engine's automatic microtask
// policy, so a settlement made as the outermost engine call runs its reactions before
// returning.
#include "jsengine/v8_api.h"
#include "jsengine/v8_internal.h"

using jsengine::internal::CallScope;
using jsengine::internal::MakeOut;
using jsengine::internal::ToIsolate;

namespace {

// Enters the context and reads the promise cell; empty when either is missing or the
// cell holds no promise.
v8::Local<v8::Promise> EnterPromise(CallScope& scope, V8ContextPtr context, V8PromisePtr promise) {
  // Entering comes first because the callers use scope.context() for the promise operation once
  // this has returned a promise.
  if (!scope.Enter(scope.Local<v8::Context>(context))) return {};
  v8::Local<v8::Value> value = scope.Local<v8::Value>(promise);
  // The emptiness test has to precede IsPromise, which would dereference an empty handle.
  if (value.IsEmpty() || !value->IsPromise()) return {};
  return value.As<v8::Promise>();
}

// Reads a handler cell; empty when it holds something that cannot be called. Callers run it after
// EnterPromise, even when that came back empty, and test both results together before using
// either.
v8::Local<v8::Function> AsFunction(CallScope& scope, V8FunctionPtr function) {
  v8::Local<v8::Value> value = scope.Local<v8::Value>(function);
  if (value.IsEmpty() || !value->IsFunction()) return {};
  return value.As<v8::Function>();
}

// Selects the engine call in SettleResolver, so that resolving and rejecting share the same
// checks.
enum class Settle { kResolve, kReject };

// Common body of resolve and reject. In the engine a resolver is the promise object itself, which
// is why the resolver cell is checked with EnterPromise.
bool SettleResolver(V8IsolatePtr isolate, V8ContextPtr context, V8PromiseResolverPtr resolver,
                    V8ValuePtr value, Settle how) {
  if (isolate == nullptr || context == nullptr || resolver == nullptr || value == nullptr) {
    return false;
  }
  CallScope scope(ToIsolate(isolate));
  if (EnterPromise(scope, context, resolver).IsEmpty()) return false;
  v8::Local<v8::Value> local = scope.Local<v8::Value>(value);
  // Cast does not convert anything; it views the same object as a resolver. The promise check
  // above is what makes the view valid.
  auto* promise_resolver = v8::Promise::Resolver::Cast(*scope.Local<v8::Value>(resolver));
  // Resolving with another promise makes this one follow it: given a pending promise, the call
  // succeeds and this one stays pending. Reject takes the value as the reason, without following
  // it.
  v8::Maybe<bool> done = how == Settle::kResolve ? promise_resolver->Resolve(scope.context(), local)
                                                 : promise_resolver->Reject(scope.context(), local);
  // True means that the engine accepted the call, not that the state changed: settling an already
  // settled promise has no effect and still counts as done.
  return done.FromMaybe(false) && !scope.HasCaught();
}

}  // namespace

extern "C" {

// The returned promise is a new one: it takes the handler's result, or the original value if the
// promise is fulfilled. Attaching to an already rejected promise works too, and the handler then
// runs as a microtask.
V8PromiseOut v8_promiseCatch(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise,
                             V8FunctionPtr handler) {
  if (isolate == nullptr || context == nullptr || promise == nullptr || handler == nullptr) {
    return V8PromiseOut{};
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  v8::Local<v8::Function> on_rejected = AsFunction(scope, handler);
  if (local.IsEmpty() || on_rejected.IsEmpty()) return V8PromiseOut{};
  return MakeOut<V8PromiseOut>(scope, local->Catch(scope.context(), on_rejected));
}

// Handles fulfilment alone. A rejection skips the handler and passes to the returned promise,
// which then needs a rejection handler of its own.
V8PromiseOut v8_promiseThenHandler(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise,
                                   V8FunctionPtr handler) {
  if (isolate == nullptr || context == nullptr || promise == nullptr || handler == nullptr) {
    return V8PromiseOut{};
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  v8::Local<v8::Function> on_fulfilled = AsFunction(scope, handler);
  if (local.IsEmpty() || on_fulfilled.IsEmpty()) return V8PromiseOut{};
  return MakeOut<V8PromiseOut>(scope, local->Then(scope.context(), on_fulfilled));
}

// At most one of the two handlers runs. If `on_fulfilled` throws, `on_rejected` is not called for
// it; the returned promise is rejected instead. Both are required, so a caller with a single
// handler uses v8_promiseThenHandler or v8_promiseCatch.
V8PromiseOut v8_promiseThenRejected(V8IsolatePtr isolate, V8ContextPtr context,
                                    V8PromisePtr promise, V8FunctionPtr on_fulfilled,
                                    V8FunctionPtr on_rejected) {
  if (isolate == nullptr || context == nullptr || promise == nullptr || on_fulfilled == nullptr ||
      on_rejected == nullptr) {
    return V8PromiseOut{};
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  v8::Local<v8::Function> fulfilled = AsFunction(scope, on_fulfilled);
  v8::Local<v8::Function> rejected = AsFunction(scope, on_rejected);
  if (local.IsEmpty() || fulfilled.IsEmpty() || rejected.IsEmpty()) return V8PromiseOut{};
  return MakeOut<V8PromiseOut>(scope, local->Then(scope.context(), fulfilled, rejected));
}

// Reads a flag of the promise and so needs no context. False stands for no handler as well as for
// a null argument or a cell that holds no promise.
bool v8_promiseHasHandler(V8IsolatePtr isolate, V8PromisePtr promise) {
  if (isolate == nullptr || promise == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Value> value = scope.Local<v8::Value>(promise);
  if (!value->IsPromise()) return false;
  const bool has_handler = value.As<v8::Promise>()->HasHandler();
  return has_handler && !scope.HasCaught();
}

// Gives the fulfilment value or the rejection reason without saying which; v8_promiseState tells
// them apart. Reading a reason does not mark the rejection as handled.
V8ValueOut v8_promiseResult(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise) {
  if (isolate == nullptr || context == nullptr || promise == nullptr) return V8ValueOut{};
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  // The engine's result of a pending promise is outside its contract; refuse it here
  // rather than hand out whatever the slot holds.
  if (local.IsEmpty() || local->State() == v8::Promise::kPending) return V8ValueOut{};
  return MakeOut<V8ValueOut>(scope, local->Result());
}

// Pending is also the answer for a null argument, a context that cannot be entered or a cell
// without a promise, so a caller that polls for settlement must be sure of its arguments or it may
// wait forever.
V8PromiseState v8_promiseState(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise) {
  if (isolate == nullptr || context == nullptr || promise == nullptr) {
    return V8PromiseState_kPending;
  }
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  if (local.IsEmpty()) return V8PromiseState_kPending;
  // The cast relies on V8PromiseState using the engine's numbers: 0 pending, 1 fulfilled, 2
  // rejected.
  return static_cast<V8PromiseState>(local->State());
}

// Keeps a rejection from being reported as unhandled without attaching a reaction. State and
// result stay as they are.
bool v8_promiseMarkAsHandled(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise) {
  if (isolate == nullptr || context == nullptr || promise == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  if (local.IsEmpty()) return false;
  // The engine call returns nothing, so success is judged by the scope having caught nothing.
  local->MarkAsHandled();
  return !scope.HasCaught();
}

// Concerns the debugger: it does not pause when a silent promise is rejected. This is separate
// from marking the promise as handled.
bool v8_promiseMarkAsSilent(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise) {
  if (isolate == nullptr || context == nullptr || promise == nullptr) return false;
  CallScope scope(ToIsolate(isolate));
  v8::Local<v8::Promise> local = EnterPromise(scope, context, promise);
  if (local.IsEmpty()) return false;
  local->MarkAsSilent();
  return !scope.HasCaught();
}

// The new resolver's promise is pending and stays so until one of the two settling calls below
// succeeds on it.
V8PromiseResolverOut v8_promiseResolverNew(V8IsolatePtr isolate, V8ContextPtr context) {
  if (isolate == nullptr || context == nullptr) return V8PromiseResolverOut{};
  CallScope scope(ToIsolate(isolate));
  if (!scope.Enter(scope.Local<v8::Context>(context))) return V8PromiseResolverOut{};
  return MakeOut<V8PromiseResolverOut>(scope, v8::Promise::Resolver::New(scope.context()));
}

// Hands out the promise that the resolver settles, not a copy: repeated calls give the same
// promise object, and handlers attached through it run when the resolver is settled.
V8PromiseOut v8_promiseResolverGetPromise(V8IsolatePtr isolate, V8ContextPtr context,
                                          V8PromiseResolverPtr resolver) {
  if (isolate == nullptr || context == nullptr || resolver == nullptr) return V8PromiseOut{};
  CallScope scope(ToIsolate(isolate));
  if (EnterPromise(scope, context, resolver).IsEmpty()) return V8PromiseOut{};
  auto* promise_resolver = v8::Promise::Resolver::Cast(*scope.Local<v8::Value>(resolver));
  return MakeOut<V8PromiseOut>(scope, promise_resolver->GetPromise());
}

bool v8_promiseResolverResolve(V8IsolatePtr isolate, V8ContextPtr context,
                               V8PromiseResolverPtr resolver, V8ValuePtr value) {
  return SettleResolver(isolate, context, resolver, value, Settle::kResolve);
}

// Any value can be the reason, not just an Error. With no handler attached, the engine treats the
// promise as an unhandled rejection.
bool v8_promiseResolverReject(V8IsolatePtr isolate, V8ContextPtr context,
                              V8PromiseResolverPtr resolver, V8ValuePtr value) {
  return SettleResolver(isolate, context, resolver, value, Settle::kReject);
}

}  // extern "C"
