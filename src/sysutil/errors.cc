/*
 * Holds one error value per kind, built on the first call (thread-safe for local statics) and
 * returned by reference, so that each caller compares against the same value.
 */
#include "sysutil/errors.h"

namespace sysutil {

const util::Error& ErrCanceledByUser() {
  static const util::Error err = util::NewError("canceled by the user");
  return err;
}

const util::Error& ErrNotFound() {
  static const util::Error err = util::NewError("certificate not found");
  return err;
}

const util::Error& ErrRepositoryNotFound() {
  static const util::Error err = util::NewError("repository not found");
  return err;
}

const util::Error& ErrMultipleRepositories() {
  static const util::Error err = util::NewError("multiple repositories found");
  return err;
}

}  // namespace sysutil
