// The permission views the web API rebuilds on every listing and save of an extension,
// and the library write that follows every change. Bare baselines beside them: the same
// view as nested std::maps filled by plain lookups of exact names, and the same bytes
// written to a file, synced and renamed into place with bare system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kuv/api/errors.h"
#include "kuv/api/module_views.h"
#include "kuv/api/modules.h"
#include "kuv/records/library_manifest.h"
#include "kuv/records/toggle_views.h"
#include "util/json.h"

namespace {

constexpr int kModules = 7;
constexpr int kPermissionsPerModule = 9;

class BenchLoader : public kuv::IModuleLoader {
 public:
  BenchLoader(kuv::ModuleManifest manifest, kuv::ToggleLibraryModulePermissions grants)
      : manifest_(std::move(manifest)), grants_(std::move(grants)) {}

  void Dispose() override {}
  const kuv::ModuleManifest& GetManifest() const override { return manifest_; }
  kuv::ToggleInfoModulePermissions GetPermissions() const override {
    return kuv::NewToggleInfoModulePermissions(grants_, manifest_);
  }
  kuv::ModuleState GetState() const override { return {}; }
  util::Result<kuv::Page<kuv::ModuleUpdate>> GetUpdates(int64_t, int64_t) override {
    return kuv::Page<kuv::ModuleUpdate>{};
  }
  util::Error Grant(const std::string&) override { return kuv::ErrNotImplemented; }
  util::Result<std::shared_ptr<kuv::IModuleInstance>> Load(
      std::shared_ptr<kuv::ModuleContext>, const kuv::ToggleLibraryExtensionPermissions&) override {
    return kuv::ErrNotImplemented;
  }
  util::Error Revoke(const std::string&) override { return kuv::ErrNotImplemented; }
  util::Error Uninstall() override { return kuv::ErrNotImplemented; }

 private:
  kuv::ModuleManifest manifest_;
  kuv::ToggleLibraryModulePermissions grants_;
};

std::string ModuleId(int m) { return "module" + std::to_string(m); }

// Permission names in groups, as the built-in modules name theirs.
std::string PermissionName(int p) {
  static const char* const kGroups[] = {"external", "request", "create"};
  static const char* const kActions[] = {"query", "update", "remove"};
  return std::string(kGroups[p / 3]) + "." + kActions[p % 3];
}

// Seven installed modules with nine permissions each (every third one revokable, half
// of those granted module-wide), and an extension asking for all of them with five
// patterns per module of every kind: exact, prefix, trailing ".*", leading "*".
struct ViewFixture {
  ViewFixture() {
    for (int m = 0; m < kModules; ++m) {
      kuv::ModuleManifest manifest;
      manifest.name = "Module " + std::to_string(m);
      kuv::ToggleLibraryModulePermissions module_grants;
      for (int p = 0; p < kPermissionsPerModule; ++p) {
        kuv::ModuleManifestPermission permission;
        permission.description = "Permission " + PermissionName(p);
        permission.revokable = p % 3 == 0;
        if (permission.revokable && p % 2 == 0) module_grants.push_back(PermissionName(p));
        manifest.permissions.emplace(PermissionName(p), permission);
      }
      loaders[ModuleId(m)] = std::make_shared<BenchLoader>(manifest, module_grants);
      kuv::ExtensionManifestModule& requested = extension.modules[ModuleId(m)];
      requested.permissions = {"external.query", "request", "create.*"};
      requested.optional_permissions = {"*update", "external.remove"};
      grants[ModuleId(m)] = {"external.remove", "request.update"};
    }
  }

