/*
 * Turns the text printed by apt or yum into versions and install progress. Each tool has its own
 * patterns, chosen by the PackageTool argument. A version that cannot be found is a failure,
 * whereas progress that cannot be found falls back to a value derived from `done`, so
 * ParseInstallStatus has no failure result.
 */
#include "sysutil/package_output.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <vector>

#include "sysutil/regex_matches.h"
#include "sysutil/rpm_version.h"

namespace sysutil {
namespace {

constexpr int64_t kAptTotal = 100;
constexpr int64_t kYumTotal = 2;

// The whole text must be a number that fits: "12a" and a run of digits beyond the int64_t range
// both give nothing.
std::optional<int64_t> ParseDecimal(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Finds the leftmost match anywhere in the text; `re` must have a capturing group.
std::optional<std::string> FirstGroup(const RE2& re, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) {
    return std::nullopt;
  }
  return group;
}

util::Result<AgentPackageVersion> ParseAptVersion(std::string_view output) {
  static const RE2 installed(R"((?m)^\s*Installed:\s*([^\s]+)\s*$)");
  static const RE2 candidate(R"((?m)^\s*Candidate:\s*([^\s]+)\s*$)");
  AgentPackageVersion version;
  std::optional<std::string> current = FirstGroup(installed, output);
  if (!current) return util::NewError("current version not found");
  std::optional<std::string> latest = FirstGroup(candidate, output);
  if (!latest) return util::NewError("latest version not found");
  version.current = std::move(*current);
  version.latest = std::move(*latest);
  return version;
}

std::optional<std::string> HighestYumVersion(std::string_view section) {
  static const RE2 version_line(R"((?m)Version\s*:\s*([^\s]+)\s*$)");
  std::optional<std::string> highest;
  for (const RegexMatch& match : FindAllMatches(version_line, section)) {
    // Compared by RPM rules because text order would put 1.9 above 1.10. On a tie the earlier line
    // stays.
    const std::string_view version = match.groups[1].value_or(std::string_view());
    if (!highest || CompareRPMVersions(version, *highest) > 0) highest = std::string(version);
  }
  return highest;
}

util::Result<AgentPackageVersion> ParseYumVersion(std::string_view output) {
  constexpr std::string_view kAvailable = "Available Packages";
  const size_t split = output.find(kAvailable);
  // The heading must occur exactly once. Without it installed and available versions cannot be
  // told apart, and with two of them the split would be ambiguous.
  if (split == std::string_view::npos ||
      output.find(kAvailable, split + kAvailable.size()) != std::string_view::npos) {
    return util::NewError("invalid yum info format");
  }
  std::optional<std::string> current = HighestYumVersion(output.substr(0, split));
  if (!current) return util::NewError("no installed versions found");
  std::optional<std::string> latest = HighestYumVersion(output.substr(split + kAvailable.size()));
  if (!latest) return util::NewError("no available versions found");
  return AgentPackageVersion{std::move(*current), std::move(*latest)};
}

}  // namespace

util::Result<AgentPackageVersion> ParsePackageVersion(PackageTool tool, std::string_view output) {
  return tool == PackageTool::kApt ? ParseAptVersion(output) : ParseYumVersion(output);
}

AgentInstallStatus ParseInstallStatus(PackageTool tool, std::string_view output, bool done) {
  static const RE2 apt_percent(R"((?m)^\s*(\d\d?\d?)%)");
  static const RE2 yum_steps(R"((?m)\s+(\d+)\/(\d+)\s*$)");
  AgentInstallStatus status;
  status.log = std::string(output);
  status.done = done;
  const bool apt = tool == PackageTool::kApt;
  const std::vector<RegexMatch> matches = FindAllMatches(apt ? apt_percent : yum_steps, output);
  const int64_t fallback_total = apt ? kAptTotal : kYumTotal;
  // Used when no progress line matches: apt gives 0 of 100 or 100 of 100, yum 0 of 2 or 2 of 2.
  status.current = done ? fallback_total : 0;
  status.total = fallback_total;
  if (matches.empty()) return status;
  // The output grows as the install runs, so the last match is the newest. For apt, lines starting
  // "5%" and then "40%" give 40 of 100; a matched line takes precedence over the `done` fallback.
  const RegexMatch& last = matches.back();
  if (apt) {
    if (std::optional<int64_t> current = ParseDecimal(last.groups[1])) status.current = *current;
    return status;
  }
  const std::optional<int64_t> current = ParseDecimal(last.groups[1]);
  const std::optional<int64_t> total = ParseDecimal(last.groups[2]);
  // Both numbers are taken or neither, so `current` is not paired with a total from elsewhere. A
  // yum line ending in " 1/3" gives 1 of 3.
  if (current && total) {
    status.current = *current;
    status.total = *total;
  }
  return status;
}

}  // namespace sysutil
