// The flat engine interface: the only code written against V8's embedding API. Every
// function accepts null arguments (and answers with a zero result), takes the isolate's
// locker for its whole duration unless noted, and never lets an engine exception
// escape: what the engine caught comes back in the result record. Each handle a
// function returns is a new cell that the caller releases exactly once.
#pragma once

#include "jsengine/v8_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initialisation (process-wide; the platform functions are guarded by a mutex).
void v8_initializePlatform(void);
bool v8_initialize(void);
bool v8_dispose(void);
void v8_disposePlatform(void);
const char* v8_version(void);
bool v8_initializeICUDefaultLocation(const char* exec_path);
bool v8_initializeICUDefaultLocationFile(const char* exec_path, const char* icu_data_file);
void v8_initializeExternalStartupData(const char* directory_path);

// Told once, on the thread whose allocation reached the isolate's heap limit, after the
// isolate's script was told to stop. It runs inside the engine's garbage collection: it
// must neither call into the isolate nor wait.
typedef void (*V8HeapLimitCallback)(V8IsolatePtr isolate);

// V8IsolateParams.unwind_room 0 stands for this many times the heap limit. A stopped
// script unwinds once the builtin step it is in has finished: growing a hash table or an
// array's store takes up to twice what the heap holds, asked for as one allocation. A
// step that needs more (filling a sparse array of a hundred million elements builds
// gigabytes before it returns) ends the process, which the out-of-memory record then
// names. Room that is not used costs nothing.
static const size_t kV8DefaultUnwindRoomFactor = 4;

// Defined in jsengine/run_clock.h.
typedef struct V8RunClock V8RunClock;

typedef struct V8IsolateParams {
  // The most the isolate's heap may hold, in bytes; 0 keeps the engine's own sizing.
  size_t heap_limit;
  // How far past heap_limit the heap may grow while the stopped script unwinds; 0:
  // kV8DefaultUnwindRoomFactor times the limit.
  size_t unwind_room;
  // May be null.
  V8HeapLimitCallback on_heap_limit;
  // Should the engine still end the process for want of memory in this isolate, the
  // record's bytes are written to this file first (created or truncated) by the
  // engine's out-of-memory handler. Null or empty: no record. Both are copied.
  const char* oom_record_path;
  const char* oom_record;
  // Stamped by every run of script in the isolate; may be null. The caller keeps it
  // until the isolate is disposed.
  V8RunClock* run_clock;
} V8IsolateParams;

// Isolates. New, Dispose and the flag functions take no locker. Reaching an isolate's
// heap limit stops its script for good, never the process: every later call into the
// isolate stops any script it would run at once.
V8IsolateOut v8_isolateNew(const V8IsolateParams* params);  // null: the defaults
void v8_isolateDispose(V8IsolatePtr isolate, V8AllocatorPtr allocator);
bool v8_isolateTerminateExecution(V8IsolatePtr isolate);
bool v8_isolateIsExecutionTerminating(V8IsolatePtr isolate);
// Has the isolate look at its heap at its script's next check, from any thread: above
// its limit, the script is stopped as at the limit. False for an isolate without one.
bool v8_isolateRequestHeapCheck(V8IsolatePtr isolate);
bool v8_isolateIsInUse(V8IsolatePtr isolate);
void v8_isolateSetCaptureStackTraceForUncaughtExceptions(V8IsolatePtr isolate, bool capture,
                                                         int frame_limit);
// Leave the thrown value pending: only meaningful inside a host callback.
V8ValueOut v8_isolateThrowException(V8IsolatePtr isolate, V8ValuePtr value);
V8ValueOut v8_isolateThrowError(V8IsolatePtr isolate, const char* message);
// A full collection, as under memory pressure: weak callbacks of what it finds
// unreachable have run when it returns.
void v8_isolateCollectGarbage(V8IsolatePtr isolate);

// Contexts.
V8ContextOut v8_contextNew(V8IsolatePtr isolate);
V8ContextOut v8_contextNewObject(V8IsolatePtr isolate, V8ObjectPtr global_object);
V8ContextOut v8_contextNewTemplate(V8IsolatePtr isolate, V8ObjectTemplatePtr global_template);
V8ContextOut v8_contextNewTemplateObject(V8IsolatePtr isolate, V8ObjectTemplatePtr global_template,
                                         V8ObjectPtr global_object);
