// A file that cannot be removed for as long as the guard lives, for tests of what a
// failed removal reports: made immutable where the process may do so (root, or the
// capability), else kept by a read-only parent folder. Root ignores a folder's mode,
// so where neither works the guard says why and the test skips.
#pragma once

#include <string>

namespace testsupport {

class UnremovableFile {
 public:
  // Writes `path` (its parent folder must exist) and makes it unremovable.
  explicit UnremovableFile(std::string path);
  ~UnremovableFile() { Release(); }
  UnremovableFile(const UnremovableFile&) = delete;
  UnremovableFile& operator=(const UnremovableFile&) = delete;

  // Whether the file cannot be removed now; if not, why() says what failed.
  bool ok() const { return how_ != How::kNone; }
  const std::string& why() const { return why_; }
  // The errno text a removal of the file fails with.
  std::string cause() const;
  // Makes it removable again; also done by the destructor, before the test's folder goes.
  void Release();

 private:
  enum class How { kNone, kImmutable, kReadOnlyParent };

  const std::string path_;
  How how_ = How::kNone;
  std::string why_;
};

}  // namespace testsupport
