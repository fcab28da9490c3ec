// A test's logger whose standard-error lines land in a file the test reads back.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "util/error.h"
#include "util/file.h"
#include "util/logger.h"

namespace testsupport {

struct CapturedLog {
  std::string path;  // "stderr.log" in the test's folder
  util::FileDescriptor fd;
  std::shared_ptr<util::Logger> logger;  // development mode, its files under "logs"
};

inline util::Result<CapturedLog> OpenCapturedLog(const TempDir& dir) {
  CapturedLog log;
  log.path = dir.Join("stderr.log");
  log.fd = util::FileDescriptor(open(log.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (log.fd.get() < 0) return util::NewError("cannot open " + log.path);
  util::LoggerOptions options;
  options.stderr_fd = log.fd.get();
  util::Result<std::shared_ptr<util::Logger>> logger =
      util::NewLogger(dir.Join("logs"), /*development=*/true, options);
  if (!logger.ok()) return logger.error();
  log.logger = *logger;
  return log;
}

}  // namespace testsupport
