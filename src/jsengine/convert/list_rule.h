// The pass shared by the list conversions: every item is tried, the failures of all items
// are reported together, and a failed pass hands back no script values.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "jsengine/value.h"
#include "util/error.h"

namespace utilv8::internal {

// Converts items 0..count-1 with `convert` (index -> util::Result<T>). A failing item is
// wrapped as "<item_prefix><index>: <cause>" and the pass goes on; with any failure the
// script values already made are disposed and the joined failures are wrapped in
// `failure_text`.
template <typename T, typename Convert>
util::Result<std::vector<T>> ConvertEach(size_t count, Convert&& convert,
                                         std::string_view item_prefix,
                                         std::string_view failure_text) {
  std::vector<T> out;
  out.reserve(count);
  std::vector<util::Error> failures;
  for (size_t i = 0; i < count; ++i) {
    util::Result<T> item = convert(i);
    if (item.ok()) {
      out.push_back(std::move(*item));
    } else {
      failures.push_back(util::Wrap(item.error(), fmt::format("{}{}", item_prefix, i)));
    }
  }
  if (failures.empty()) return out;
  if constexpr (std::is_convertible_v<T, jsengine::ValuePtr>) {
    for (const T& value : out) {
      if (value) value->Dispose();
    }
  }
  return util::Wrap(util::JoinErrors(failures), std::string(failure_text));
}

}  // namespace utilv8::internal
