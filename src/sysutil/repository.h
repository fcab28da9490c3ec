// Reading and rewriting the product's package source in the agent's repository
// definition: apt source lines or a yum repository file.
#pragma once

#include <string>
#include <string_view>

#include "sysutil/package_tool.h"
#include "util/error.h"

namespace sysutil {

struct AgentRepository {
  std::string channel;
  bool staging = false;
};

// The channel and staging flag of the one product source in `definition`; fails with
// ErrRepositoryNotFound or ErrMultipleRepositories when there is not exactly one.
util::Result<AgentRepository> ReadRepository(PackageTool tool, std::string_view definition);

// `definition` with its one product source pointed at `channel` (and at the staging
// kind when `staging`); the rest of the text is kept byte for byte. The channel must
// pass CheckChannelName: it ends up in a file the privileged agent installs.
util::Result<std::string> RewriteRepository(PackageTool tool, std::string_view definition,
                                            std::string_view channel, bool staging);

// Channel names are letters, digits, ".", "_" and "-": nothing that could change the
// meaning of a source line or a repository file.
util::Error CheckChannelName(std::string_view channel);

}  // namespace sysutil
