// The error value of an exception the engine caught, with the engine's own record of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jsengine/v8_types.h"
#include "util/error.h"

namespace jsengine {

struct StackFrame {
  std::string origin;       // script name; empty when it has none
  std::string function;     // empty for anonymous functions and top-level code
  int64_t line_number = 0;  // from 1
  int64_t column = 0;       // from 1
};

// Why a script was terminated.
enum class TerminationCause {
  kRequested,  // its host asked: a disposal, a stop of its extension
  kHeapLimit,
  kRunTimeLimit,
};

struct ExceptionInfo {
  std::vector<StackFrame> stack;  // empty unless the isolate captures stack traces
  std::string exception;          // text of the thrown value; empty for objects and symbols
  std::string message;            // the engine's message ("Uncaught Error: boom")
  std::string origin;             // resource name of the script; empty when there is none
  int64_t line_number = 0;        // from 1; 0 when unknown
  int64_t start_position = 0;
  int64_t end_position = 0;
  int64_t start_column = 0;  // from 0
  int64_t end_column = 0;    // from 0
  bool has_terminated = false;
  bool can_continue = false;
  // For a terminated script (has_terminated): why, and the limit it reached (bytes of
  // heap, nanoseconds of one run; 0 when not known).
  TerminationCause termination_cause = TerminationCause::kRequested;
  int64_t termination_limit = 0;
};

// Found again in a wrapped error with util::As<jsengine::Exception>(err).
class Exception : public util::ErrorNode {
 public:
  explicit Exception(ExceptionInfo info);

  const ExceptionInfo& info() const { return info_; }
  // "origin:line:column text" when the origin is known, else the text alone; the text is
  // the message, the thrown value's text, or both as "exception: message". A terminated
  // script, which leaves neither, reads "execution terminated" with its cause.
  std::string ErrorText() const { return message_; }

 private:
  ExceptionInfo info_;
};

// The exception a record describes, or an empty error when nothing was caught. Always
// releases the record.
util::Error ExceptionFromRecord(const V8Exception& record);

}  // namespace jsengine
