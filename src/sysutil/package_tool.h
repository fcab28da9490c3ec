// The two package tools the product's agent can drive; every operation tries apt first.
#pragma once

#include <string_view>

namespace sysutil {

enum class PackageTool { kApt, kYum };

inline constexpr PackageTool kPackageTools[] = {PackageTool::kApt, PackageTool::kYum};

// "apt" or "yum", as they appear in the agent's paths and in failure texts.
constexpr std::string_view ToolName(PackageTool tool) {
  return tool == PackageTool::kApt ? "apt" : "yum";
}

}  // namespace sysutil
