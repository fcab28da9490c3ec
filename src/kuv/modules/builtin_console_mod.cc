#include "kuv/modules/builtin_console_mod.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/convert/param_conversion.h"
#include "jsengine/value.h"
#include "util/worker_pool.h"

namespace kuv {

std::shared_ptr<IModuleLoader> NewConsoleModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return NewDeclaredModule<ModuleConsoleInstance>(engine, permissions);
}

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
  StartLogging(Line{method.method, level, std::move(texts), params});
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
  {
    std::unique_lock lock(lines_mu_);
    room_.wait(lock, [this] { return lines_.size() < kMaxPendingLines; });
    lines_.push_back(std::move(line));
    if (draining_) return;
    draining_ = true;
  }
  ScriptWorkerPool().Post([self = shared_from_this()] { self->DrainLines(); });
}

void ModuleConsoleInstance::DrainLines() {
  std::vector<Line> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(lines_mu_);
      if (lines_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(lines_);
    }
    room_.notify_all();
    for (const Line& line : batch) LogAndNotify(line);
  }
}

void ModuleConsoleInstance::LogAndNotify(const Line& line) const {
  const ModuleContext& ctx = *context();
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
  if (!rpc) return;
  if (util::Error err =
          rpc->SendRequest(ctx.extension_id(), std::string(line.method), line.items)) {
    ctx.LogErrJS(util::Wrap(err, "failed to send rpc request"), line.method);
  }
}

}  // namespace kuv