V8ObjectOut v8_contextGlobal(V8IsolatePtr isolate, V8ContextPtr context);
void v8_contextDispose(V8IsolatePtr isolate, V8ContextPtr context);

// Scripts bound to a context.
V8ScriptOut v8_scriptCompile(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                             bool eager);
V8ScriptOut v8_scriptCompileData(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                                 V8CachedDataPtr cached_data);
V8ScriptOut v8_scriptCompileOrigin(V8IsolatePtr isolate, V8ContextPtr context, const char* source,
                                   const char* origin, bool eager);
V8ScriptOut v8_scriptCompileOriginData(V8IsolatePtr isolate, V8ContextPtr context,
                                       const char* source, const char* origin,
                                       V8CachedDataPtr cached_data);
V8ValueOut v8_scriptRun(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script);
// Runs a script whose completion value nobody reads, dropping it inside the run's own lock.
// True when it ran to its end; otherwise `exception` (always filled) tells what it threw.
bool v8_scriptRunDiscard(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script,
                         V8Exception* exception);
V8UnboundScriptOut v8_scriptGetUnboundScript(V8IsolatePtr isolate, V8ContextPtr context,
                                             V8ScriptPtr script);
V8String v8_scriptGetOrigin(V8IsolatePtr isolate, V8ContextPtr context, V8ScriptPtr script);
void v8_scriptDispose(V8IsolatePtr isolate, V8ScriptPtr script);

// Context-independent scripts.
V8UnboundScriptOut v8_unboundScriptCompile(V8IsolatePtr isolate, V8ContextPtr context,
                                           const char* source, bool eager);
V8UnboundScriptOut v8_unboundScriptCompileData(V8IsolatePtr isolate, V8ContextPtr context,
                                               const char* source, V8CachedDataPtr cached_data);
V8UnboundScriptOut v8_unboundScriptCompileOrigin(V8IsolatePtr isolate, V8ContextPtr context,
                                                 const char* source, const char* origin,
                                                 bool eager);
V8UnboundScriptOut v8_unboundScriptCompileOriginData(V8IsolatePtr isolate, V8ContextPtr context,
                                                     const char* source, const char* origin,
                                                     V8CachedDataPtr cached_data);
V8ScriptOut v8_unboundScriptBindToContext(V8IsolatePtr isolate, V8ContextPtr context,
                                          V8UnboundScriptPtr script);
V8CachedDataOut v8_unboundScriptCreateCodeCache(V8IsolatePtr isolate, V8ContextPtr context,
                                                V8UnboundScriptPtr script);
V8String v8_unboundScriptGetOrigin(V8IsolatePtr isolate, V8ContextPtr context,
                                   V8UnboundScriptPtr script);
void v8_unboundScriptDispose(V8IsolatePtr isolate, V8UnboundScriptPtr script);

// Code caches.
V8CachedDataOut v8_cachedDataNew(V8IsolatePtr isolate, const uint8_t* data, int size);
void v8_cachedDataDispose(V8IsolatePtr isolate, V8CachedDataPtr cached_data);
bool v8_cachedDataRejected(V8IsolatePtr isolate, V8CachedDataPtr cached_data);
uint32_t v8_cachedDataVersionTag(void);

// Host functions. The callback record must outlive every engine function made with it.
V8CallbackPtr v8_functionCallbackNew(V8FunctionCallback callback, int id);
void v8_functionCallbackDispose(V8CallbackPtr callback);
V8FunctionOut v8_functionNew(V8IsolatePtr isolate, V8ContextPtr context, V8CallbackPtr callback);
V8ValueOut v8_functionCall(V8IsolatePtr isolate, V8ContextPtr context, V8FunctionPtr function,
                           V8ValuePtr receiver, int argc, const V8ValuePtr* argv);
// Tells `collected(arg)` once the engine has freed `function`, after which no script can
// call it any more. It runs inside the engine's garbage collection, on the thread that
// holds the locker: it may neither call the engine nor wait. Null for a null argument or
// a cell that does not hold a function. Free the watch with v8_functionWatchFree only
// after `collected` ran or after the isolate was disposed; freeing it touches nothing of
// the engine.
V8FunctionWatchPtr v8_functionWatchNew(V8IsolatePtr isolate, V8FunctionPtr function,
                                       V8CollectedCallback collected, void* arg);
void v8_functionWatchFree(V8FunctionWatchPtr watch);

