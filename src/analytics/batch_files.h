// Batches kept in the service's folder while the store cannot be reached, and the pass
// that sends them on later, oldest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "analytics/service.h"
#include "analytics/wire_records.h"
#include "util/error.h"

namespace analytics {

// "batch-2006-01-02-15-04-05.json" for the local time `time`; `sequence` above 1 adds
// "-<sequence>" before ".json".
std::string BatchFileName(std::chrono::system_clock::time_point time, int sequence = 1);

// Writes the batch compactly to a temporary file and gives it, once complete, a new name
// after `time`. A name already taken (a second batch within the same second) moves on to
// the next sequence number instead of replacing that file. When the batch files of the
// folder and the new one would add up to more than `max_bytes`, the oldest are removed
// first; a batch larger than `max_bytes` on its own is not written. `dropped`, when
// given, receives how many batches were given up, the new one included. Failures:
// "failed to marshal: ...", "failed to save file: ...".
util::Error BatchSaveToDirectory(const std::string& directory, const RequestBatch& batch,
                                 std::chrono::system_clock::time_point time,
                                 std::uint64_t max_bytes = kMaxSavedBatchBytes,
                                 int* dropped = nullptr);

// Removes temporary files that a process ended mid-write left behind (settings files'
// ones included); only while nothing else writes to the folder.
void BatchRemoveTemporaryFiles(const std::string& directory);

// How a pass sends its batches.
struct BatchUploader {
  // Where batches go now (the store's address). Asked for each file once the file is
  // known to hold a batch, before the batch is built: a pass that cannot send anything
  // then holds one file's text at most. Its failure is that file's upload failure.
  std::function<util::Result<std::string>()> destination;
  // Sends one batch there; an empty error means the store took it.
  std::function<util::Error(const std::string& destination, const RequestBatch&)> send;
};

struct DirectoryPassLimits {
  // The pass ends once the files it has sent and deleted add up to more than this.
  std::uint64_t max_bytes = 16'777'216;
  // No further file is started after this moment.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Sends every entry of `directory` but "config.json" and temporary files, oldest modification
// first, and deletes each one the store took. An entry that cannot be read, decoded or deleted
// stays and the pass goes on; the first failed upload ends the pass, since the store is
// then most likely away for the rest too. Returns the failures, one per line.
util::Error BatchUploadDirectory(const std::string& directory, const BatchUploader& upload,
                                 const DirectoryPassLimits& limits);

}  // namespace analytics
