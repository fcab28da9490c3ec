// The extension engine's error values. Callers recognise them with util::Is, also
// when they arrive wrapped in further context or inside an error list.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kuv {

// "not found": an id that names no extension, module or installer.
extern const util::Error ErrNotFound;
// "not implemented": a module with no built-in loader, and module installers.
extern const util::Error ErrNotImplemented;
// "permission not found": a permission the module does not declare.
extern const util::Error ErrModulePermissionNotFound;
// "no permission": a script call that lacks a granted permission.
extern const util::Error ErrModuleNoPermission;

// "permission not found: <permission>", recognised as ErrModulePermissionNotFound.
util::Error ErrorModulePermissionNotFound(std::string_view permission);
// "no permission: <permission>", recognised as ErrModuleNoPermission.
util::Error ErrorModuleNoPermission(std::string_view permission);

}  // namespace kuv
