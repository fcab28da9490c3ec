// What the control object tells the local web server: where to listen, development
// switches, and where the documentation pages are on disk.
#pragma once

#include <memory>
#include <string>

#include "sysutil/launch_config.h"

namespace web {

struct Config {
  // The launch configuration shared with the engine and the analytics service; the
  // launch and account routes read it.
  std::shared_ptr<const sysutil::LaunchConfig> system;
  bool development = false;
  // Open the documentation page once listening (development only).
  bool browse = false;
  // "127.0.0.1:PORT"; port 0 picks a free one.
  std::string address = "127.0.0.1:0";
  std::string directory_swagger;  // served under "/swagger"
  std::string directory_openapi;  // served under "/openapi"
  std::string directory_index;    // the file served at "/"
};

}  // namespace web
