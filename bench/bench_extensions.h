// Installed extensions for the engine and control benchmarks: folders under
// "<data>/extensions" and their entries in the data directory's library.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kuv/modules/builtin_modules.h"
#include "kuv/records/library_manifest.h"

namespace benchext {

struct ExtensionsSetup {
  int count = 0;
  bool enabled = true;
  // Whether the one script "main.js" is listed (it is written either way).
  bool with_script = true;
  // Whether every built-in module is listed, with every permission.
  bool every_module = true;
};

// Writes the extensions "ext0" to "ext<count-1>" and a library listing them; aborts on
// any failure, since a benchmark without its data measures nothing.
inline void WriteExtensions(const std::string& data, const ExtensionsSetup& setup) {
  std::string modules = "{";
  for (const std::string& id : kuv::BuiltinModuleLoaders().Ids()) {
    if (!setup.every_module) break;
    modules += (modules.size() > 1 ? "," : "") + ("\"" + id + "\":{\"permissions\":[\"*\"]}");
  }
  modules += "}";
  kuv::LibraryManifest library = kuv::NewLibraryManifest();
  for (int i = 0; i < setup.count; ++i) {
    const std::string id = "ext" + std::to_string(i);
    const std::string folder = data + "/extensions/" + id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/main.js") << "var started = typeof kuv;";
    std::ofstream(folder + "/manifest.json")
        << R"({"manifest_version":"kuv-v1","name":"Bench","version":"1.0.0","scripts":)"
        << (setup.with_script ? R"(["main.js"])" : "[]") << R"(,"modules":)" << modules << "}";
    kuv::LibraryManifestExtension entry;
    entry.state.id = id;
    entry.state.path = folder;
    entry.state.enabled = setup.enabled;
    library.extensions.push_back(entry);
  }
  if (kuv::WriteLibraryManifest(library, data)) std::abort();
}

}  // namespace benchext
