// Array.prototype.fill in bounded steps.
//
// The engine's own fill takes a generic path for an array whose elements are kept as a
// dictionary (any `new Array(n)` longer than some 32 million elements, or an array-like
// object), and that path
// neither looks at a stop nor lets go of the keys it makes until it has set every
// element: a script stopped for its heap or its running time would go on to the end, and
// a long enough fill exhausts memory and ends the process. Each context's fill therefore
// hands a long fill of an array to the engine's fill one step at a time, and ends early
// once the isolate's script was told to stop, by calling an empty script function: its
// entry is where the engine checks for the stop, which then unwinds the whole script.
// The same goes for an ordinary object whose length is a plain number. Short fills, and
// calls whose arguments a script could observe being read twice (a proxy, a length
// getter, a start or end that is no number), go to the engine's fill unchanged.
#include <algorithm>
#include <cmath>
#include <vector>

#include "jsengine/v8_internal.h"

namespace jsengine::internal {
namespace {

// Elements of the first step: small enough that the generic path's garbage for one step
// is a few megabytes and a stop waits for it only briefly.
constexpr double kFirstFillStep = 65536;
// Each step is as long as all the steps before it, up to this: an array kept in fast form
// grows its store to each step's end, and steps that double keep that growth from
// copying the array over and over.
constexpr double kMaxFillStep = 1 << 20;

// The start or end index that a number argument gives, as the engine's fill takes it.
double FillIndex(double relative, double length) {
  const double integer = std::isnan(relative) ? 0 : std::trunc(relative);
  return integer < 0 ? std::max(length + integer, 0.0) : std::min(integer, length);
}

bool IsPlainIndex(v8::Local<v8::Value> value) { return value->IsUndefined() || value->IsNumber(); }

// ToLength of a number.
double LengthOf(double number) {
  if (std::isnan(number) || number <= 0) return 0;
  return std::min(std::trunc(number), 9007199254740991.0);
}

// The length of a receiver that the engine's fill would read without running any script:
// an array's, or an ordinary object's own data property "length" holding a number.
// False for anything else (a proxy, a host object, a getter, an inherited length).
bool SilentLength(v8::Local<v8::Context> context, v8::Local<v8::Value> receiver, double* length) {
  if (receiver->IsArray()) {
    *length = receiver.As<v8::Array>()->Length();
    return true;
  }
  if (!receiver->IsObject() || receiver->IsProxy()) return false;
  const v8::Local<v8::Object> object = receiver.As<v8::Object>();
  if (object->HasNamedLookupInterceptor() || object->HasIndexedLookupInterceptor()) return false;
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> descriptor;
  v8::Local<v8::Value> value;
  if (!object->GetOwnPropertyDescriptor(context, v8::String::NewFromUtf8Literal(isolate, "length"))
           .ToLocal(&descriptor) ||
      !descriptor->IsObject() ||
      !descriptor.As<v8::Object>()
           ->Get(context, v8::String::NewFromUtf8Literal(isolate, "value"))
           .ToLocal(&value) ||
      !value->IsNumber()) {
    return false;
  }
  *length = LengthOf(value.As<v8::Number>()->Value());
  return true;
}

// A call of the script-facing fill, as its host half receives it: the receiver as the
// script gave it (a host function would see null or a primitive already made an object)
// and the arguments.
struct FillCall {
  v8::Local<v8::Value> receiver;
  std::vector<v8::Local<v8::Value>> args;

