/*
 * Fetches update manifests over HTTP and picks out one extension's entry. An address template is
 * filled in, fetched within the caller's time and stop bounds, and decoded from JSON into records.
 * The search for an extension passes a filter into the decoding, so that only the entry it will
 * later choose keeps its updates. The filter and the search must therefore agree on which entry
 * that is.
 */
#include "kuv/installer/update_download.h"

#include <algorithm>
#include <utility>

#include "util/excerpt.h"
#include "util/http_client.h"
#include "util/json.h"

namespace kuv {

namespace {

// A fetch the caller gave no deadline still ends: a store that stops answering must
// not hold the engine's lock for ever.
constexpr std::chrono::milliseconds kDefaultFetchTimeout{30'000};
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// Continues after the inserted text, so a replacement that contains `from` is not replaced again
// in the same call. `from` must not be empty, as an empty string is found at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t position = 0;
  while ((position = text.find(from, position)) != std::string::npos) {
    text.replace(position, from.size(), to);
    position += to.size();
  }
  return text;
}

// A deadline already passed gives 1 ms, not a negative or zero value: 250 ms late means -250,
// which is raised to 1, so the request still has a limit.
std::chrono::milliseconds RemainingTime(const FetchContext& context) {
  if (!context.deadline) return kDefaultFetchTimeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *context.deadline - std::chrono::steady_clock::now());
  // libcurl reads a zero time-out as none at all.
  return std::max(left, std::chrono::milliseconds(1));
}

util::Result<UpdateManifest> DownloadUpdateManifest(const FetchContext& context,
                                                    const std::string& url,
                                                    const UpdatesToKeep& keep) {
  const std::string prefix = "cannot fetch URL " + util::Quote(util::Excerpt(url));
  util::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = RemainingTime(context);
  // Connecting may not take longer than the whole request: with 30 s left the limit is 10 s, with
  // 4 s left it is 4 s.
  request.connect_timeout = std::min(kConnectTimeout, request.timeout);
  util::Result<util::HttpResponse> response = util::DoHttpRequest(request, context.stop);
  if (!response.ok()) return util::Wrap(response.error(), prefix);
  if (response->status != 200) {
    return util::Errorf("{}: server returned status: {}", prefix,
                        util::StatusText(response->status));
  }
  UpdateManifest manifest;
  util::Result<util::JsonValue> document =
      util::ParseFirstJSON(response->body, JsonShapeOf(&manifest));
  // What the records read is in the document now: the body goes before they are built.
  std::string().swap(response->body);
  if (!document.ok()) return util::Wrap(document.error(), prefix + ": cannot decode JSON");
  if (util::Error err = FromJSON(*document, &manifest, keep)) {
    return util::Wrap(err, prefix + ": cannot decode JSON");
  }
  return manifest;
}

}  // namespace

// The deadline is a fixed point in time, set now. Several fetches made with one context share it
// instead of each getting the full time-out.
FetchContext FetchContext::WithTimeout(std::chrono::milliseconds timeout, std::stop_token stop) {
  return FetchContext{.stop = std::move(stop),
                      .deadline = std::chrono::steady_clock::now() + timeout};
}

util::Result<UpdateManifest> DownloadUpdateManifestWithContext(const FetchContext& context,
                                                               const std::string& url) {
  return DownloadUpdateManifest(context, url, {});
}

std::string FillUpdateURL(std::string_view url, std::string_view extension_id,
                          std::string_view version, int64_t limit, int64_t offset) {
  std::string filled(url);
  filled = ReplaceAll(std::move(filled), kPlaceholderExtensionID, extension_id);
  filled = ReplaceAll(std::move(filled), kPlaceholderExtensionVersion, version);
  filled = ReplaceAll(std::move(filled), kPlaceholderUpdateLimit, std::to_string(limit));
  filled = ReplaceAll(std::move(filled), kPlaceholderUpdateOffset, std::to_string(offset));
  return filled;
}

util::Result<UpdateManifestExtensions> DownloadExtensionUpdatesWithContext(
    const FetchContext& context, const std::string& url, const std::string& extension_id,
    const std::string& version, int64_t limit, int64_t offset, size_t keep_updates) {
  // Only the entry that the search below takes keeps its updates: the first with the
  // extension's id, or the only one when it names none.
  bool taken = false;
  // Called while the manifest is decoded, and returns how many updates an entry may keep. When
  // looking for "b" among "a", "b", "b", it answers 0, `keep_updates`, 0, and the search below
  // takes that same second entry. `taken` is captured by reference so that it lasts between calls.
  const UpdatesToKeep keep = [&](std::string_view id, size_t, size_t entries) -> size_t {
    if (taken || (id != extension_id && !(entries == 1 && id.empty()))) return 0;
    taken = true;
    return keep_updates;
  };
  util::Result<UpdateManifest> manifest = DownloadUpdateManifest(
      context, FillUpdateURL(url, extension_id, version, limit, offset), keep);
  if (!manifest.ok()) return util::Wrap(manifest.error(), "failed to download update manifest");
  std::vector<UpdateManifestExtensions>& entries = manifest->extensions;
  auto chosen = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& entry) { return entry.id == extension_id; });
  // A list for a single extension need not name it.
  if (chosen == entries.end() && entries.size() == 1 && entries.front().id.empty()) {
    chosen = entries.begin();
  }
  if (chosen == entries.end()) {
    return util::Errorf("extension {} is not present in the update list",
                        util::Excerpt(extension_id));
  }
  // The manifest is local to this call, so its entry can be moved out instead of copied.
  return std::move(*chosen);
}

}  // namespace kuv
