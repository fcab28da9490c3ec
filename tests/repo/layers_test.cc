// The layers of ARCHITECTURE.md, held to the sources. Libraries link what they name
// PUBLIC, so the linker reaches every library below one and cannot see a use of a
// library it does not name; the #include lines can. CMakeLists.txt is the one list of
// what each library names (build/layers.txt, written when it is configured); the sources
// and ARCHITECTURE.md's layer table must both agree with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "repo/source_tree.h"

namespace repotest {
namespace {

// One library, or the program, as CMakeLists.txt names it.
struct Layer {
  std::string name;
  std::string dir;  // relative to src/: "kuv/engine", "kuv/**" for a whole tree, "main.cc"
  std::set<std::string> uses;
};

std::map<std::string, Layer> ReadLayers() {
  std::ifstream in(KUV_LAYERS_FILE);
  std::vector<Layer> layers;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Layer layer;
    words >> layer.name >> layer.dir;
    if (layer.dir.rfind("src/", 0) != 0) continue;
    layer.dir = layer.dir.substr(4);
    for (std::string use; words >> use;) layer.uses.insert(use);
    layers.push_back(layer);
  }
  std::map<std::string, Layer> by_name;
  for (const Layer& layer : layers) by_name[layer.name] = layer;
  // What a library names besides libraries of ours (fmt, V8, Boost, ...) is not a layer.
  for (auto& [name, layer] : by_name) {
    std::erase_if(layer.uses, [&](const std::string& use) { return !by_name.contains(use); });
  }
  return by_name;
}

// The layer whose sources include `path` (relative to src/), as CMake globs them: a
// folder's own files, a "/**" folder's whole tree, or the one file named.
std::optional<std::string> OwnerOf(const std::map<std::string, Layer>& layers,
                                   const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  for (const auto& [name, layer] : layers) {
    if (layer.dir == path || layer.dir == folder) return name;
  }
  for (const auto& [name, layer] : layers) {
    const auto tree = layer.dir.size() > 3 && layer.dir.ends_with("/**")
                          ? layer.dir.substr(0, layer.dir.size() - 2)
                          : std::string();
    if (!tree.empty() && path.rfind(tree, 0) == 0) return name;
  }
  return std::nullopt;
}

TEST(LayersTest, EverySourceIncludesOnlyWhatItsLibraryNames) {
  const auto layers = ReadLayers();
  ASSERT_TRUE(layers.contains("util")) << "no layers in " << KUV_LAYERS_FILE;
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  size_t includes = 0;
  for (const SourceFile& file : ReadSources()) {
    const auto owner = OwnerOf(layers, file.path);
    if (!owner) {
      ADD_FAILURE() << "src/" << file.path << " belongs to no library of CMakeLists.txt";
      continue;
    }
    for (size_t i = 0; i < file.lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_search(file.lines[i], match, include_line)) continue;
      ++includes;
      const std::string included = match[1];
      const auto used = OwnerOf(layers, included);
      const std::string where = "src/" + file.path + ":" + std::to_string(i + 1);
      if (!used) {
        ADD_FAILURE() << where << " includes \"" << included << "\", of no library";
      } else if (*used != *owner && !layers.at(*owner).uses.contains(*used)) {
        ADD_FAILURE() << where << " includes \"" << included << "\" of " << *used << ", which "
                      << *owner << " does not name in CMakeLists.txt";
      }
    }
  }
  EXPECT_GT(includes, 0u);
}

// The names of libraries of ours in a "may use" cell, up to the first ";", which starts
// a note.
std::set<std::string> NamedLayers(const std::string& cell,
                                  const std::map<std::string, Layer>& layers) {
  const std::string list = cell.substr(0, cell.find(';'));
  const std::regex code("`([^`]+)`");
  std::set<std::string> names;
  for (std::sregex_iterator it(list.begin(), list.end(), code), end; it != end; ++it) {
    if (layers.contains((*it)[1])) names.insert((*it)[1]);
  }
  return names;
}

TEST(LayersTest, ArchitectureTableNamesWhatCMakeNames) {
  const auto layers = ReadLayers();
  // Columns: library, folder, what, may use.
  std::map<std::string, std::set<std::string>> table;
  for (const std::string& line : MarkdownSection(ReadProjectFile("ARCHITECTURE.md"), "Layers")) {
    const auto cells = TableCells(line);
    if (cells.size() != 4 || cells[1].size() < 2 || cells[1].front() != '`') continue;
    std::string folder = cells[1].substr(1, cells[1].size() - 2);
    if (folder.rfind("src/", 0) == 0) folder = folder.substr(4);
    table[folder] = NamedLayers(cells[3], layers);
  }
  std::set<std::string> with_sources;
  for (const SourceFile& file : ReadSources()) {
    if (const auto owner = OwnerOf(layers, file.path)) with_sources.insert(*owner);
  }
  for (const auto& [name, layer] : layers) {
    // A library without sources of its own (kuv gathers its subfolders) has no row.
    if (!with_sources.contains(name)) continue;
    SCOPED_TRACE(name);
    const auto row = table.find(layer.dir);
    if (row == table.end()) {
      ADD_FAILURE() << "ARCHITECTURE.md has no row for `src/" << layer.dir << "`";
      continue;
    }
    EXPECT_EQ(row->second, layer.uses)
        << "the row of `src/" << layer.dir << "` and CMakeLists.txt name different libraries";
  }
}

}  // namespace
}  // namespace repotest
