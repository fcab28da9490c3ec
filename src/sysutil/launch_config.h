// The launch configuration: where the data directory is, whether the process runs in
// development, and where the outside peers (the store's web API and the local agent)
// are found. Made once by the control object and shared by every subsystem.
#pragma once

#include <chrono>
#include <string>

namespace sysutil {

inline constexpr char kStoreProductionURL[] = "https://api.kuv.app";
inline constexpr char kStoreStagingURL[] = "https://api.staging.kuv.app";
inline constexpr char kAgentLockFile[] = "/var/lib/KUV/agent-lock.json";

struct StoreSettings {
  // Base addresses of the store's web API, without a trailing slash.
  std::string production_url = kStoreProductionURL;
  std::string staging_url = kStoreStagingURL;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
};

struct AgentSettings {
  // The lock file through which the agent announces its port; its modification time is
  // the agent's start.
  std::string lock_file = kAgentLockFile;
  std::chrono::milliseconds connect_timeout{5'000};
  // Queries, repository edits, install starts and process commands. A silent agent must
  // not hold up start-up or a route for long.
  std::chrono::milliseconds timeout{30'000};
  // Package cache refreshes run the package tool over the network before answering.
  std::chrono::milliseconds cache_update_timeout{600'000};
  // The most the start waits for the agent's answers in all, and again for its kill of
  // other control processes: the address is printed within seconds whatever the agent
  // does. What only feeds the analytics properties is filled in when it comes later.
  std::chrono::milliseconds start_wait{2'000};
};

struct LaunchConfig {
  std::string data_directory;
  bool development = false;
  StoreSettings store;
  AgentSettings agent;
};

}  // namespace sysutil
