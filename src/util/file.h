// Whole-file reads and writes with the system's failure texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// "open <path>: no such file or directory" and the like on failure; a folder fails
// with "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);
// Writes all of `data` to `fd`, going on after interrupted and partial writes; a failure
// reads "write <name>: <errno text>".
Error WriteAll(int fd, std::string_view data, std::string_view name);
// Creates or truncates; `mode` applies only when the file is created.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes a temporary file "<name>.tmp-<random>" in the same folder, syncs it and renames
// it into place, so a crash never leaves half a file. The file ends with `mode` whether
// or not it existed (the umask does not apply).
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// mkdir -p with `mode` for folders it creates; an existing folder is no error, an
// existing file in the way is "mkdir <path>: not a directory".
Error MakeDirectories(const std::string& path, mode_t mode);
// Removes a tree without following symbolic links; refuses "" and paths whose last
// element is "." or "..". A missing path is no error; otherwise the first failure is
// returned after removing what can be removed.
Error RemoveAll(const std::string& path);
// False only when the path (followed through symbolic links) does not exist (ENOENT):
// a path that is there but cannot be examined counts as existing, so that reading it
// reports the real failure.
bool PathExists(const std::string& path);

}  // namespace util
