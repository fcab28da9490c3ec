// The static documentation pages: Swagger UI under "/swagger", the OpenAPI document
// under "/openapi" (with the example server line turned into the real address), and
// the index page at "/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/router.h"
#include "web/config.h"

namespace web {

// The server line of the shipped document, and the one served in its place.
inline constexpr char kOpenapiServerLine[] = "- url: http://127.0.0.1:5000";

// Replaces the first occurrence of the shipped server line by the one of `port`.
std::string RewriteOpenapiServer(std::string_view document, uint16_t port);

// The layer of "/openapi": rewrites whole 200 answers once the file server has made
// them. `port` gives the bound port at the time of the request.
http::Handler SwaggerMiddleware(std::function<uint16_t()> port);

// True when the swagger folder, the openapi folder and the index file all exist.
bool SwaggerExists(const Config& config);

void RegisterDocumentationRoutes(const http::RouteGroup& root, const Config& config,
                                 std::function<uint16_t()> port);

}  // namespace web
