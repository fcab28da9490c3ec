// The configuration of an engine that a benchmark runs in-process, on a data folder of
// its own and with no local agent to ask.
#pragma once

#include <string>

#include "kuv/engine/engine_options.h"

namespace benchengine {

inline kuv::Config ConfigIn(const std::string& dir) {
  kuv::Config config;
  config.directory_data = dir;
  config.directory_extensions = dir + "/extensions";
  config.directory_temp = dir + "/tmp";
  config.system.data_directory = dir;
  config.system.agent.lock_file = dir + "/no-agent.json";
  return config;
}

}  // namespace benchengine
