// Writing the entries of a package's zip archive into a work folder. Whatever an entry
// is called and whatever its header says, nothing is written outside that folder: names
// are joined and cleaned and must stay below it, symbolic links become plain files
// holding their target, modes lose their special bits, and content is streamed and
// never allowed past the size the archive declares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/error.h"
#include "util/zip_reader.h"

namespace kuv {

struct ExtractOptions {
  // Checked before every entry and between the pieces of one.
  std::stop_token stop{};
  // Told of every entry before it is written, with the folder it goes to.
  std::function<void(const std::string& destination)> on_entry{};
};

// Writes entries of one archive into one folder, remembering the folders it has made so
// that a package of many small files does not look them up again and again.
class ZipExtractor {
 public:
  ZipExtractor(std::string destination, ExtractOptions options);

  // One entry. Fails with "invalid file %s found in zip" (the joined target) for a name
  // that does not stay inside the folder, and with the texts of each step otherwise:
  // "failed to create directory %s: %w", "failed to create parent directory for %s: %w",
  // "failed to create file %s: %w", "failed to open file %s: %w",
  // "failed to copy file %s: %w".
  util::Error Extract(const util::ZipArchive& archive, const util::ZipEntry& entry);

  const std::string& destination() const { return destination_; }

 private:
  util::Error MakeFolder(const std::string& path);
  util::Error Copy(util::Reader& from, int fd, const std::string& name);

  const std::string destination_;
  // The cleaned destination with a slash: every target must begin with it.
  const std::string prefix_;
  const ExtractOptions options_;
  std::unordered_set<std::string> folders_;
  std::vector<char> buffer_;
};

// The mode a file entry is written with: its recorded permission bits, at least
// readable and writable by the owner; a symbolic link's text gets 0666.
uint32_t ExtractedFileMode(const util::ZipEntry& entry);

// Called after every entry with the sum of the declared sizes written so far.
using ExtractProgress = std::function<void(int64_t written)>;

// Every entry of the archive at `path`, in archive order. Fails with "failed to open zip
// file: %w" or "failed to extract file: %w" (a stop request included).
util::Error ExtractZipArchive(const std::string& path, const std::string& destination,
                              const ExtractOptions& options, const ExtractProgress& progress);

}  // namespace kuv
