// The engine's lifecycle as the control object drives it: initialise, reload, dispose.
#pragma once

#include "util/error.h"

namespace http {
class RouteGroup;
}  // namespace http

namespace kuv {

class IEngineLifecycle {
 public:
  virtual ~IEngineLifecycle() = default;

  // Starts the script engine process-wide and the platform channel on `routes`.
  virtual util::Error Initialize(const http::RouteGroup& routes) = 0;
  // Rebuilds the module loaders and the extensions from "library.json".
  virtual util::Error Reload() = 0;
  virtual void Dispose() = 0;
};

}  // namespace kuv
