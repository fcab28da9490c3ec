/*
 * Handles paths as text. CleanPath does the real work in one left-to-right pass; the joins,
 * DirName and IsInsideFolder all pass their input through it, so they agree on one spelling for a
 * path. BaseName works on its own and leaves dots unresolved.
 */
#include "util/path.h"

#include <unistd.h>

#include <climits>
#include <initializer_list>

namespace util {
namespace {

std::string JoinElements(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (const std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(element);
    any = true;
  }
  // CleanPath would turn "" into ".", so a join with no elements returns before reaching it.
  return any ? CleanPath(joined) : std::string();
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buffer[PATH_MAX];
  // Without a working folder both sides are resolved against the root alike.
  const char* cwd = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
  return JoinPath(cwd, path);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A "." at the very end was taken by the branch above, so reading path[r + 1] stays in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the last separator (dropping it) or to where ".." must stop.
        size_t end = out.size() - 1;
        while (end > dotdot && out[end] != '/') --end;
        out.resize(end);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must not be removed by a later one: "../a/.." backs up to size 2 and gives
        // "..", and "a/../../b" gives "../b".
        dotdot = out.size();
      }
    } else {
      // A rooted result of size 1 is just the leading "/", which already separates the first
      // element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) { return JoinElements({a, b}); }

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinElements({a, b, c});
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that "/a" yields "/" and not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

bool IsInsideFolder(std::string_view folder, std::string_view path) {
  const std::string base = Absolute(folder);
  const std::string target = Absolute(path);
  // The root already ends in its separator, so the test below would look for a slash at index 1 of
  // "/a" and miss it.
  if (base == "/") return true;
  return target == base ||
         (target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
          target[base.size()] == '/');
}

}  // namespace util