// Information on the host call now running; valid only during that call.
int v8_functionCallbackLength(V8FunctionCallbackInfoPtr info);
V8IsolatePtr v8_functionCallbackIsolate(V8FunctionCallbackInfoPtr info);
V8ValueOut v8_functionCallbackGet(V8IsolatePtr isolate, V8FunctionCallbackInfoPtr info, int index);
V8ObjectOut v8_functionCallbackThis(V8IsolatePtr isolate, V8FunctionCallbackInfoPtr info);
void v8_functionCallbackSetReturnValue(V8FunctionCallbackInfoPtr info, V8ValuePtr value);
void v8_functionCallbackSetReturnBool(V8FunctionCallbackInfoPtr info, bool value);
void v8_functionCallbackSetReturnNumber(V8FunctionCallbackInfoPtr info, double value);
void v8_functionCallbackSetReturnInt32(V8FunctionCallbackInfoPtr info, int32_t value);
void v8_functionCallbackSetReturnUint32(V8FunctionCallbackInfoPtr info, uint32_t value);
void v8_functionCallbackSetReturnNull(V8FunctionCallbackInfoPtr info);
void v8_functionCallbackSetReturnUndefined(V8FunctionCallbackInfoPtr info);
void v8_functionCallbackSetReturnEmptyString(V8FunctionCallbackInfoPtr info);

// Function templates.
V8FunctionTemplateOut v8_functionTemplateNew(V8IsolatePtr isolate, V8CallbackPtr callback);
V8FunctionOut v8_functionTemplateGetFunction(V8IsolatePtr isolate, V8ContextPtr context,
                                             V8FunctionTemplatePtr function_template);
void v8_functionTemplateDispose(V8IsolatePtr isolate, V8FunctionTemplatePtr function_template);

// Object templates.
V8ObjectTemplateOut v8_objectTemplateNew(V8IsolatePtr isolate);
V8ObjectTemplateOut v8_objectTemplateNewConstructor(V8IsolatePtr isolate,
                                                    V8FunctionTemplatePtr constructor);
V8ObjectOut v8_objectTemplateNewInstance(V8IsolatePtr isolate, V8ContextPtr context,
                                         V8ObjectTemplatePtr object_template);
bool v8_objectTemplateSetValue(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                               const char* name, V8ValuePtr value, int attributes);
bool v8_objectTemplateSetFunction(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                                  const char* name, V8FunctionTemplatePtr function_template,
                                  int attributes);
bool v8_objectTemplateSetObject(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template,
                                const char* name, V8ObjectTemplatePtr value_template,
                                int attributes);
void v8_objectTemplateDispose(V8IsolatePtr isolate, V8ObjectTemplatePtr object_template);

// Promises.
V8PromiseOut v8_promiseCatch(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise,
                             V8FunctionPtr handler);
V8PromiseOut v8_promiseThenHandler(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise,
                                   V8FunctionPtr handler);
V8PromiseOut v8_promiseThenRejected(V8IsolatePtr isolate, V8ContextPtr context,
                                    V8PromisePtr promise, V8FunctionPtr on_fulfilled,
                                    V8FunctionPtr on_rejected);
bool v8_promiseHasHandler(V8IsolatePtr isolate, V8PromisePtr promise);
V8ValueOut v8_promiseResult(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise);
V8PromiseState v8_promiseState(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise);
bool v8_promiseMarkAsHandled(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise);
bool v8_promiseMarkAsSilent(V8IsolatePtr isolate, V8ContextPtr context, V8PromisePtr promise);

// Promise resolvers. Settling runs the reactions it made ready before returning when
// this is the outermost engine call on the thread.
V8PromiseResolverOut v8_promiseResolverNew(V8IsolatePtr isolate, V8ContextPtr context);
V8PromiseOut v8_promiseResolverGetPromise(V8IsolatePtr isolate, V8ContextPtr context,
                                          V8PromiseResolverPtr resolver);
bool v8_promiseResolverResolve(V8IsolatePtr isolate, V8ContextPtr context,
                               V8PromiseResolverPtr resolver, V8ValuePtr value);
bool v8_promiseResolverReject(V8IsolatePtr isolate, V8ContextPtr context,
                              V8PromiseResolverPtr resolver, V8ValuePtr value);

