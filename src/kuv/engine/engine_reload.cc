#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kuv/api/errors.h"
#include "kuv/engine/engine.h"
#include "kuv/engine/execution_stopper.h"
#include "kuv/engine/extension.h"
#include "kuv/engine/memory_exhaustion_record.h"
#include "util/excerpt.h"

namespace kuv {

std::optional<std::string> Engine::TakeMemoryExhaustionRecord() {
  util::Result<MemoryExhaustionRecordFound> record =
      ReadMemoryExhaustionRecord(config_.directory_data);
  if (!record.ok()) {
    util::Error err = util::Wrap(record.error(), "failed to read the memory exhaustion record");
    AnalyticsError(err);
    if (logger_) logger_->Err(err);
    return std::nullopt;
  }
  std::string unusable = std::move(record->unusable);
  const auto installed = [&](const std::string& id) {
    return std::any_of(library_.extensions.begin(), library_.extensions.end(),
                       [&](const LibraryManifestExtension& entry) { return entry.state.id == id; });
  };
  if (record->extension_id && !installed(*record->extension_id)) {
    unusable = fmt::format("a record of extension {}, which is not installed",
                           util::Excerpt(*record->extension_id));
  } else if (record->extension_id) {
    return record->extension_id;
  }
  if (unusable.empty()) return std::nullopt;
  // Removed so that the handler can write its record there next time.
  util::Error removed = RemoveMemoryExhaustionRecord(config_.directory_data);
  if (logger_) {
    logger_->Warning(fmt::format("removed the memory exhaustion record {}: it held {}{}",
                                 MemoryExhaustionRecordPath(config_.directory_data), unusable,
                                 removed ? "; " + removed.Message() : std::string()));
  }
  if (removed) AnalyticsError(removed);
  return std::nullopt;
}

void Engine::SaveStopsInto(LibraryManifest& library, const std::vector<std::string>& stopped) {
  if (stopped.empty()) return;
  // Only the state changes: the rest of each entry is the library's as it was read.
  for (LibraryManifestExtension& entry : library.extensions) {
    if (std::find(stopped.begin(), stopped.end(), entry.state.id) == stopped.end()) continue;
    entry.state.enabled = false;
    entry.state.has_error = true;
  }
  if (util::Error err = WriteLibraryManifest(library, config_.directory_data)) {
    ReportSaveFailure(util::Wrap(err, "failed to save new library manifest"));
  }
}

util::Error Engine::Reload() {
  Event("control.kuv.engine.reload.start");
  Lock lock = AcquireLock();
  if (disposed_) {
    util::Error err = util::NewError("reload while disposed");
    AnalyticsError(err);
    return err;
  }
  util::Result<LibraryManifest> library = ReadLibraryManifest(config_.directory_data);
  if (!library.ok()) {
    util::Error err = util::Wrap(library.error(), "failed to read library manifest");
    AnalyticsError(err);
    return err;
  }
  library_ = std::move(*library);
  Event("control.kuv.engine.reload.library", {{"library", ToJSON(library_)}});

  // The errors of extensions stopped at a limit whose isolates still wait for their
  // threads: each stays its extension's error until the extension can start again.
  std::map<std::string, util::Error> stops_kept;
  {
    ExecutionStopper stopper([this] { return WatchedIsolates(nullptr); }, options_.teardown_grace,
                             options_.stop_scripts_interval);
    std::vector<std::string> stopped_before;
    for (auto& [id, extension] : extensions_) {
      const bool stopped = extension->StoppedDuring([&] { extension->Dispose(); });
      if (extension->StoppedAtLimit() && IsolateStranded(id)) {
        stops_kept[id] = extension->GetError();
      }
      if (!stopped) continue;
      LogStop(*extension);
      stopped_before.push_back(id);
    }
    SaveStopsInto(library_, stopped_before);
    for (auto& [id, loader] : modules_) {
      if (loader) loader->Dispose();
    }
  }
  extensions_.clear();
  modules_.clear();

  std::vector<util::Error> errors;
  const ModuleLoaders& registry = Registry();
  const ModuleLoaderEngine loader_engine{.engine = this, .analytics = analytics_};
  for (const LibraryManifestModule& entry : library_.modules) {
    const std::string& id = entry.state.id;
    const ModuleLoaderConstructor* constructor = registry.Find(id);
    if (constructor == nullptr) {
      util::Error err = util::Wrapf(ErrNotImplemented, "failed to load module {}", id);
      AnalyticsError(err);
      errors.push_back(err);
      continue;
    }
    // A second entry of one module is not built: its loader would take the first one's
    // place while the first one's grants are the ones in force.
    if (modules_.contains(id)) {
      AnalyticsError(util::Errorf("library manifest contains duplicated module {}", id));
      continue;
    }
    modules_[id] =
        (*constructor)(loader_engine, entry.permissions.value_or(ToggleLibraryModulePermissions{}));
  }
  for (const std::string& id : registry.Ids()) {
    if (modules_.contains(id)) continue;
    modules_[id] = (*registry.Find(id))(loader_engine, ToggleLibraryModulePermissions{});
  }

  // The extension whose isolate ended the previous run (for want of memory, or another
  // fatal error of the script engine) would end this one too: it starts disabled, with
  // that as its error, and the record goes once the library says so.
  const std::optional<std::string> exhausted = TakeMemoryExhaustionRecord();
  std::shared_ptr<Extension> ended_last_run;
  // Extensions whose scripts were stopped at a limit while they loaded: saved disabled,
  // so that the next start does not wait for them again.
  std::vector<std::shared_ptr<Extension>> stopped;

  for (const LibraryManifestExtension& entry : library_.extensions) {
    const std::string& id = entry.state.id;
    // A second entry of one extension is not built either: its scripts would register
    // the platform handlers of the first one's id and take them away again when disposed.
    // It is reported, and the rest of the library still loads.
    if (extensions_.contains(id)) {
      util::Error err = util::Errorf("library manifest contains duplicated extension {}", id);
      AnalyticsError(err);
      if (logger_) logger_->Err(err);
      continue;
    }
    std::shared_ptr<Extension> extension;
    if (exhausted && *exhausted == id) {
      LibraryManifestExtension disabled = entry;
      disabled.state.enabled = false;
      extension = NewExtension(std::move(disabled));
      extension->SetErrorState(MemoryExhaustedError());
      ended_last_run = extension;
    } else {
      extension = NewExtension(entry);
    }
    const auto kept = stops_kept.find(id);
    if (util::Error err = extension->GetError()) {
      AnalyticsError(err);
      // An extension's error names no extension of its own: the log line does.
      if (logger_) logger_->Err(util::Wrapf(err, "extension {}", id));
    } else if (kept != stops_kept.end()) {
      // Logged and saved when it was stopped.
      extension->SetErrorState(kept->second);
    }
    if (extension->StoppedAtLimit()) stopped.push_back(extension);
    extensions_[id] = std::move(extension);
  }

  for (const std::shared_ptr<Extension>& extension : stopped) {
    ReportSaveFailure(UpdateExtensionManifest(*extension));
  }

  if (exhausted) {
    // Until the library is saved with the extension disabled, the record stays for the
    // next start.
    util::Error err = ended_last_run ? UpdateExtensionManifest(*ended_last_run) : util::Error();
    if (!err) err = RemoveMemoryExhaustionRecord(config_.directory_data);
    if (err) {
      AnalyticsError(err);
      if (logger_) logger_->Err(err);
    }
  }

  if (util::Error joined = util::JoinErrors(errors)) return joined;
  Event("control.kuv.engine.reload.end");
  return {};
}

}  // namespace kuv
