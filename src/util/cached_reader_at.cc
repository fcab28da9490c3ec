#include "util/cached_reader_at.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace util {

CachedReaderAt::CachedReaderAt(std::shared_ptr<const ReaderAt> source, size_t block_size,
                               size_t max_blocks)
    : source_(std::move(source)),
      block_size_(std::max<size_t>(block_size, 1)),
      max_blocks_(std::max<size_t>(max_blocks, 1)) {}

CachedReaderAt::Block CachedReaderAt::Lookup(int64_t index) const {
  std::lock_guard lock(mu_);
  const auto it = blocks_.find(index);
  if (it == blocks_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.block;
}

void CachedReaderAt::Store(int64_t index, Block block) const {
  std::lock_guard lock(mu_);
  if (const auto it = blocks_.find(index); it != blocks_.end()) {
    it->second.block = std::move(block);
    order_.splice(order_.begin(), order_, it->second.position);
    return;
  }
  order_.push_front(index);
  blocks_.emplace(index, Entry{std::move(block), order_.begin()});
  while (blocks_.size() > max_blocks_) {
    blocks_.erase(order_.back());
    order_.pop_back();
  }
}

Result<std::vector<CachedReaderAt::Block>> CachedReaderAt::Fetch(int64_t first,
                                                                 int64_t last) const {
  const int64_t size = source_->Size();
  const int64_t start = first * static_cast<int64_t>(block_size_);
  int64_t end = (last + 1) * static_cast<int64_t>(block_size_);
  if (size >= 0) end = std::min(end, size);
  std::string data(static_cast<size_t>(end - start), '\0');
  const ReadResult read = source_->ReadAt(data, start);
  if (read.count < data.size()) {
    const bool ended = Is(read.error, ErrEOF()) || Is(read.error, ErrUnexpectedEOF());
    // A source of known size that answers short has failed, whatever it says: nothing
    // of that answer is kept, so a later read can still get the whole block.
    if (size >= 0 || !ended) return read.error ? read.error : ErrUnexpectedEOF();
  }
  // Without a known size, a short answer is the end of the data: what arrived is cached
  // and the caller gets a short read from the blocks.
  data.resize(read.count);
  std::vector<Block> fetched;
  for (int64_t index = first; index <= last; ++index) {
    const size_t from = static_cast<size_t>(index - first) * block_size_;
    if (from > data.size()) break;
    auto block = std::make_shared<const std::string>(
        data.substr(from, std::min(block_size_, data.size() - from)));
    Store(index, block);
    fetched.push_back(std::move(block));
    if (fetched.back()->size() < block_size_) break;  // the end of the data
  }
  return fetched;
}

ReadResult CachedReaderAt::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return {0, NewError("negative offset")};
  if (buffer.empty()) return {};
  const int64_t size = source_->Size();
  if (size >= 0 && offset >= size) return {0, ErrEOF()};
  // Reads larger than the cache would only evict it: they go straight to the source.
  if (buffer.size() >= block_size_ * max_blocks_ / 2) return source_->ReadAt(buffer, offset);

  size_t wanted = buffer.size();
  if (size >= 0) wanted = static_cast<size_t>(std::min<int64_t>(wanted, size - offset));
  const int64_t block_size = static_cast<int64_t>(block_size_);
  const int64_t first = offset / block_size;
  const int64_t last = (offset + static_cast<int64_t>(wanted) - 1) / block_size;

  // One read for each run of missing blocks.
  std::vector<Block> blocks;
  blocks.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t index = first; index <= last; ++index) blocks.push_back(Lookup(index));
  for (int64_t index = first; index <= last;) {
    if (blocks[static_cast<size_t>(index - first)]) {
      ++index;
      continue;
    }
    int64_t run_end = index;
    while (run_end + 1 <= last && !blocks[static_cast<size_t>(run_end + 1 - first)]) ++run_end;
    Result<std::vector<Block>> fetched = Fetch(index, run_end);
    if (!fetched.ok()) return {0, fetched.error()};
    for (size_t i = 0; i < fetched->size(); ++i) {
      blocks[static_cast<size_t>(index - first) + i] = (*fetched)[i];
    }
    index = run_end + 1;
  }

  size_t copied = 0;
  for (int64_t index = first; index <= last && copied < wanted; ++index) {
    const Block& block = blocks[static_cast<size_t>(index - first)];
    if (!block) break;
    const int64_t block_start = index * block_size;
    const size_t from = static_cast<size_t>(offset + static_cast<int64_t>(copied) - block_start);
    if (from >= block->size()) break;
    const size_t count = std::min(block->size() - from, wanted - copied);
    std::memcpy(buffer.data() + copied, block->data() + from, count);
    copied += count;
    if (block->size() < block_size_) break;  // a short block is the end of the data
  }
  if (copied < buffer.size()) return {copied, ErrEOF()};
  return {copied, {}};
}

}  // namespace util