// Values: release, equality and casts.
void v8_valueDispose(V8IsolatePtr isolate, V8ValuePtr value);
bool v8_valueEquals(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr a, V8ValuePtr b);
bool v8_valueStrictEquals(V8IsolatePtr isolate, V8ValuePtr a, V8ValuePtr b);
bool v8_valueSameValue(V8IsolatePtr isolate, V8ValuePtr a, V8ValuePtr b);
V8ObjectOut v8_valueCastToObject(V8IsolatePtr isolate, V8ValuePtr value);
V8FunctionOut v8_valueCastToFunction(V8IsolatePtr isolate, V8ValuePtr value);
V8ArrayOut v8_valueCastToArray(V8IsolatePtr isolate, V8ValuePtr value);
V8PromiseOut v8_valueCastToPromise(V8IsolatePtr isolate, V8ValuePtr value);
V8PromiseResolverOut v8_valueCastToPromiseResolver(V8IsolatePtr isolate, V8ValuePtr value);

// Value type tests: the engine's predicate of the same name; false for null arguments.
#define KUV_V8_VALUE_TESTS(X) \
  X(Undefined)                \
  X(Null)                     \
  X(NullOrUndefined)          \
  X(True)                     \
  X(False)                    \
  X(Name)                     \
  X(String)                   \
  X(Symbol)                   \
  X(Function)                 \
  X(Array)                    \
  X(Object)                   \
  X(BigInt)                   \
  X(Boolean)                  \
  X(Number)                   \
  X(External)                 \
  X(Int32)                    \
  X(Uint32)                   \
  X(Date)                     \
  X(ArgumentsObject)          \
  X(BigIntObject)             \
  X(BooleanObject)            \
  X(NumberObject)             \
  X(StringObject)             \
  X(SymbolObject)             \
  X(NativeError)              \
  X(RegExp)                   \
  X(AsyncFunction)            \
  X(GeneratorFunction)        \
  X(GeneratorObject)          \
  X(Promise)                  \
  X(Map)                      \
  X(Set)                      \
  X(MapIterator)              \
  X(SetIterator)              \
  X(WeakMap)                  \
  X(WeakSet)                  \
  X(ArrayBuffer)              \
  X(ArrayBufferView)          \
  X(TypedArray)               \
  X(Uint8Array)               \
  X(Uint8ClampedArray)        \
  X(Int8Array)                \
  X(Uint16Array)              \
  X(Int16Array)               \
  X(Uint32Array)              \
  X(Int32Array)               \
  X(Float32Array)             \
  X(Float64Array)             \
  X(BigInt64Array)            \
  X(BigUint64Array)           \
  X(DataView)                 \
  X(SharedArrayBuffer)        \
  X(Proxy)                    \
  X(WasmMemoryObject)         \
  X(WasmModuleObject)         \
  X(ModuleNamespaceObject)

#define KUV_V8_DECLARE_VALUE_TEST(Name) \
  bool v8_valueIs##Name(V8IsolatePtr isolate, V8ValuePtr value);
KUV_V8_VALUE_TESTS(KUV_V8_DECLARE_VALUE_TEST)
#undef KUV_V8_DECLARE_VALUE_TEST

// Primitive values.
V8ValueOut v8_valueNewUndefined(V8IsolatePtr isolate);
V8ValueOut v8_valueNewNull(V8IsolatePtr isolate);
V8ValueOut v8_valueNewTrue(V8IsolatePtr isolate);
V8ValueOut v8_valueNewFalse(V8IsolatePtr isolate);
V8ValueOut v8_valueNewBoolean(V8IsolatePtr isolate, bool value);
V8ValueOut v8_valueNewNumber(V8IsolatePtr isolate, double value);
V8ValueOut v8_valueNewInt32(V8IsolatePtr isolate, int32_t value);
V8ValueOut v8_valueNewUint32(V8IsolatePtr isolate, uint32_t value);
V8ValueOut v8_valueNewString(V8IsolatePtr isolate, const char* text);
V8ValueOut v8_valueNewSymbol(V8IsolatePtr isolate, const char* description);
V8ValueOut v8_valueNewBigInt64(V8IsolatePtr isolate, int64_t value);
V8ValueOut v8_valueNewBigUint64(V8IsolatePtr isolate, uint64_t value);
V8ValueOut v8_valueNewBigInt(V8IsolatePtr isolate, V8ContextPtr context, int sign_bit,
                             int word_count, const uint64_t* words);

