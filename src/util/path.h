// Lexical path helpers: "." and ".." resolved, no trailing slash, and a join that keeps
// an absolute right-hand side inside the left one. Nothing here touches the file system
// except IsInsideFolder, which reads the working folder for relative paths.
#pragma once

#include <string>
#include <string_view>

namespace util {

// "a//b/../c/" -> "a/c"; "" -> "."; "/.." -> "/"; "../a" stays "../a".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; Join("/a", "/etc/x") is
// "/a/etc/x", Join("/a", "../../x") is "/x" (check it with IsInsideFolder). All empty
// gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// The last element ("/a/b/" -> "b", "/" -> "/", "" -> "."), and everything before it,
// cleaned ("/a/b" -> "/a", "a" -> ".").
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
// True when `path`, cleaned, is `folder` itself or lies inside it (both made absolute
// lexically against the working folder first); "/ab" is not inside "/a".
bool IsInsideFolder(std::string_view folder, std::string_view path);

}  // namespace util
