/*
 * Collects the properties of the analytics user and of its session, then hands them to the
 * service. Each of the two starts from its own copy of the launch properties and writes the
 * machine facts and settings over it, so a later value replaces an earlier one under the same key.
 * The machine lookups run again for each. Creating the user may also save a new launcher id, while
 * creating the session only reads the launch file.
 */
#include "control/analytics_identity.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "analytics/distinct_id.h"
#include "sysutil/launch_json.h"

namespace control {
namespace {

// Adds `key` when `lookup` gives a value; logs its failure with `failure` otherwise.
template <typename T>
void AddLookup(analytics::Properties* properties, const char* key, util::Result<T> lookup,
               const char* failure, util::Logger& logger) {
  // A failed lookup returns before the insert, so a value already stored under `key` stays.
  if (!lookup.ok()) {
    logger.Err(util::Wrap(lookup.error(), failure));
    return;
  }
  properties->insert_or_assign(key, util::JsonValue(std::move(*lookup)));
}

// Tries 4096 bytes first and doubles while getcwd reports ERANGE: a path of 5000 bytes fits at the
// second try, with 8192. The buffer must hold the terminating zero too. Any other error, such as
// ENOENT for a removed directory, ends the loop and is returned.
util::Result<std::string> WorkingDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // The buffer is still at full size; without this cut the zeros after the path would become
      // part of the property.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return util::OSError("getwd", errno);
    buffer.resize(buffer.size() * 2);
  }
}

// The launcher id of "launch.json"; a new one, saved, when there is none.
std::string LauncherID(const sysutil::LaunchConfig& system, util::Logger& logger) {
  util::Result<std::string> id = sysutil::GetLaunchID(system);
  if (id.ok()) return std::move(*id);
  logger.Warning("launcher ID not found");
  util::Result<std::string> made = analytics::NewUUIDv4();
  // The random source failing is rarer still; the id must exist all the same.
  std::string fresh = made.ok() ? std::move(*made) : analytics::RandomLetters36();
  // A failed save is only logged. This run goes on with the fresh id, but a later run that finds
  // none makes another and so appears as a different user.
  if (util::Error err = sysutil::SetLaunchID(fresh, system)) {
    logger.Err(util::Wrapf(err, "failed to set launcher ID {}", fresh));
  }
  return fresh;
}

}  // namespace

void AnalyticsMachineProperties(analytics::Properties* properties, const MachineSources& sources,
                                util::Logger& logger) {
  AddLookup(properties, "control.machine.id", sysutil::GetMachineID(sources.id_files),
            "failed to get machine id", logger);
  // Independent of the machine id above, which may have failed. The information itself is all or
  // nothing: one error leaves out all seven keys below.
  util::Result<sysutil::MachineInfo> info = sysutil::GetMachineInfo(sources.process);
  if (!info.ok()) {
    logger.Err(util::Wrap(info.error(), "failed to get machine info"));
    return;
  }
  properties->insert_or_assign("control.machine.goos", util::JsonValue(info->go_os));
  properties->insert_or_assign("control.machine.kernel", util::JsonValue(info->kernel));
  properties->insert_or_assign("control.machine.core", util::JsonValue(info->core));
  properties->insert_or_assign("control.machine.platform", util::JsonValue(info->platform));
  properties->insert_or_assign("control.machine.os", util::JsonValue(info->os));
  properties->insert_or_assign("control.machine.hostname", util::JsonValue(info->hostname));
  properties->insert_or_assign("control.machine.cpus", util::JsonValue(info->cpus));
}

std::shared_ptr<analytics::IAnalyticsUser> AnalyticsCreateUser(
    const Config& config, const sysutil::LaunchConfig& system, const MachineSources& sources,
    const analytics::Properties& launch, analytics::IAnalytics& service, util::Logger& logger) {
  // A copy, because the caller uses the same launch properties for the session as well.
  analytics::Properties properties = launch;
  AnalyticsMachineProperties(&properties, sources, logger);
  properties.insert_or_assign("control.development", util::JsonValue(config.development));
  const std::string launcher_id = LauncherID(system, logger);
  return service.Identify(analytics::User{"launcher-" + launcher_id, std::move(properties)});
}

std::shared_ptr<analytics::IAnalyticsSession> AnalyticsCreateSession(
    const Config& config, const sysutil::LaunchConfig& system, const MachineSources& sources,
    const analytics::Properties& launch, analytics::IAnalyticsUser& user, util::Logger& logger) {
  analytics::Properties properties = launch;
  AnalyticsMachineProperties(&properties, sources, logger);
  properties.insert_or_assign("control.development", util::JsonValue(config.development));
  properties.insert_or_assign("control.address", util::JsonValue(config.address));
  properties.insert_or_assign("control.data_directory", util::JsonValue(config.directory_data));

  util::Result<std::string> working_directory = WorkingDirectory();
  if (working_directory.ok()) {
    properties.insert_or_assign("control.working_directory",
                                util::JsonValue(std::move(*working_directory)));
  } else {
    logger.Err(util::Wrap(working_directory.error(), "failed to get working directory"));
  }

  // Location and executable go in as a pair: if either is empty, both are left out and nothing is
  // logged.
  util::Result<sysutil::LaunchJSON> launch_json = sysutil::GetLaunchJSON(system);
  if (!launch_json.ok()) {
    logger.Err(util::Wrap(launch_json.error(), "failed to get launch json"));
  } else if (!launch_json->location.empty() && !launch_json->executable.empty()) {
    properties.insert_or_assign("control.launch.location", util::JsonValue(launch_json->location));
    properties.insert_or_assign("control.launch.executable",
                                util::JsonValue(launch_json->executable));
  }
  // This identifier is the same in each run. The id that tells sessions apart is drawn by
  // AnalyticsUser::NewSession, which also queues the first record with these properties.
  return user.NewSession(analytics::Session{kSessionID, std::move(properties)});
}

}  // namespace control
