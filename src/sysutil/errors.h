// Error values of this module that callers match by identity.
#pragma once

#include "util/error.h"

namespace sysutil {

// "canceled by the user"; declared for callers, returned by nothing here.
const util::Error& ErrCanceledByUser();
// "certificate not found"; declared for callers, returned by nothing here.
const util::Error& ErrNotFound();
// "repository not found": the agent's repository definition has no product source.
const util::Error& ErrRepositoryNotFound();
// "multiple repositories found": more than one product source, so none can be chosen.
const util::Error& ErrMultipleRepositories();

}  // namespace sysutil
