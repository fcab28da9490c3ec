// The record of an extension whose isolate ran the process out of memory: left by the
// engine's out-of-memory handler just before the process ends, read and cleared at the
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

// The id in the record, or none when there is no record. Only the first few KiB are
// read: the handler writes one id, and an id was never longer.
util::Result<std::optional<std::string>> ReadMemoryExhaustionRecord(
    std::string_view directory_data);

// A missing record is no failure.
util::Error RemoveMemoryExhaustionRecord(std::string_view directory_data);

// The error of the extension named by the record.
util::Error MemoryExhaustedError();

}  // namespace kuv
