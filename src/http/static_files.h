// File trees and single files served from disk for GET and HEAD. Request paths are
// cleaned as rooted paths before they are joined to the folder, so no path, however
// encoded, names anything outside it.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace http {

// Serves `folder` under `relative_path` of `group`: files with their content type,
// folders as their "index.html" when they have one and as a listing otherwise. A name
// that is neither answers 404 with an empty body.
void StaticDirectory(const RouteGroup& group, std::string_view relative_path, std::string folder);

// Serves the one file `file` at `relative_path`; when it is missing, 404 "404 page not
// found".
void StaticFile(const RouteGroup& group, std::string_view relative_path, std::string file);

// The content type for a file name by its extension; "application/octet-stream" when
// the extension is unknown.
std::string ContentTypeFor(std::string_view name);

}  // namespace http
