// Records and handle types of the flat engine interface. Plain C layout: the host side
// sees handles as opaque pointers and texts as byte arrays it must release.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One heap cell holding a strong persistent handle. Every handle kind shares this shape,
// so a value cell may be passed where an object, array or function cell is expected.
typedef struct V8Cell V8Cell;

typedef struct V8IsolateOpaque* V8IsolatePtr;
typedef struct V8AllocatorOpaque* V8AllocatorPtr;
typedef V8Cell* V8ContextPtr;
typedef V8Cell* V8ValuePtr;
typedef V8Cell* V8ObjectPtr;
typedef V8Cell* V8ArrayPtr;
typedef V8Cell* V8FunctionPtr;
typedef V8Cell* V8PromisePtr;
typedef V8Cell* V8PromiseResolverPtr;
typedef V8Cell* V8ScriptPtr;
typedef V8Cell* V8UnboundScriptPtr;
typedef V8Cell* V8FunctionTemplatePtr;
typedef V8Cell* V8ObjectTemplatePtr;
typedef struct V8CachedDataOpaque* V8CachedDataPtr;
typedef const struct V8FunctionCallbackInfoOpaque* V8FunctionCallbackInfoPtr;

typedef struct V8String {
  char* ptr;  // newly allocated, not NUL-terminated; null when there is no text
  int length;
} V8String;

typedef struct V8StackFrame {
  V8String origin;
  V8String function;
  int line_number;  // from 1
  int column;       // from 1
} V8StackFrame;

// Why an isolate's script was terminated.
typedef enum V8TerminationCause {
  // Its host asked (a disposal, a stop of the extension), or nothing was terminated.
  V8TerminationCause_kRequested = 0,
  V8TerminationCause_kHeapLimit = 1,
  V8TerminationCause_kRunTimeLimit = 2,
} V8TerminationCause;

typedef struct V8Exception {
  V8StackFrame* stack;
  V8String exception;
  V8String message;
  V8String origin;
  int line_number;
  int start_position;
  int end_position;
  int start_column;
  int end_column;
  int stack_count;
  bool has_terminated;
  bool can_continue;
  bool has_caught;
  // For a terminated script: the cause, and the limit reached (bytes of heap or
  // nanoseconds of one run; 0 when not known).
  V8TerminationCause termination_cause;
  int64_t termination_limit;
} V8Exception;

#define KUV_V8_OUT(Name, Ptr) \
  typedef struct Name {       \
    V8Exception exception;    \
    Ptr ptr;                  \
  } Name

KUV_V8_OUT(V8ArrayOut, V8ArrayPtr);
KUV_V8_OUT(V8CachedDataOut, V8CachedDataPtr);
KUV_V8_OUT(V8ContextOut, V8ContextPtr);
KUV_V8_OUT(V8FunctionOut, V8FunctionPtr);
KUV_V8_OUT(V8FunctionTemplateOut, V8FunctionTemplatePtr);
KUV_V8_OUT(V8ObjectOut, V8ObjectPtr);
KUV_V8_OUT(V8ObjectTemplateOut, V8ObjectTemplatePtr);
KUV_V8_OUT(V8PromiseOut, V8PromisePtr);
KUV_V8_OUT(V8PromiseResolverOut, V8PromiseResolverPtr);
KUV_V8_OUT(V8ScriptOut, V8ScriptPtr);
KUV_V8_OUT(V8UnboundScriptOut, V8UnboundScriptPtr);
KUV_V8_OUT(V8ValueOut, V8ValuePtr);

#undef KUV_V8_OUT

typedef struct V8IsolateOut {
  V8AllocatorPtr allocator;
  V8IsolatePtr ptr;
} V8IsolateOut;

typedef struct V8FunctionCallbackInfo {
  V8FunctionCallbackInfoPtr ptr;
  int id;
} V8FunctionCallbackInfo;

typedef void (*V8FunctionCallback)(V8FunctionCallbackInfo info);

typedef struct V8Callback {
  V8FunctionCallback callback;
  int id;
} V8Callback;
typedef V8Callback* V8CallbackPtr;

// A weak watch on an engine function (v8_functionWatchNew).
typedef struct V8FunctionWatch V8FunctionWatch;
typedef V8FunctionWatch* V8FunctionWatchPtr;
typedef void (*V8CollectedCallback)(void* arg);

typedef struct V8BigInt {
  uint64_t* words;  // least significant first
  int word_count;
  int sign_bit;
} V8BigInt;

typedef enum V8PropertyAttribute {
  V8PropertyAttribute_None = 0,
  V8PropertyAttribute_ReadOnly = 1,
  V8PropertyAttribute_DontEnum = 2,
  V8PropertyAttribute_DontDelete = 8,
} V8PropertyAttribute;

typedef enum V8PromiseState {
  V8PromiseState_kPending = 0,
  V8PromiseState_kFulfilled = 1,
  V8PromiseState_kRejected = 2,
} V8PromiseState;

typedef enum V8RegExpFlags {
  V8RegExpFlags_kNone = 0,
  V8RegExpFlags_kGlobal = 1,
  V8RegExpFlags_kIgnoreCase = 2,
  V8RegExpFlags_kMultiline = 4,
  V8RegExpFlags_kSticky = 8,
  V8RegExpFlags_kUnicode = 16,
  V8RegExpFlags_kDotAll = 32,
  V8RegExpFlags_kLinear = 64,
  V8RegExpFlags_kHasIndices = 128,
  // The linked engine predates this flag: an expression asking for it is refused.
  V8RegExpFlags_kUnicodeSets = 256,
} V8RegExpFlags;

#ifdef __cplusplus
}
#endif
