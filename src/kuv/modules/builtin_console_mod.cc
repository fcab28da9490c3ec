/*
 * Turns console calls from a script or from the platform into lines in a bounded queue, which is
 * written out in batches to the log and to the platform. Both entry points build a Line and hand
 * it to StartLogging, which keeps at most one drain task posted or running. That task, or a caller
 * that finds the queue full, takes the whole queue through WriteOutLocked and passes each line to
 * LogAndNotify with the lock released. The queue, the drop count and the flags are shared under
 * lines_mu_.
 */
#include "kuv/modules/builtin_console_mod.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/convert/param_conversion.h"
#include "jsengine/value.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewConsoleModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return NewDeclaredModule<ModuleConsoleInstance>(engine, permissions);
}

// Both conversions need the script's context, so they run here on the caller's thread, and the
// writer sees only plain strings and JSON. If either fails, the script gets the error and nothing
// is queued.
template <ModuleConsoleInstance::Level level>
util::Error ModuleConsoleInstance::Log(const Method& method, const Method::Args& args) {
  const ModuleContext& ctx = *context();
  util::Result<std::vector<std::string>> texts =
      utilv8::ConvertV8ParamsToString(ctx.context(), args);
  if (!texts.ok()) return texts.error();
  // Values JSON has no form for (undefined, functions, symbols) are sent as null.
  util::Result<std::vector<util::JsonValue>> items =
      utilv8::ConvertV8ParamsToAny(ctx.context(), args);
  if (!items.ok()) return util::Wrap(items.error(), "failed to convert arguments to json");
  // The line keeps only a view of the method's name. It outlives the queue because the names in
  // the table are string literals.
  StartLogging(Line{method.method, level, std::move(*texts), std::move(*items)});
  return util::Error();
}

template <ModuleConsoleInstance::Level level>
ModuleConsoleInstance::Method::Answer ModuleConsoleInstance::LogFromPlatform(
    const Method& method, const RPCRequest& request) {
  const Method::Params& params = request.params;
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const util::JsonValue& param : params) {
    util::Result<std::string> text = util::EncodeJSON(param);
    // An item the platform sent is JSON already; one that cannot be written again is
    // shown as null rather than dropping the whole line.
    texts.push_back(text.ok() ? std::move(*text) : "null");
  }
  // The request is const, so its items are copied into the line, while the texts made above are
  // moved.
  StartLogging(Line{method.method, level, std::move(texts), params});
  // The answer carries no value and does not tell the platform whether the line was dropped.
  return std::optional<util::JsonValue>();
}

const ModuleTable<ModuleConsoleInstance>& ModuleConsoleInstance::Table() {
  using C = ModuleConsoleInstance;
  // Every function logs at its level and notifies the platform; the platform may make
  // the same calls.
  constexpr auto logs = [](std::string_view name, std::string_view method, auto run,
                           auto on_platform) {
    return Method{
        .name = name,
        .method = method,
        .answer = CallAnswer::kReturnsUndefined,
        .run = run,
        .platform = PlatformCall::kOwnHandler,
        .on_platform = on_platform,
    };
  };
  // Five of the seven functions log at info level and differ only in the method name. That
  // includes clear, which writes a line like the others; without arguments its text is empty.
  static constexpr Method kMethods[] = {
      logs("log", "console.log", &C::Log<Level::kInfo>, &C::LogFromPlatform<Level::kInfo>),
      logs("info", "console.info", &C::Log<Level::kInfo>, &C::LogFromPlatform<Level::kInfo>),
      logs("debug", "console.debug", &C::Log<Level::kInfo>, &C::LogFromPlatform<Level::kInfo>),
      logs("warn", "console.warn", &C::Log<Level::kWarn>, &C::LogFromPlatform<Level::kWarn>),
      logs("error", "console.error", &C::Log<Level::kError>, &C::LogFromPlatform<Level::kError>),
      logs("trace", "console.trace", &C::Log<Level::kInfo>, &C::LogFromPlatform<Level::kInfo>),
      logs("clear", "console.clear", &C::Log<Level::kInfo>, &C::LogFromPlatform<Level::kInfo>),
  };
#ifndef KUV_SANITIZE  // see ModuleMethodsAreComplete
  static_assert(ModuleMethodsAreComplete<ModuleConsoleInstance>(kMethods));
#endif
  static const ModuleTable<ModuleConsoleInstance> table{
      .description =
          {
              .id = "console",
              .name = "Console",
              .version = "1.0.1",
              .description = "Provides access to console",
              .permissions = {},
          },
      .placement = ModulePlacement::kKuvPropertyAndGlobal,
      .methods = kMethods,
      .events = {},
  };
  return table;
}