  kuv::ModuleLoaderTable loaders;
  kuv::ExtensionManifest extension;
  kuv::ToggleLibraryExtensionPermissionsAllModules grants;
};

void BM_ExtensionPermissionsView(benchmark::State& state) {
  const ViewFixture fixture;
  for (auto _ : state) {
    kuv::ToggleInfoExtensionPermissionsAllModules view =
        kuv::NewToggleInfoExtensionPermissionsAllModules(fixture.grants, fixture.extension,
                                                         fixture.loaders);
    benchmark::DoNotOptimize(view);
  }
  state.SetLabel("7 modules x 9 permissions x 5 patterns");
}
BENCHMARK(BM_ExtensionPermissionsView)->Unit(benchmark::kMicrosecond);

// The view as saved: built and turned into the grant table.
void BM_ExtensionPermissionsViewToLibrary(benchmark::State& state) {
  const ViewFixture fixture;
  for (auto _ : state) {
    kuv::ToggleLibraryExtensionPermissionsAllModules saved =
        kuv::ToLibrary(kuv::NewToggleInfoExtensionPermissionsAllModules(
            fixture.grants, fixture.extension, fixture.loaders));
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_ExtensionPermissionsViewToLibrary)->Unit(benchmark::kMicrosecond);

// The bare twin: a view of the same size and kind as nested std::maps, with exact names
// looked up in plain sets where the view matches patterns and module-wide grants.
struct BareEntry {
  std::string description;
  bool optional = false;
  bool revoked = false;
  bool granted = false;
};

void BM_ExtensionPermissionsViewBareMap(benchmark::State& state) {
  const ViewFixture fixture;
  std::map<std::string, std::map<std::string, std::string>> descriptions;
  std::map<std::string, std::set<std::string>> granted;
  for (const auto& [module_id, loader] : fixture.loaders) {
    for (const auto& [name, permission] : loader->GetManifest().permissions) {
      descriptions[module_id][name] = permission.description;
    }
    for (const std::string& name : fixture.grants.at(module_id)) granted[module_id].insert(name);
  }
  const std::set<std::string> optional = {"external.update", "request.update", "create.update",
                                          "external.remove"};
  for (auto _ : state) {
    std::map<std::string, std::map<std::string, BareEntry>> view;
    for (const auto& [module_id, names] : descriptions) {
      std::map<std::string, BareEntry>& entries = view[module_id];
      const std::set<std::string>& held = granted.at(module_id);
      for (const auto& [name, description] : names) {
        const bool is_optional = optional.contains(name);
        const bool is_granted = held.contains(name);
        entries.emplace(name, BareEntry{description, is_optional, !is_granted, is_granted});
      }
    }
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ExtensionPermissionsViewBareMap)->Unit(benchmark::kMicrosecond);

kuv::LibraryManifest LibraryOf(int extensions) {
  const ViewFixture fixture;
  kuv::LibraryManifest library = kuv::NewLibraryManifest();
  for (int i = 0; i < extensions; ++i) {
    kuv::LibraryManifestExtension entry;
    entry.state.id = "extension" + std::to_string(i);
    entry.state.path = "/home/user/.local/share/kuv/extensions/" + entry.state.id;
    entry.state.enabled = true;
    entry.state.time_installed = 1700000000 + i;
    entry.state.installed_size = 1 << 20;
    entry.manifest = fixture.extension;
    entry.manifest.manifest_version = "kuv-v1";
    entry.manifest.version = "1.0." + std::to_string(i);
    entry.manifest.name = "Extension <" + std::to_string(i) + ">";
    entry.manifest.scripts = {"background.js", "lib/util.js"};
    entry.modules = kuv::ToggleLibraryExtensionModules{"module0", "module1"};
    entry.permissions = fixture.grants;
    library.SetExtension(std::move(entry));
  }
  return library;
}

// The encoding alone, to tell it from the file system's share of a write.
void BM_EncodeLibraryManifest(benchmark::State& state) {
  const kuv::LibraryManifest library = LibraryOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    util::Result<std::string> text = util::EncodeJSONIndent(kuv::ToJSON(library));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeLibraryManifest)->Arg(500)->Unit(benchmark::kMillisecond);

// The document alone, before any text is written.
void BM_LibraryDocument(benchmark::State& state) {
  const kuv::LibraryManifest library = LibraryOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    util::JsonValue v = kuv::ToJSON(library);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LibraryDocument)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_WriteLibraryManifest(benchmark::State& state) {
  const kuv::LibraryManifest library = LibraryOf(static_cast<int>(state.range(0)));
  std::string pattern = (std::filesystem::temp_directory_path() / "kuv-bench-XXXXXX").string();
  const char* dir = mkdtemp(pattern.data());
  if (dir == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  for (auto _ : state) {
    if (util::Error err = kuv::WriteLibraryManifest(library, dir)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  // After a failed write there may be no file to measure; the folder goes either way.
  std::error_code error;
  const auto bytes = std::filesystem::file_size(std::filesystem::path(dir) / "library.json", error);
  if (!error) state.counters["bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dir, error);
}
BENCHMARK(BM_WriteLibraryManifest)->Arg(500)->Unit(benchmark::kMillisecond);

// The file system's share alone: the same bytes, encoded once, written to a temporary
// file, synced, renamed into place and the folder synced, with bare system calls.
void BM_WriteLibraryBytesBare(benchmark::State& state) {
  const std::string text =
      *util::EncodeJSONIndent(kuv::ToJSON(LibraryOf(static_cast<int>(state.range(0)))));
  std::string pattern = (std::filesystem::temp_directory_path() / "kuv-bench-XXXXXX").string();
  const char* dir = mkdtemp(pattern.data());
  if (dir == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const std::string temp = std::string(dir) + "/library.json.tmp";
  const std::string path = std::string(dir) + "/library.json";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const int folder = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool renamed =
        written && ::rename(temp.c_str(), path.c_str()) == 0 && folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
    if (!renamed) {
      state.SkipWithError("cannot write the file");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  std::error_code error;
  std::filesystem::remove_all(dir, error);
}
BENCHMARK(BM_WriteLibraryBytesBare)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