// Reads into native values; failures give the type's failure value.
bool v8_valueAsBoolean(V8IsolatePtr isolate, V8ValuePtr value);
V8String v8_valueAsString(V8IsolatePtr isolate, V8ValuePtr value);
double v8_valueAsNumber(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
int64_t v8_valueAsInteger(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
uint32_t v8_valueAsUint32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
int32_t v8_valueAsInt32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8BigInt v8_valueAsBigInt(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);

// Conversions into new values.
V8ValueOut v8_valueToString(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToDetailString(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToNumber(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToInteger(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToInt32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToUint32(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToBigInt(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToArrayIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ObjectOut v8_valueToObject(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);
V8ValueOut v8_valueToBoolean(V8IsolatePtr isolate, V8ValuePtr value);

// Object properties.
bool v8_objectSetValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       V8ValuePtr key, V8ValuePtr value);
bool v8_objectSetProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          const char* name, V8ValuePtr value);
bool v8_objectSetIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       uint32_t index, V8ValuePtr value);
V8ValueOut v8_objectGetValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             V8ValuePtr key);
V8ValueOut v8_objectGetProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                                const char* name);
V8ValueOut v8_objectGetIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             uint32_t index);
bool v8_objectHasValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       V8ValuePtr key);
bool v8_objectHasProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          const char* name);
bool v8_objectHasIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                       uint32_t index);
bool v8_objectDeleteValue(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          V8ValuePtr key);
bool v8_objectDeleteProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                             const char* name);
bool v8_objectDeleteIndex(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                          uint32_t index);
// Adds `name` as a plain data property (enumerable, writable, configurable) whose value
// the function `producer` makes, called with the object as `this` and no arguments, when
// the property is first read; until then the value does not exist. False, with nothing
// changed, when an assignment could not add the property as a new own data property in
// the same way: the name is already on the object or its prototype chain, the object is
// not extensible, or the engine refused. The property may then hold undefined.
bool v8_objectSetLazyProperty(V8IsolatePtr isolate, V8ContextPtr context, V8ObjectPtr object,
                              const char* name, V8FunctionPtr producer);
V8ArrayOut v8_objectGetPropertyNames(V8IsolatePtr isolate, V8ContextPtr context,
                                     V8ObjectPtr object);

// Objects.
V8ObjectOut v8_objectNew(V8IsolatePtr isolate, V8ContextPtr context);
V8ObjectOut v8_objectNewArray(V8IsolatePtr isolate, V8ContextPtr context, int length);
V8ObjectOut v8_objectNewMap(V8IsolatePtr isolate, V8ContextPtr context);
V8ObjectOut v8_objectNewSet(V8IsolatePtr isolate, V8ContextPtr context);
V8ObjectOut v8_objectNewDate(V8IsolatePtr isolate, V8ContextPtr context, double time_ms);
V8ObjectOut v8_objectNewRegExp(V8IsolatePtr isolate, V8ContextPtr context, const char* pattern,
                               int flags);
V8ObjectOut v8_objectNewString(V8IsolatePtr isolate, V8ContextPtr context, const char* text);
V8ObjectOut v8_objectNewSymbol(V8IsolatePtr isolate, V8ContextPtr context, const char* description);
V8ObjectOut v8_objectNewNumber(V8IsolatePtr isolate, V8ContextPtr context, double value);
V8ObjectOut v8_objectNewBoolean(V8IsolatePtr isolate, V8ContextPtr context, bool value);
V8ObjectOut v8_objectNewBigInt(V8IsolatePtr isolate, V8ContextPtr context, int64_t value);

// Arrays.
V8ArrayOut v8_arrayNewLength(V8IsolatePtr isolate, V8ContextPtr context, int length);
V8ArrayOut v8_arrayNewValues(V8IsolatePtr isolate, V8ContextPtr context, size_t count,
                             const V8ValuePtr* values);
uint32_t v8_arrayLength(V8IsolatePtr isolate, V8ContextPtr context, V8ArrayPtr array);

// JSON inside the engine.
// The first `length` bytes of `json`, which need no NUL after them.
V8ValueOut v8_jsonParse(V8IsolatePtr isolate, V8ContextPtr context, const char* json,
                        size_t length);
V8String v8_jsonStringify(V8IsolatePtr isolate, V8ContextPtr context, V8ValuePtr value);

// Record releases: plain memory, no engine lock.
void v8_stringDispose(V8String text);
void v8_bigIntDispose(V8BigInt value);
void v8_exceptionDispose(V8Exception exception);

#ifdef __cplusplus
}
#endif
