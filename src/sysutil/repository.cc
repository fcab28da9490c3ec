/*
 * Finds the one package source line in a repository definition, then either reads its channel and
 * staging flag or rebuilds the line for another channel. Reading and rewriting share one search
 * that refuses zero or several matches, so they agree on which line is meant. The numbered groups
 * of the patterns are used by both, so a change to a pattern's groups has to be carried into each.
 */
#include "sysutil/repository.h"

#include <re2/re2.h>

#include <vector>

#include "sysutil/errors.h"
#include "sysutil/regex_matches.h"
#include "util/excerpt.h"
#include "util/json.h"

namespace sysutil {
namespace {

// White space inside a line is [^\S\n]: a plain \s would let a source line run on into
// the next one (its components taken from the following line, blank lines before it
// swallowed by a rewrite).
const RE2& AptSourceLine() {
  // Groups: 1 the bracketed options with the white space before them, 2 the address, 3 the
  // channel, 4 the components. Only white space may come before "deb", so a line commented out
  // with "#" does not count as a source.
  static const RE2 re(
      R"((?m)^[^\S\n]*deb([^\S\n]+\[.+\])?[^\S\n]+(https?:\/\/[^\s]+)[^\S\n]+([^\s]+)[^\S\n]*([^\s].+)?$)");
  return re;
}

const RE2& YumBaseURL() {
  // The first group is greedy, which leaves exactly the last two path segments to groups 2 and 3:
  // an address ending in "/rpm/stable/main/" gives channel "stable" and kind "main". Without the
  // closing slash the line does not match.
  static const RE2 re(
      R"((?m)^[^\S\n]*baseurl[^\S\n]*=[^\S\n]*(https?:\/\/[^\s]+)\/([^\s]+)\/([^\s]+)\/$)");
  return re;
}

const RE2& SourcePattern(PackageTool tool) {
  return tool == PackageTool::kApt ? AptSourceLine() : YumBaseURL();
}

// The groups of the returned match point into `definition`, so it has to stay alive while they are
// used.
util::Result<RegexMatch> FindOneSource(PackageTool tool, std::string_view definition) {
  std::vector<RegexMatch> matches = FindAllMatches(SourcePattern(tool), definition);
  if (matches.empty()) return ErrRepositoryNotFound();
  if (matches.size() > 1) return ErrMultipleRepositories();
  return std::move(matches.front());
}

// An optional group that took no part reads as empty, so callers can append or search it without a
// check.
std::string_view Group(const RegexMatch& match, size_t index) {
  return match.groups[index].value_or(std::string_view());
}

// Compares whole words, so "main staging" is true and "main staging2" is false. The last word sets
// `start` to one past the size, which ends the loop.
bool HasStagingComponent(std::string_view components) {
  size_t start = 0;
  while (start <= components.size()) {
    size_t end = components.find(' ', start);
    if (end == std::string_view::npos) end = components.size();
    if (components.substr(start, end - start) == "staging") return true;
    start = end + 1;
  }
  return false;
}

// Built piece by piece so that the channel goes in literally.
std::string SourceLine(PackageTool tool, const RegexMatch& match, std::string_view channel,
                       bool staging) {
  std::string line;
  if (tool == PackageTool::kApt) {
    // No space follows "deb" here because group 1 brings its own; without options nothing is added
    // and the next append supplies the space.
    line.append("deb").append(Group(match, 1)).append(" ").append(Group(match, 2));
    line.append(" ").append(channel);
    if (staging) line.append(" staging");
  } else {
    line.append("baseurl=").append(Group(match, 1)).append("/").append(channel);
    // The kind is spelled out in both cases and the slash kept, so the new line still matches the
    // pattern on the next read.
    line.append(staging ? "/staging/" : "/main/");
  }
  return line;
}

bool IsChannelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

util::Result<AgentRepository> ReadRepository(PackageTool tool, std::string_view definition) {
  util::Result<RegexMatch> match = FindOneSource(tool, definition);
  if (!match.ok()) return match.error();
  AgentRepository repository;
  if (tool == PackageTool::kApt) {
    repository.channel = std::string(Group(*match, 3));
    repository.staging = HasStagingComponent(Group(*match, 4));
  } else {
    repository.channel = std::string(Group(*match, 2));
    repository.staging = Group(*match, 3) == "staging";
  }
  return repository;
}

util::Result<std::string> RewriteRepository(PackageTool tool, std::string_view definition,
                                            std::string_view channel, bool staging) {
  if (util::Error err = CheckChannelName(channel)) return err;
  util::Result<RegexMatch> match = FindOneSource(tool, definition);
  if (!match.ok()) return match.error();
  // Matches never include the line's newline, so the text after `end` still begins with it and the
  // following lines stay separate.
  std::string text(definition.substr(0, match->begin));
  text.append(SourceLine(tool, *match, channel, staging));
  text.append(definition.substr(match->end));
  return text;
}

util::Error CheckChannelName(std::string_view channel) {
  if (channel.empty()) return util::NewError("invalid channel name: empty");
  for (char c : channel) {
    if (!IsChannelCharacter(c)) {
      return util::NewError("invalid channel name " + util::Quote(util::Excerpt(channel)) +
                            ": only letters, digits, \".\", \"_\" and \"-\" are allowed");
    }
  }
  return {};
}

}  // namespace sysutil
