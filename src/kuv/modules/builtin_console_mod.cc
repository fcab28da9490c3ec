#include "kuv/modules/builtin_console_mod.h"

#include <fmt/format.h>

#include <utility>

#include "jsengine/convert/param_conversion.h"
#include "jsengine/function_callback_info.h"
#include "jsengine/object.h"
#include "jsengine/value.h"
#include "util/worker_pool.h"

namespace kuv {

namespace {

const BuiltinModuleDescription kConsoleDescription{
    .id = "console",
    .name = "Console",
    .version = "1.0.1",
    .description = "Provides access to console",
    .permissions = {},
};

}  // namespace

const std::array<ModuleConsoleInstance::Method, 7> ModuleConsoleInstance::kMethods{{
    {"log", "console.log", Level::kInfo},
    {"info", "console.info", Level::kInfo},
    {"debug", "console.debug", Level::kInfo},
    {"warn", "console.warn", Level::kWarn},
    {"error", "console.error", Level::kError},
    {"trace", "console.trace", Level::kInfo},
    {"clear", "console.clear", Level::kInfo},
}};

std::shared_ptr<IModuleLoader> NewConsoleModule(const ModuleLoaderEngine& engine,
                                                const ToggleLibraryModulePermissions& permissions) {
  return std::make_shared<ModuleConsoleLoader>(engine, permissions);
}

ModuleConsoleLoader::ModuleConsoleLoader(const ModuleLoaderEngine& engine,
                                         const ToggleLibraryModulePermissions& permissions)
    : BuiltinModuleLoader(engine, kConsoleDescription, permissions) {}

std::shared_ptr<BuiltinModuleInstance> ModuleConsoleLoader::NewInstance(
    std::shared_ptr<ModuleContext> context, ToggleLibraryExtensionPermissions permissions) {
  return std::make_shared<ModuleConsoleInstance>(std::move(context), shared_from_this(),
                                                 std::move(permissions));
}

void ModuleConsoleInstance::MakeResources(std::vector<util::Error>& errors) {
  object_ = context()->NewObject(errors);
  const std::weak_ptr<ModuleConsoleInstance> weak = weak_from_this();
  for (size_t i = 0; i < kMethods.size(); ++i) {
    const Method& method = kMethods[i];
    functions_[i] = context()->NewFunction(method.name, errors, object_,
                                           [weak, &method](jsengine::FunctionCallbackInfo& info) {
                                             if (auto self = weak.lock())
                                               self->OnCall(method, info);
                                           });
  }
}

void ModuleConsoleInstance::Install() {
  const ModuleContext& ctx = *context();
  ctx.kuv()->SetProperty(ctx.context(), "console", object_);
  ctx.global()->SetProperty(ctx.context(), "console", object_);
  const std::weak_ptr<ModuleConsoleInstance> weak = weak_from_this();
  for (const Method& method : kMethods) {
    context()->RegisterRPC(std::string(method.method),
                           [weak, &method](const std::vector<util::JsonValue>& params)
                               -> util::Result<std::optional<util::JsonValue>> {
                             if (auto self = weak.lock())
                               return self->OnPlatformCall(method, params);
                             return std::optional<util::JsonValue>();
                           });
  }
}

void ModuleConsoleInstance::Unload() {
  const ModuleContext& ctx = *context();
  for (const Method& method : kMethods) context()->UnregisterRPC(std::string(method.method));
  ctx.global()->DeleteProperty(ctx.context(), "console");
  ctx.kuv()->DeleteProperty(ctx.context(), "console");
  ModuleContext::DisposeObject(object_);
  for (const jsengine::FunctionPtr& function : functions_) ModuleContext::DisposeFunction(function);
}

void ModuleConsoleInstance::OnCall(const Method& method, jsengine::FunctionCallbackInfo& info) {
  const ModuleContext& ctx = *context();
  ctx.FunctionReturnUndefined(
      method.method, info, [this, &method, &ctx](const std::vector<jsengine::ValuePtr>& args) {
        util::Result<std::vector<std::string>> texts =
            utilv8::ConvertV8ParamsToString(ctx.context(), args);
        if (!texts.ok()) return texts.error();
        // Values JSON has no form for (undefined, functions, symbols) are sent as null.
        util::Result<std::vector<util::JsonValue>> items =
            utilv8::ConvertV8ParamsToAny(ctx.context(), args);
        if (!items.ok()) return util::Wrap(items.error(), "failed to convert arguments to json");
        StartLogging(method, std::move(*texts), std::move(*items));
        return util::Error();
      });
}

util::Result<std::optional<util::JsonValue>> ModuleConsoleInstance::OnPlatformCall(
    const Method& method, const std::vector<util::JsonValue>& params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const util::JsonValue& param : params) {
    util::Result<std::string> text = util::EncodeJSON(param);
    // An item the platform sent is JSON already; one that cannot be written again is
    // shown as null rather than dropping the whole line.
    texts.push_back(text.ok() ? std::move(*text) : "null");
  }
  StartLogging(method, std::move(texts), params);
  return std::optional<util::JsonValue>();
}

void ModuleConsoleInstance::StartLogging(const Method& method, std::vector<std::string> texts,
                                         std::vector<util::JsonValue> items) {
  {
    std::unique_lock lock(lines_mu_);
    room_.wait(lock, [this] { return lines_.size() < kMaxPendingLines; });
    lines_.push_back(Line{&method, std::move(texts), std::move(items)});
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
  const Method& method = *line.method;
  const std::string message = fmt::format("{}", fmt::join(line.texts, ", "));
  switch (method.level) {
    case Level::kInfo:
      ctx.LogInfoJS(message, method.method);
      break;
    case Level::kWarn:
      ctx.LogWarnJS(message, method.method);
      break;
    case Level::kError:
      ctx.LogErrorJS(message, method.method);
      break;
  }
  std::shared_ptr<RPCService> rpc = ctx.rpc();
  if (!rpc) return;
  if (util::Error err =
          rpc->SendRequest(ctx.extension_id(), std::string(method.method), line.items)) {
    ctx.LogErrJS(util::Wrap(err, "failed to send rpc request"), method.method);
  }
}

}  // namespace kuv
