// One page of one of the engine's tables.
#pragma once

#include <cstdint>
#include <vector>

namespace kuv {

// One page of a table and the size of the whole table. For update lists `total` is
// the count the update manifest gave.
template <typename T>
struct Page {
  std::vector<T> list{};
  int64_t total = 0;

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace kuv
