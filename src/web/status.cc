#include "web/status.h"

#include <string>

#include "web/reply.h"

namespace web {

void Status::OnPing(http::Context& ctx) const {
  // The answer never changes: encode it once.
  static const std::string kPong = [] {
    http::Context scratch{http::Request{}};
    ReplyMessage(scratch, 200, "pong");
    return scratch.body();
  }();
  ctx.Write(200, kContentTypeJSON, kPong);
}

void RegisterStatusRoutes(const http::RouteGroup& group) {
  // Answering needs nothing that can wait, so the I/O threads answer it themselves.
  group.NonBlocking().Any("/v1/status/ping",
                          [status = Status{}](http::Context& ctx) { status.OnPing(ctx); });
}

}  // namespace web
