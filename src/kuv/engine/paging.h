// One page of a table walked in its own order: `offset` entries are skipped, then
// entries are taken until the page holds `limit` or more. The test comes after each
// entry, so a limit of zero or less still takes one when any remains.
#pragma once

#include <cstdint>
#include <utility>

#include "kuv/api/page.h"

namespace kuv {

template <typename T, typename Table, typename Get>
Page<T> PageOf(const Table& table, int64_t limit, int64_t offset, Get&& get) {
  Page<T> page;
  page.total = static_cast<int64_t>(table.size());
  for (const auto& [id, item] : table) {
    if (offset > 0) {
      --offset;
      continue;
    }
    page.list.push_back(get(item));
    if (static_cast<int64_t>(page.list.size()) >= limit) break;
  }
  return page;
}

}  // namespace kuv
