// Reading the project's own files for the tests that hold them to ARCHITECTURE.md.
#pragma once

#include <string>
#include <vector>

namespace repotest {

// A source file under src/, named by its path relative to src/ ("util/logger.h").
struct SourceFile {
  std::string path;
  std::vector<std::string> lines;
};

// Every .h and .cc file under src/, in path order.
std::vector<SourceFile> ReadSources();

// The whole text of a file of the source tree, by its path relative to the root.
std::string ReadProjectFile(const std::string& path);

// The lines of one "## <title>" section of a Markdown text, without its heading; empty
// when there is no such section.
std::vector<std::string> MarkdownSection(const std::string& text, const std::string& title);

// The cells of a Markdown table row ("| a | b |" gives "a", "b"), trimmed; empty for a
// line that is not a row.
std::vector<std::string> TableCells(const std::string& line);

}  // namespace repotest
