// The parts of the project's Markdown documents that tests hold against the program: a
// section under its heading, the fenced blocks of one language in it, and the example
// an extension author is shown.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace control {

// The section of `text` that starts with the line `heading` ("## ..."), up to the next
// "## " heading; empty when there is none.
inline std::string Section(const std::string& text, const std::string& heading) {
  const std::size_t begin = text.find("\n" + heading + "\n");
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find("\n## ", begin + 1);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The fenced blocks of `language` in `text`, in order, each without its fences.
inline std::vector<std::string> FencedBlocks(const std::string& text, const std::string& language) {
  std::vector<std::string> blocks;
  const std::string open = "\n```" + language + "\n";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const std::size_t begin = at + open.size();
    const std::size_t end = text.find("\n```\n", begin - 1);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(begin, end + 1 - begin));
    at = end + 4;
  }
  return blocks;
}

// Checks that the section `heading` of the document at `path` shows the example folder
// `example` as it is: its manifest.json as the one JSON block, its main.js as the one
// script block.
inline void ExpectSectionShowsExample(const std::string& path, const std::string& heading,
                                      const std::string& example) {
  const std::string section = Section(testsupport::ReadFile(path), heading);
  ASSERT_FALSE(section.empty()) << "no section \"" << heading << "\" in " << path;
  EXPECT_EQ(FencedBlocks(section, "json"),
            std::vector<std::string>{testsupport::ReadFile(example + "/manifest.json")});
  EXPECT_EQ(FencedBlocks(section, "js"),
            std::vector<std::string>{testsupport::ReadFile(example + "/main.js")});
}

}  // namespace control
