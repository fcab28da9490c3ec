/*
 * Serves the documentation folders and index page from disk, and patches the OpenAPI document on
 * its way out. The middleware sits only on the "/openapi" group: it lets the file handler fill the
 * response, then swaps the server line for one with the bound port.
 */
#include "web/documentation.h"

#include <sys/stat.h>

#include <utility>

#include "http/static_files.h"

namespace web {
namespace {

// stat follows symbolic links, so a link to a folder counts as one; a missing path gives false.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string RewriteOpenapiServer(std::string_view document, uint16_t port) {
  std::string out(document);
  // The view leaves out the array's terminating zero, so line.size() covers just the text. For
  // port 49152 the line ends in ":49152" instead of ":5000", and whatever follows it stays.
  const std::string_view line = kOpenapiServerLine;
  const std::size_t at = out.find(line);
  if (at != std::string::npos) {
    out.replace(at, line.size(), "- url: http://127.0.0.1:" + std::to_string(port));
  }
  return out;
}

http::Handler SwaggerMiddleware(std::function<uint16_t()> port) {
  return [port = std::move(port)](http::Context& ctx) {
    ctx.Next();
    // Only a whole document can be rewritten; redirects, listings of missing names
    // and failures pass unchanged.
    if (ctx.status() != 200) return;
    ctx.body() = RewriteOpenapiServer(ctx.body(), port());
    // A port without exactly four digits changes the body's length, five digits adding one byte,
    // so the length set for the file no longer fits.
    ctx.SetHeader("Content-Length", std::to_string(ctx.body().size()));
  };
}

bool SwaggerExists(const Config& config) {
  return IsFolder(config.directory_swagger) && IsFolder(config.directory_openapi) &&
         IsFile(config.directory_index);
}

void RegisterDocumentationRoutes(const http::RouteGroup& root, const Config& config,
                                 std::function<uint16_t()> port) {
  http::StaticDirectory(root.Group("/swagger"), "/", config.directory_swagger);
  http::StaticDirectory(root.Group("/openapi", {SwaggerMiddleware(std::move(port))}), "/",
                        config.directory_openapi);
  http::StaticFile(root, "/", config.directory_index);
}

}  // namespace web
