/*
 * Translates the control object's parts into the engine's own configuration, services and options,
 * and returns the engine behind its interface.
 */
#include "control/kuv_engine.h"

#include <utility>

#include "control/data_folder.h"
#include "kuv/engine/engine.h"
#include "kuv/modules/builtin_modules.h"
#include "util/path.h"

namespace control {

util::Result<std::shared_ptr<kuv::IEngine>> NewKuvEngine(const EngineParts& parts) {
  kuv::Config config;
  config.development = parts.config.development;
  config.directory_data = parts.config.directory_data;
  config.directory_extensions = util::JoinPath(parts.config.directory_data, kExtensionsFolder);
  config.directory_temp = util::JoinPath(parts.config.directory_data, kTemporaryFolder);
  // `parts.system` is dereferenced here, so it must not be null.
  config.system = *parts.system;
  kuv::Services services;
  services.logger = parts.logger;
  services.analytics = parts.analytics;
  kuv::EngineOptions options;
  // The options hold a pointer to the loader table, not a table of their own.
  options.module_loaders = &kuv::BuiltinModuleLoaders();
  util::Result<std::shared_ptr<kuv::Engine>> engine =
      kuv::NewEngine(std::move(config), std::move(services), std::move(options));
  // Passed on unwrapped: Control::Create adds "failed to create extension engine".
  if (!engine.ok()) return engine.error();
  return std::shared_ptr<kuv::IEngine>(std::move(*engine));
}

}  // namespace control
