/*
 * Wraps a shared RPCErr node as a plain util::Error, moving message and data in.
 */
#include "kuv/rpc/rpc_err.h"

#include <memory>
#include <utility>

namespace kuv {

util::Error NewRPCErr(std::string message, int64_t code, std::optional<util::JsonValue> data) {
  return util::Error(std::make_shared<RPCErr>(std::move(message), code, std::move(data)));
}

}  // namespace kuv
