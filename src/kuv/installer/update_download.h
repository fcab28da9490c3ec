// Fetching update manifests over HTTP, from the store's update list or from an
// extension's own update address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kuv/records/update_manifest.h"
#include "util/error.h"

namespace kuv {

// The caller's bounds on a fetch: a stop request cancels it, and the deadline (when
// set) limits it as a whole.
struct FetchContext {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};

  static FetchContext WithTimeout(std::chrono::milliseconds timeout, std::stop_token stop = {});
};

// The placeholders an update address may hold.
inline constexpr std::string_view kPlaceholderExtensionID = "EXTENSION_ID";
inline constexpr std::string_view kPlaceholderExtensionVersion = "EXTENSION_VERSION";
inline constexpr std::string_view kPlaceholderUpdateLimit = "UPDATE_LIMIT";
inline constexpr std::string_view kPlaceholderUpdateOffset = "UPDATE_OFFSET";

// GETs `url` and decodes the first JSON value of a 200 answer.
util::Result<UpdateManifest> DownloadUpdateManifestWithContext(const FetchContext& context,
                                                               const std::string& url);

// Fills the placeholders of `url`, fetches it and returns the entry of the extension
// (or the only entry, when it names no extension), with its updates and count as the
// server gave them. Of the updates only the first `keep_updates` are held; the rest are
// still read and checked: a caller that takes only the latest need not hold a long list.
util::Result<UpdateManifestExtensions> DownloadExtensionUpdatesWithContext(
    const FetchContext& context, const std::string& url, const std::string& extension_id,
    const std::string& version, int64_t limit, int64_t offset, size_t keep_updates = SIZE_MAX);

// `url` with every placeholder replaced, in the order id, version, limit, offset.
std::string FillUpdateURL(std::string_view url, std::string_view extension_id,
                          std::string_view version, int64_t limit, int64_t offset);

}  // namespace kuv
