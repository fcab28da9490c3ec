// The state of one installed module, kept in "library.json"; the built-in modules
// set only the id.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/json_shape.h"

namespace kuv {

struct ModuleState {
  std::string id{};
  std::string path{};
  std::string public_key{};
  // Seconds since the Unix epoch; 0 for never.
  int64_t last_update_check = 0;
  std::string last_update_version{};

  friend bool operator==(const ModuleState&, const ModuleState&) = default;
};

util::JsonValue ToJSON(const ModuleState& state);
util::Error FromJSON(const util::JsonValue& value, ModuleState* state);
const util::JsonShape& JsonShapeOf(const ModuleState*);

}  // namespace kuv
