// The liveness route: "/v1/status/ping" answers {"message":"pong"} for any method.
#pragma once

#include "http/context.h"
#include "http/router.h"

namespace web {

class Status {
 public:
  void OnPing(http::Context& ctx) const;
};

void RegisterStatusRoutes(const http::RouteGroup& group);

}  // namespace web
