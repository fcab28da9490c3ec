/*
 * Loads project files from disk and cuts Markdown into sections and table cells. Disk reads go
 * through ReadProjectFile, which resolves paths against KUV_SOURCE_DIR. Its text goes to
 * MarkdownSection, and each line of that result to TableCells. Nothing is cached, so each call
 * reads the disk again.
 */
#include "repo/source_tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace repotest {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string ReadProjectFile(const std::string& path) {
  // A file that cannot be opened gives empty text, not an error.
  std::ifstream in(std::string(KUV_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<SourceFile> ReadSources() {
  const fs::path root = fs::path(KUV_SOURCE_DIR) / "src";
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    const std::string path = entry.path().lexically_relative(root).generic_string();
    files.push_back({path, SplitLines(ReadProjectFile("src/" + path))});
  }
  // Directory iteration has no specified order; sorting keeps results repeatable.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

std::vector<std::string> MarkdownSection(const std::string& text, const std::string& title) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : SplitLines(text)) {
    // A "### " line does not match, as its third character is '#', so subsections stay in the
    // section.
    if (line.rfind("## ", 0) == 0) {
      if (inside) break;
      inside = Trim(line.substr(3)) == title;
      continue;
    }
    if (inside) section.push_back(line);
  }
  return section;
}

std::vector<std::string> TableCells(const std::string& line) {
  const std::string row = Trim(line);
  if (row.size() < 2 || row.front() != '|' || row.back() != '|') return {};
  std::vector<std::string> cells;
  std::string cell;
  // The bounds skip the outer pipes. In "| a | b |" the middle pipe closes "a", and "b" is pushed
  // after the loop; "||" gives one empty cell.
  for (size_t i = 1; i + 1 < row.size(); ++i) {
    if (row[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  cells.push_back(Trim(cell));
  return cells;
}

}  // namespace repotest
