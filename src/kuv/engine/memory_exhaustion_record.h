// The record of an extension whose isolate ended the process (out of memory, or another
// fatal error of the script engine): left by the engine's handlers just before the
// process ends, read and cleared at the
// next reload, which leaves that extension disabled so that a start does not end the
// same way again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kuv {

// In the data folder.
inline constexpr std::string_view kMemoryExhaustionRecordFile = "extension-memory-exhausted";

std::string MemoryExhaustionRecordPath(std::string_view directory_data);

// What the handler writes for an extension: its id and a line feed.
std::string MemoryExhaustionRecord(std::string_view extension_id);

// What was found at the record's path.
struct MemoryExhaustionRecordFound {
  // The id the record names, when it is one id and a line feed, as the handler writes.
  std::optional<std::string> extension_id;
  // Otherwise, when something is there, what it is ("an empty file", "a directory",
  // the bytes of a record that names no id, quoted up to a bound): for a warning before
  // it is removed.
  std::string unusable;
};

// Takes nothing there on trust: the handler writes one id, and an id was never longer
// than the first few KiB, which are all that is read. Anything but a regular file is
// unusable too, since the handler could not write its record there.
util::Result<MemoryExhaustionRecordFound> ReadMemoryExhaustionRecord(
    std::string_view directory_data);

// Whatever is at the record's path (a folder with what it holds; a link itself, not what
// it points to). A missing record is no failure.
util::Error RemoveMemoryExhaustionRecord(std::string_view directory_data);

// The error of the extension named by the record: it ended the previous run, for want
// of memory or by another fatal error of the script engine.
util::Error MemoryExhaustedError();

}  // namespace kuv
