/*
 * Turns the engine's exception record into an error that owns all its data. ExceptionFromRecord
 * copies the record field by field, releases it, and builds an Exception, whose constructor
 * composes the readable text once from the copy. Termination takes a separate path through the
 * text helpers, which name the cause and, when known, the limit.
 */
#include "jsengine/exception.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "jsengine/v8_api.h"

namespace jsengine {

namespace {

std::string Text(const V8String& text) {
  // The length is signed; a negative one would turn into a huge size in the cast below.
  if (text.ptr == nullptr || text.length <= 0) return std::string();
  return std::string(text.ptr, static_cast<size_t>(text.length));
}

// "10 s", "300 ms": how the run limit is set.
std::string DurationText(int64_t ns) {
  constexpr int64_t kPerMs = 1'000'000;
  constexpr int64_t kPerSecond = 1'000'000'000;
  // The largest unit that divides evenly wins, so nothing is rounded: 1'500'000'000 gives "1500
  // ms", not "1 s".
  if (ns % kPerSecond == 0) return fmt::format("{} s", ns / kPerSecond);
  if (ns % kPerMs == 0) return fmt::format("{} ms", ns / kPerMs);
  return fmt::format("{} ns", ns);
}

// "128 MiB", or bytes when that is not a whole number of MiB.
std::string SizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

std::string TerminationText(const ExceptionInfo& info) {
  constexpr std::string_view kTerminated = "execution terminated";
  const int64_t limit = info.termination_limit;
  switch (info.termination_cause) {
    case TerminationCause::kHeapLimit:
      // An unknown limit is left out; SizeText would print 0 as "0 MiB".
      if (limit <= 0) return fmt::format("{}: the isolate reached its heap limit", kTerminated);
      return fmt::format("{}: the isolate reached its heap limit of {}", kTerminated,
                         SizeText(limit));
    case TerminationCause::kRunTimeLimit:
      if (limit <= 0) return fmt::format("{}: the script ran past its run time limit", kTerminated);
      return fmt::format("{}: the script ran longer than {} without returning", kTerminated,
                         DurationText(limit));
    case TerminationCause::kRequested:
      break;
  }
  return std::string(kTerminated);
}

std::string ComposeText(const ExceptionInfo& info) {
  // A terminated script leaves no message of its own.
  if (info.has_terminated) return TerminationText(info);
  std::string text = info.message;
  if (!info.exception.empty()) {
    text =
        info.message.empty() ? info.exception : fmt::format("{}: {}", info.exception, info.message);
  }
  if (info.origin.empty()) return text;
  return fmt::format("{}:{}:{} {}", info.origin, info.line_number, info.start_column, text);
}

}  // namespace

// The base is initialised before info_, so the text is composed while `info` is still whole; only
// then is it moved.
Exception::Exception(ExceptionInfo info)
    : util::ErrorNode(ComposeText(info)), info_(std::move(info)) {}

util::Error ExceptionFromRecord(const V8Exception& record) {
  if (!record.has_caught) {
    // A record without an exception is released too, since the caller leaves that to this function
    // on every path.
    v8_exceptionDispose(record);
    return util::Error();
  }
  ExceptionInfo info;
  if (record.stack != nullptr) {
    info.stack.reserve(record.stack_count);
    for (int i = 0; i < record.stack_count; ++i) {
      const V8StackFrame& frame = record.stack[i];
      info.stack.push_back(
          StackFrame{Text(frame.origin), Text(frame.function), frame.line_number, frame.column});
    }
  }
  info.exception = Text(record.exception);
  info.message = Text(record.message);
  info.origin = Text(record.origin);
  info.line_number = record.line_number;
  info.start_position = record.start_position;
  info.end_position = record.end_position;
  info.start_column = record.start_column;
  info.end_column = record.end_column;
  info.has_terminated = record.has_terminated;
  info.can_continue = record.can_continue;
  // Without a default case, a value not listed here keeps the kRequested that ExceptionInfo starts
  // with.
  switch (record.termination_cause) {
    case V8TerminationCause_kHeapLimit:
      info.termination_cause = TerminationCause::kHeapLimit;
      break;
    case V8TerminationCause_kRunTimeLimit:
      info.termination_cause = TerminationCause::kRunTimeLimit;
      break;
    case V8TerminationCause_kRequested:
      info.termination_cause = TerminationCause::kRequested;
      break;
  }
  info.termination_limit = record.termination_limit;
  // Released only now: Text reads through the record's pointers, and `info` holds its own copies
  // from here on.
  v8_exceptionDispose(record);
  return util::Error(std::make_shared<const Exception>(std::move(info)));
}

}  // namespace jsengine