  v8::Local<v8::Value> Arg(size_t i) const {
    return i < args.size() ? args[i] : v8::Local<v8::Value>();
  }
};

bool ReadCall(v8::Local<v8::Context> context, const v8::FunctionCallbackInfo<v8::Value>& info,
              FillCall* call) {
  call->receiver = info[0];
  // The method's own arguments object: its length and elements are plain data.
  if (!info[1]->IsArgumentsObject()) return false;
  const v8::Local<v8::Object> args = info[1].As<v8::Object>();
  v8::Local<v8::Value> count;
  if (!args->Get(context, v8::String::NewFromUtf8Literal(context->GetIsolate(), "length"))
           .ToLocal(&count) ||
      !count->IsUint32()) {
    return false;
  }
  for (uint32_t i = 0; i < count.As<v8::Uint32>()->Value(); ++i) {
    v8::Local<v8::Value> arg;
    if (!args->Get(context, i).ToLocal(&arg)) return false;
    call->args.push_back(arg);
  }
  return true;
}

void Forward(const v8::FunctionCallbackInfo<v8::Value>& info, v8::Local<v8::Function> fill,
             FillCall& call) {
  v8::Local<v8::Value> result;
  // An exception stays pending for the caller, as if the engine's fill had thrown it.
  if (fill->Call(info.GetIsolate()->GetCurrentContext(), call.receiver,
                 static_cast<int>(call.args.size()), call.args.data())
          .ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

// What the host half holds: the engine's fill and the empty function.
enum DataSlot : uint32_t { kEngineFill, kStopCheck };

v8::Local<v8::Function> FunctionAt(const v8::FunctionCallbackInfo<v8::Value>& info, DataSlot slot) {
  v8::Local<v8::Value> value;
  if (!info.Data()
           .As<v8::Array>()
           ->Get(info.GetIsolate()->GetCurrentContext(), slot)
           .ToLocal(&value) ||
      !value->IsFunction()) {
    return {};
  }
  return value.As<v8::Function>();
}

// The host half: (receiver, arguments).
void SteppedFill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const v8::Local<v8::Function> fill = FunctionAt(info, kEngineFill);
  FillCall call;
  if (fill.IsEmpty() || !ReadCall(context, info, &call)) return;
  const v8::Local<v8::Value> start_arg = call.Arg(1);
  const v8::Local<v8::Value> end_arg = call.Arg(2);
  double length = 0;
  if ((!start_arg.IsEmpty() && !IsPlainIndex(start_arg)) ||
      (!end_arg.IsEmpty() && !IsPlainIndex(end_arg)) ||
      !SilentLength(context, call.receiver, &length)) {
    return Forward(info, fill, call);
  }
  const v8::Local<v8::Object> receiver = call.receiver.As<v8::Object>();
  const double start = start_arg.IsEmpty() || start_arg->IsUndefined()
                           ? 0
                           : FillIndex(start_arg.As<v8::Number>()->Value(), length);
  const double end = end_arg.IsEmpty() || end_arg->IsUndefined()
                         ? length
                         : FillIndex(end_arg.As<v8::Number>()->Value(), length);
  if (end - start <= kFirstFillStep) return Forward(info, fill, call);

  const v8::Local<v8::Value> value =
      call.args.empty() ? v8::Undefined(isolate).As<v8::Value>() : call.args[0];
  double at = start;
  while (at < end) {
    if (StopRequested(isolate)) {
      const v8::Local<v8::Function> check = FunctionAt(info, kStopCheck);
      if (!check.IsEmpty()) check->Call(context, receiver, 0, nullptr).IsEmpty();
      return;
    }
    const double step = std::clamp(at - start, kFirstFillStep, kMaxFillStep);
    const double step_end = std::min(at + step, end);
    const v8::HandleScope step_scope(isolate);
    v8::Local<v8::Value> args[] = {value, v8::Number::New(isolate, at),
                                   v8::Number::New(isolate, step_end)};
    if (fill->Call(context, receiver, 3, args).IsEmpty()) return;
    at = step_end;
  }
  info.GetReturnValue().Set(receiver);
}

}  // namespace

void InstallSteppedArrayFill(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  const v8::Context::Scope context_scope(context);
  const v8::TryCatch try_catch(isolate);
  // The prototype of an array made here is the context's own Array.prototype, whatever
  // its global holds.
  const v8::Local<v8::Value> prototype = v8::Array::New(isolate)->GetPrototype();
  const v8::Local<v8::String> fill_name = v8::String::NewFromUtf8Literal(isolate, "fill");
  v8::Local<v8::Value> fill;
  if (!prototype->IsObject() ||
      !prototype.As<v8::Object>()->Get(context, fill_name).ToLocal(&fill) || !fill->IsFunction()) {
    return;
  }
  // The host half holds the engine's fill, and the empty function once it is made.
  const v8::Local<v8::Array> data = v8::Array::New(isolate, 2);
  v8::Local<v8::Function> host;
  if (data->Set(context, kEngineFill, fill).IsNothing() ||
      !v8::Function::New(context, SteppedFill, data, 2, v8::ConstructorBehavior::kThrow)
           .ToLocal(&host)) {
    return;
  }
  // One compile makes both script functions. The script-facing half is strict script, so
  // that it receives its receiver as given; a method, so that it has no prototype and
  // constructs nothing; named "fill" with one declared parameter, as the engine's own.
  v8::ScriptCompiler::Source source(v8::String::NewFromUtf8Literal(
      isolate,
      "'use strict'; return [({ fill(value) { return host(this, arguments); } }).fill, "
      "function () {}];"));
  v8::Local<v8::String> params[] = {v8::String::NewFromUtf8Literal(isolate, "host")};
  v8::Local<v8::Function> make;
  v8::Local<v8::Value> made;
  v8::Local<v8::Value> make_args[] = {host};
  v8::Local<v8::Value> stepped;
  v8::Local<v8::Value> check;
  if (!v8::ScriptCompiler::CompileFunction(context, &source, 1, params).ToLocal(&make) ||
      !make->Call(context, v8::Undefined(isolate), 1, make_args).ToLocal(&made) ||
      !made->IsArray() || !made.As<v8::Array>()->Get(context, 0).ToLocal(&stepped) ||
      !made.As<v8::Array>()->Get(context, 1).ToLocal(&check) ||
      data->Set(context, kStopCheck, check).IsNothing()) {
    return;
  }
  prototype.As<v8::Object>()->DefineOwnProperty(context, fill_name, stepped, v8::DontEnum).IsJust();
}

}  // namespace jsengine::internal