void ModuleConsoleInstance::StartLogging(Line line) {
  std::unique_lock lock(lines_mu_);
  if (!MakeRoomLocked(lock)) {
    // The line is lost, but its count is reported by whichever thread takes the next batch.
    ++dropped_;
    return;
  }
  lines_.push_back(std::move(line));
  // A running task looks at the queue again under this lock before it clears draining_, so the
  // line just added cannot be missed.
  if (draining_) return;
  draining_ = true;
  lock.unlock();
  // Counted as the engine's work, so that the engine's end waits for lines under way.
  const bool posted =
      context()->PostEngineWork([self = shared_from_this()](bool) { self->DrainLines(); });
  if (!posted) {
    // The next caller posts again; a full queue is written out by its caller meanwhile.
    lock.lock();
    // Left set, the flag would make each later caller return above without posting a task.
    draining_ = false;
  }
}

// With 9,999 lines waiting this returns true at once. With 10,000 and no writer, the caller writes
// all of them out itself and then finds the queue open again. The deadline is fixed before the
// loop, so repeated wakeups do not lengthen the wait.
bool ModuleConsoleInstance::MakeRoomLocked(std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kMaxRoomWait;
  while (lines_.size() >= kMaxPendingLines) {
    if (!writing_) {
      WriteOutLocked(lock);
      // The lock was released during the writing and others may have queued lines, so the size is
      // checked again.
      continue;
    }
    // The first caller to run out of time sets dropping_, which spares those after it a wait of
    // two seconds each.
    if (dropping_ || std::chrono::steady_clock::now() >= deadline) {
      dropping_ = true;
      return false;
    }
    room_.wait_until(lock, deadline);
  }
  return true;
}

void ModuleConsoleInstance::WriteOutLocked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  std::vector<Line> batch;
  // The swap empties the queue at once, so there is room as soon as the batch is taken, not when
  // it has been written.
  batch.swap(lines_);
  // Dropped after the lines of this batch were queued: told after them.
  const size_t dropped = std::exchange(dropped_, 0);
  dropping_ = false;
  lock.unlock();
  // This wakes callers waiting for room. The second notification, at the end, is for those waiting
  // for writing_ to clear; both kinds wait on room_.
  room_.notify_all();
  for (const Line& line : batch) LogAndNotify(line);
  if (dropped > 0) {
    context()->LogWarnJS(fmt::format("{} lines dropped: the log did not take them within {} ms",
                                     dropped, kMaxRoomWait.count()),
                         "");
  }
  // The lines are freed before the lock is taken again, so that callers do not wait for it.
  batch.clear();
  lock.lock();
  writing_ = false;
  room_.notify_all();
}

void ModuleConsoleInstance::DrainLines() {
  std::unique_lock lock(lines_mu_);
  for (;;) {
    if (lines_.empty()) {
      // Cleared under the same lock as the check for an empty queue, so a line added afterwards
      // posts a new task.
      draining_ = false;
      return;
    }
    if (writing_) {
      // A caller writes a batch out itself; what comes after it is this task's.
      room_.wait(lock, [this] { return !writing_; });
      // The queue may have been emptied or refilled during the wait, so the loop starts over.
      continue;
    }
    WriteOutLocked(lock);
  }
}

void ModuleConsoleInstance::LogAndNotify(const Line& line) const {
  const ModuleContext& ctx = *context();
  // Texts from the platform are encoded JSON, so a string keeps its quotes: the items "a" and 1
  // are logged as "a", 1.
  const std::string message = fmt::format("{}", fmt::join(line.texts, ", "));
  switch (line.level) {
    case Level::kInfo:
      ctx.LogInfoJS(message, line.method);
      break;
    case Level::kWarn:
      ctx.LogWarnJS(message, line.method);
      break;
    case Level::kError:
      ctx.LogErrorJS(message, line.method);
      break;
  }
  std::shared_ptr<RPCService> rpc = ctx.rpc();
  // Without a connection to the platform the line is only logged.
  if (!rpc) return;
  if (util::Error err =
          rpc->SendRequest(ctx.extension_id(), std::string(line.method), line.items)) {
    // Reported directly rather than through StartLogging, so a failing connection does not fill
    // the queue with lines about itself.
    ctx.LogErrJS(util::Wrap(err, "failed to send rpc request"), line.method);
  }
}

}  // namespace kuv
