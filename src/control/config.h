// What the entry point makes of the command line; read-only once made.
#pragma once

#include <string>

namespace control {

struct Config {
  // Open the documentation page in a browser once the server listens (mode "devs").
  bool browse = false;
  // Development mode (modes "dev" and "devs").
  bool development = false;
  // "127.0.0.1:PORT"; port 0 picks a free one.
  std::string address = "127.0.0.1:0";
  // Taken as given: a relative path names a folder below the working directory.
  std::string directory_data = "data";
  std::string directory_swagger = "static/swagger";
  std::string directory_openapi = "static/openapi";
  std::string directory_index = "static/index.html";
};

}  // namespace control
