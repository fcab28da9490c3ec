#include "jsengine/exception.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "jsengine/v8_api.h"

namespace jsengine {

namespace {

std::string Text(const V8String& text) {
  if (text.ptr == nullptr || text.length <= 0) return std::string();
  return std::string(text.ptr, static_cast<size_t>(text.length));
}

std::string ComposeText(const ExceptionInfo& info) {
  std::string text = info.message;
  if (!info.exception.empty()) {
    text =
        info.message.empty() ? info.exception : fmt::format("{}: {}", info.exception, info.message);
  }
  if (info.origin.empty()) return text;
  return fmt::format("{}:{}:{} {}", info.origin, info.line_number, info.start_column, text);
}

}  // namespace

Exception::Exception(ExceptionInfo info)
    : util::ErrorNode(ComposeText(info)), info_(std::move(info)) {}

util::Error ExceptionFromRecord(const V8Exception& record) {
  if (!record.has_caught) {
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
  v8_exceptionDispose(record);
  return util::Error(std::make_shared<const Exception>(std::move(info)));
}

}  // namespace jsengine
