// An error that chooses its own wire error when a platform request handler returns it:
// its code and data go into the answer instead of code 2 and "{}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace kuv {

class RPCErr : public util::ErrorNode {
 public:
  RPCErr(std::string message, int64_t code, std::optional<util::JsonValue> data)
      : util::ErrorNode(std::move(message)), code_(code), data_(std::move(data)) {}

  int64_t Code() const { return code_; }
  const std::optional<util::JsonValue>& Data() const { return data_; }

 private:
  const int64_t code_;
  const std::optional<util::JsonValue> data_;
};

util::Error NewRPCErr(std::string message, int64_t code,
                      std::optional<util::JsonValue> data = std::nullopt);

}  // namespace kuv
