// Array.prototype.fill in bounded steps.
//
// The engine's own fill takes a generic path for an array whose elements are kept as a
// dictionary (any `new Array(n)` longer than some 32 million elements, or an array-like
// object), and that path neither looks at a stop nor lets go of the keys it makes until
// it has set every element: a script stopped for its heap or its running time would go
// on to the end, and a long enough fill exhausts memory and ends the process. Each
// context's fill therefore reads its arguments in script, as the engine's fill does, and
// fills a short range itself; a long one goes to the host half, which hands it to the
// engine's fill one step at a time and, between steps, calls an empty script function:
// its entry is where the engine looks for a stop, which then unwinds the whole script.
#include <algorithm>
#include <cmath>

#include "jsengine/v8_internal.h"

namespace jsengine::internal {
namespace {

// Elements of the first step, and the most a fill sets without the host half: small
// enough that the generic path's garbage for one step is a few megabytes and a stop
// waits for it only briefly.
constexpr double kFirstFillStep = 65536;
// Each step is as long as all the steps before it, up to this: an array kept in fast form
// grows its store to each step's end, and steps that double keep that growth from
// copying the array over and over.
constexpr double kMaxFillStep = 1 << 20;

// What the host half holds.
enum DataSlot : uint32_t {
  kEngineFill,  // the engine's own fill
  kStopCheck,   // the empty function whose entry takes a stop
  kSetLoop,     // (object, value, from, to): sets each index in script
};

// Whether the engine's fill reads `receiver`'s length without running any script, and
// that length: an array's, or an ordinary object's own data property "length" holding a
// number. False for anything else (a proxy, a host object, a getter, an inherited
// length). Only own properties are read, of the object and of its descriptor.
bool SilentLength(v8::Local<v8::Context> context, v8::Local<v8::Object> receiver, double* length) {
  if (receiver->IsArray()) {
    *length = receiver.As<v8::Array>()->Length();
    return true;
  }
  if (receiver->IsProxy() || receiver->HasNamedLookupInterceptor() ||
      receiver->HasIndexedLookupInterceptor()) {
    return false;
  }
  v8::Isolate* isolate = context->GetIsolate();
  const v8::Local<v8::String> value_key = v8::String::NewFromUtf8Literal(isolate, "value");
  v8::Local<v8::Value> descriptor;
  v8::Local<v8::Value> value;
  if (!receiver
           ->GetOwnPropertyDescriptor(context, v8::String::NewFromUtf8Literal(isolate, "length"))
           .ToLocal(&descriptor) ||
      !descriptor->IsObject() ||
      !descriptor.As<v8::Object>()->HasOwnProperty(context, value_key).FromMaybe(false) ||
      !descriptor.As<v8::Object>()->Get(context, value_key).ToLocal(&value) || !value->IsNumber()) {
    return false;
  }
  *length = value.As<v8::Number>()->Value();
  return true;
}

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

// The host half: (object, value, from, to), the range already read and clamped by the
// script half, longer than the first step. The result is the object, or nothing when a
// step threw or the script was stopped.
bool FillInSteps(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  const v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (info.Length() != 4 || !info[0]->IsObject() || !info[2]->IsNumber() || !info[3]->IsNumber()) {
    return false;
  }
  const v8::Local<v8::Object> receiver = info[0].As<v8::Object>();
  const v8::Local<v8::Value> value = info[1];
  const double start = info[2].As<v8::Number>()->Value();
  const double end = info[3].As<v8::Number>()->Value();
  const v8::Local<v8::Function> fill = FunctionAt(info, kEngineFill);
  const v8::Local<v8::Function> stop_check = FunctionAt(info, kStopCheck);
  const v8::Local<v8::Function> set_loop = FunctionAt(info, kSetLoop);
  if (fill.IsEmpty() || stop_check.IsEmpty() || set_loop.IsEmpty()) return false;
  double at = start;
  while (at < end) {
    const v8::HandleScope step_scope(isolate);
    // Returns nothing when the isolate is being stopped now.
    if (stop_check->Call(context, receiver, 0, nullptr).IsEmpty()) return false;
    const double step = std::clamp(at - start, kFirstFillStep, kMaxFillStep);
    const double step_end = std::min(at + step, end);
    // The engine's fill reads the length again and stops there: it takes a step only
    // while that read runs no script and reaches the step's end. Otherwise (a setter
    // that shortened the array, a length that became a getter) the rest is set one
    // index at a time, as the length read at the start asks.
    double length = 0;
    if (!SilentLength(context, receiver, &length) || length < step_end) {
      v8::Local<v8::Value> args[] = {receiver, value, v8::Number::New(isolate, at),
                                     v8::Number::New(isolate, end)};
      return !set_loop->Call(context, v8::Undefined(isolate), 4, args).IsEmpty();
    }
    v8::Local<v8::Value> args[] = {value, v8::Number::New(isolate, at),
                                   v8::Number::New(isolate, step_end)};
    if (fill->Call(context, receiver, 3, args).IsEmpty()) return false;
    at = step_end;
  }
  return true;
}

void SteppedFill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (FillInSteps(info)) info.GetReturnValue().Set(info[0]);
}

// The script half, made by one compile with the host half as `host`. What it reads of its receiver
// and arguments, and in which order, is what the engine's fill reads: the length once, then start,
// then end. The intrinsics it uses are taken now, before any script of the context runs.
constexpr const char* kScriptHalf = R"js('use strict';
const object = Object, typeError = TypeError, trunc = Math.trunc, max = Math.max,
    min = Math.min;
const firstStep = FIRST_STEP;
function toInteger(value) {
  const number = +value;
  return number !== number ? 0 : trunc(number);
}
function index(relative, length) {
  return relative < 0 ? max(length + relative, 0) : min(relative, length);
}
function setLoop(o, value, from, to) {
  for (let k = from; k < to; k++) o[k] = value;
}
return [({ fill(value, start = undefined, end = undefined) {
  if (this === undefined || this === null) {
    throw new typeError('Array.prototype.fill called on null or undefined');
  }
  const o = object(this);
  let length = +o.length;
  length = length > 0 ? min(trunc(length), 9007199254740991) : 0;
  let from = index(toInteger(start), length);
  const to = end === undefined ? length : index(toInteger(end), length);
  if (to - from > firstStep) return host(o, value, from, to);
  for (; from < to; from++) o[from] = value;
  return o;
} }).fill, function () {}, setLoop];)js";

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
  const v8::Local<v8::Array> data = v8::Array::New(isolate, 3);
  v8::Local<v8::Function> host;
  if (data->Set(context, kEngineFill, fill).IsNothing() ||
      !v8::Function::New(context, SteppedFill, data, 4, v8::ConstructorBehavior::kThrow)
           .ToLocal(&host)) {
    return;
  }
  std::string text = kScriptHalf;
  const std::string placeholder = "FIRST_STEP";
  text.replace(text.find(placeholder), placeholder.size(),
               std::to_string(static_cast<int64_t>(kFirstFillStep)));
  v8::Local<v8::String> code;
  if (!v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&code)) {
    return;
  }
  // The script-facing half is strict script, so that it receives its receiver as given;
  // a method, so that it has no prototype and constructs nothing; named "fill" with one
  // declared parameter, as the engine's own.
  v8::ScriptCompiler::Source source(code);
  v8::Local<v8::String> params[] = {v8::String::NewFromUtf8Literal(isolate, "host")};
  v8::Local<v8::Function> make;
  v8::Local<v8::Value> made;
  v8::Local<v8::Value> make_args[] = {host};
  v8::Local<v8::Value> stepped;
  v8::Local<v8::Value> check;
  v8::Local<v8::Value> set_loop;
  if (!v8::ScriptCompiler::CompileFunction(context, &source, 1, params).ToLocal(&make) ||
      !make->Call(context, v8::Undefined(isolate), 1, make_args).ToLocal(&made) ||
      !made->IsArray() || !made.As<v8::Array>()->Get(context, 0).ToLocal(&stepped) ||
      !made.As<v8::Array>()->Get(context, 1).ToLocal(&check) ||
      !made.As<v8::Array>()->Get(context, 2).ToLocal(&set_loop) ||
      data->Set(context, kStopCheck, check).IsNothing() ||
      data->Set(context, kSetLoop, set_loop).IsNothing()) {
    return;
  }
  prototype.As<v8::Object>()->DefineOwnProperty(context, fill_name, stepped, v8::DontEnum).IsJust();
}

}  // namespace jsengine::internal
