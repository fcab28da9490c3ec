#include "kuv/api/errors.h"

#include <memory>
#include <string>
#include <utility>

namespace kuv {

const util::Error ErrNotFound = util::NewError("not found");
const util::Error ErrNotImplemented = util::NewError("not implemented");
const util::Error ErrModulePermissionNotFound = util::NewError("permission not found");
const util::Error ErrModuleNoPermission = util::NewError("no permission");

namespace {

// util::Wrap puts its context in front of the cause; these errors read the other way
// round ("<sentinel>: <detail>") and still carry the sentinel as their cause.
class DetailedError : public util::ErrorNode {
 public:
  DetailedError(util::Error cause, std::string_view detail)
      : util::ErrorNode(cause.Message() + ": " + std::string(detail)), cause_(std::move(cause)) {}
  const util::Error* Cause() const override { return &cause_; }

 private:
  const util::Error cause_;
};

util::Error WithDetail(const util::Error& sentinel, std::string_view detail) {
  return util::Error(std::make_shared<const DetailedError>(sentinel, detail));
}

}  // namespace

util::Error ErrorModulePermissionNotFound(std::string_view permission) {
  return WithDetail(ErrModulePermissionNotFound, permission);
}

util::Error ErrorModuleNoPermission(std::string_view permission) {
  return WithDetail(ErrModuleNoPermission, permission);
}

}  // namespace kuv
