// The step each engine operation on one extension, module or installer begins with:
// find the entry of the id under the engine's lock, answer ErrNotFound when there is
// none, else run the operation on it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "kuv/api/errors.h"
#include "kuv/engine/engine.h"
#include "util/error.h"

namespace kuv {

// What an operation on an entry answers once "not found" is among its outcomes: an
// error stays an error, anything else becomes a result.
template <typename T>
struct EntryResult {
  using type = util::Result<T>;
};
template <>
struct EntryResult<util::Error> {
  using type = util::Error;
};
template <typename T>
struct EntryResult<util::Result<T>> {
  using type = util::Result<T>;
};

template <typename Table, typename Operation>
auto WithEntry(const Table& table, std::string_view id, Operation&& operation) ->
    typename EntryResult<
        std::invoke_result_t<Operation&, typename Table::mapped_type::element_type&>>::type {
  const auto found = table.find(id);
  if (found == table.end() || !found->second) return ErrNotFound;
  // Held for the whole operation, which may take the entry out of its table.
  const typename Table::mapped_type entry = found->second;
  return operation(*entry);
}

template <typename Operation>
auto Engine::WithExtension(const std::string& extension_id, Operation&& operation, Lock lock) {
  if (!lock.owns_lock()) lock = AcquireLock();
  return WithEntry(extensions_, extension_id, operation);
}

template <typename Operation>
auto Engine::WithModule(const std::string& module_id, Operation&& operation) {
  Lock lock = AcquireLock();
  return WithEntry(modules_, module_id, operation);
}

template <typename Operation>
auto Engine::WithModuleInstaller(const std::string& installer_id, Operation&& operation) {
  Lock lock = AcquireLock();
  return WithEntry(module_installers_, installer_id, operation);
}

template <typename Operation>
auto Engine::WithExtensionInstaller(const std::string& installer_id, Operation&& operation) {
  Lock lock = AcquireLock();
  return WithEntry(extension_installers_, installer_id, operation);
}

}  // namespace kuv
