/*
 * Builds error values as shared nodes and searches them. A plain node holds only its text, a wrap
 * node adds one cause and a list node holds several members; the searches recurse through both
 * kinds of link. The full text of a wrap or a list is composed from the nodes below when it is
 * asked for, and copying an error shares its body, which is what identity matching relies on.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

#include "util/excerpt.h"

namespace util {
namespace {

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string context, Error cause)
      : ErrorNode(std::move(context)), cause_(std::move(cause)) {}
  // The cause composes its own text first, so "c" wrapped in "b" and then in "a" reads "a: b: c".
  std::string Message() const override { return message_ + ": " + cause_.Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
};

class ListNode : public ErrorNode {
 public:
  explicit ListNode(std::vector<Error> members) : ErrorNode(""), members_(std::move(members)) {}
  std::string Message() const override {
    if (members_.empty()) return "";
    if (members_.size() == 1) return members_.front().Message();
    std::string text = "[";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i > 0) text += ", ";
      text += members_[i].Message();
    }
    text += "]";
    return text;
  }
  const std::vector<Error>* Members() const override { return &members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace

Error NewError(std::string message) {
  return Error(std::make_shared<const ErrorNode>(std::move(message)));
}

Error Wrap(const Error& cause, std::string context) {
  return Error(std::make_shared<const WrapNode>(std::move(context), cause));
}

bool Is(const Error& err, const Error& target) {
  const ErrorNode* node = err.node();
  // Two empty errors compare equal, so without this test success would match an empty target.
  if (node == nullptr || !target) return false;
  if (err == target) return true;
  if (const Error* cause = node->Cause(); cause != nullptr && Is(*cause, target)) return true;
  if (const std::vector<Error>* members = node->Members()) {
    for (const Error& member : *members) {
      if (Is(member, target)) return true;
    }
  }
  return false;
}

// Follows causes only, and a list found behind wraps comes back without their contexts.
const std::vector<Error>* FindListMembers(const Error& err) {
  const ErrorNode* node = err.node();
  if (node == nullptr) return nullptr;
  if (const std::vector<Error>* members = node->Members()) return members;
  if (const Error* cause = node->Cause()) return FindListMembers(*cause);
  return nullptr;
}

Error JoinErrors(const std::vector<Error>& errors) {
  std::vector<Error> members;
  for (const Error& err : errors) {
    if (!err) continue;
    // Joining "x: [a, b]" with c gives "[a, b, c]": the members move up and keep their bodies, so
    // `Is` still finds them.
    if (const std::vector<Error>* inner = FindListMembers(err)) {
      for (const Error& member : *inner) {
        if (member) members.push_back(member);
      }
    } else {
      members.push_back(err);
    }
  }
  if (members.empty()) return Error();
  if (members.size() == 1) return members.front();
  return Error(std::make_shared<const ListNode>(std::move(members)));
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string rather than fill the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string lower(text);
  // Only the first letter changes; the cast is needed because tolower is undefined for negative
  // char values.
  if (!lower.empty())
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  return lower;
}

Error OSError(std::string_view op, std::string_view path, int errnum) {
  std::string message = fmt::format("{} {}: {}", op, Excerpt(path), ErrnoText(errnum));
  return Error(std::make_shared<const OSErrorNode>(std::move(message), errnum));
}

Error OSError(std::string_view op, int errnum) {
  std::string message = fmt::format("{}: {}", op, ErrnoText(errnum));
  return Error(std::make_shared<const OSErrorNode>(std::move(message), errnum));
}

int ErrnoOf(const Error& err) {
  // The first operating-system failure found decides: a list of EACCES, then ENOENT, gives EACCES.
  const OSErrorNode* node = As<OSErrorNode>(err);
  return node == nullptr ? 0 : node->errnum();
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace util
