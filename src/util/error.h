// Error values: an immutable message with an optional wrapped cause, or a list of
// member errors. An empty `Error` means success. Sentinels are matched by identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace util {

class Error;

// The shared, immutable body of an error. Typed errors (the engine's exception
// record, for example) derive from it and are found again with `As<T>`.
class ErrorNode {
 public:
  explicit ErrorNode(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorNode() = default;
  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  // The full text, cause included.
  virtual std::string Message() const { return message_; }
  // The single wrapped cause, if any.
  virtual const Error* Cause() const { return nullptr; }
  // Members of a list error; empty for every other error.
  virtual const std::vector<Error>* Members() const { return nullptr; }

 protected:
  std::string message_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The text of the error; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity, not text: two errors are the same only when they share one body.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with this text and no cause.
Error NewError(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause for `Is` and `As`. An empty cause gives an
// error with the text "context: " followed by nothing, never a crash.
Error Wrap(const Error& cause, std::string context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` is `target` or wraps it anywhere: through causes and list members.
bool Is(const Error& err, const Error& target);

// The first error of type T in `err`'s chain (depth first, itself first).
template <typename T>
const T* As(const Error& err);

// Joins the failures of one pass: absent members are skipped, list members are
// flattened, a single failure is returned unchanged, several become a list whose
// text is "[a, b, c]".
Error JoinErrors(const std::vector<Error>& errors);

template <typename... E>
Error JoinErrors(const E&... errors) {
  return JoinErrors(std::vector<Error>{errors...});
}

// The members of the first list error in `err`'s chain, or null.
const std::vector<Error>* FindListMembers(const Error& err);

// An operating-system failure: "<op> <path>: <lower-case errno text>", for example
// "open /x/manifest.json: no such file or directory". The errno is kept for `IsErrno`.
// Paths often come from outside (a request, an archive entry), so a long one is cut
// (`Excerpt`).
Error OSError(std::string_view op, std::string_view path, int errnum);
// Without a path: "<op>: <errno text>".
Error OSError(std::string_view op, int errnum);
// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);
// The errno carried by an operating-system failure in `err`'s chain, or 0.
int ErrnoOf(const Error& err);
// True when the chain holds an operating-system failure with ENOENT.
bool IsNotExist(const Error& err);

class OSErrorNode : public ErrorNode {
 public:
  OSErrorNode(std::string message, int errnum) : ErrorNode(std::move(message)), errno_(errnum) {}
  int errnum() const { return errno_; }

 private:
  int errno_;
};

namespace detail {
template <typename T>
const T* FindNode(const Error& err) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return nullptr;
  if (const T* typed = dynamic_cast<const T*>(node)) return typed;
  if (const Error* cause = node->Cause()) {
    if (const T* found = FindNode<T>(*cause)) return found;
  }
  if (const std::vector<Error>* members = node->Members()) {
    for (const Error& member : *members) {
      if (const T* found = FindNode<T>(member)) return found;
    }
  }
  return nullptr;
}
}  // namespace detail

template <typename T>
const T* As(const Error& err) {
  return detail::FindNode<T>(err);
}

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace util
