// A random-access source that reads its underlying source in whole blocks and keeps
// the most recently used ones, so that many small reads near each other (a zip
// directory, local headers, the start of an entry) cost a few large reads. Meant for
// sources where every read is expensive, such as ranged HTTP requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/reader.h"

namespace util {

class CachedReaderAt final : public ReaderAt {
 public:
  static constexpr size_t kDefaultBlockSize = 64 * 1024;
  static constexpr size_t kDefaultMaxBlocks = 64;

  explicit CachedReaderAt(std::shared_ptr<const ReaderAt> source,
                          size_t block_size = kDefaultBlockSize,
                          size_t max_blocks = kDefaultMaxBlocks);

  ReadResult ReadAt(std::span<char> buffer, int64_t offset) const override;
  int64_t Size() const override { return source_->Size(); }

 private:
  using Block = std::shared_ptr<const std::string>;

  // The cached block, marked as used now; null when absent.
  Block Lookup(int64_t index) const;
  void Store(int64_t index, Block block) const;
  // Reads blocks [first, last] from the source in one read and caches them; fewer come
  // back when the data ends inside the run.
  Result<std::vector<Block>> Fetch(int64_t first, int64_t last) const;

  const std::shared_ptr<const ReaderAt> source_;
  const size_t block_size_;
  const size_t max_blocks_;

  // Where this lock stands in the process-wide order: ARCHITECTURE.md, "Lock order".
  mutable std::mutex mu_;
  // Most recently used first.
  mutable std::list<int64_t> order_;
  struct Entry {
    Block block;
    std::list<int64_t>::iterator position;
  };
  mutable std::unordered_map<int64_t, Entry> blocks_;
};

}  // namespace util
