/*
 * Answers GET and HEAD requests from the disk, which is read again for each request. A request
 * into a folder tree goes from the route's wildcard through a cleaned, rooted path to a stat, and
 * that decides between a redirect, an index page, a listing and a file's contents. A single-file
 * route skips the path work and goes straight to its file. The helpers that read the disk hand an
 * errno value back to their callers, which turn it into a status.
 */
#include "http/static_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "http/url.h"
#include "util/path.h"
#include "util/strings.h"

namespace http {
namespace {

// `folder` is found with stat, which follows symbolic links, so a link to a directory counts as
// one.
struct Entry {
  std::string name;
  bool folder = false;
};

// Works in one pass over the input, so the ampersands it writes are not escaped again. Both quote
// characters are covered because the result also stands inside a quoted attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Status for a failed stat or open: missing is 404, refused 403, anything else 500.
int StatusForErrno(int err) {
  // ENOTDIR comes from a path that goes on past a plain file, as in "a.txt/b".
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return 404;
  if (err == EACCES || err == EPERM) return 403;
  return 500;
}

// Holds the whole file in memory. `*err` is written only on failure, so read it only after a
// nullopt.
std::optional<std::string> ReadWhole(const std::string& path, int* err) {
  errno = 0;  // the stream keeps no failure of its own: read the open's, not an older one
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno == 0 ? EIO : errno;
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *err = EIO;
    return std::nullopt;
  }
  return data;
}

std::optional<std::vector<Entry>> ListFolder(const std::string& path, int* err) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) {
    *err = errno;
    return std::nullopt;
  }
  std::vector<Entry> entries;
  while (const dirent* item = readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // A name whose stat fails, such as a dangling link, is still listed, but not as a folder.
    const bool folder =
        stat(util::JoinPath(path, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries.push_back({name, folder});
  }
  // readdir promises no order. Names compare byte by byte, so "Zoo" comes before "apple".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// A link is percent-encoded first and HTML-escaped second, since PathEscape leaves "&" and "'"
// alone. The folder slash is added after the encoding, which would turn it into "%2F": the folder
// "a b" links to "./a%20b/".
std::string Listing(const std::vector<Entry>& entries) {
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& entry : entries) {
    const std::string shown = entry.folder ? entry.name + "/" : entry.name;
    // "./" keeps a name with a colon from reading as a scheme.
    html += "<a href=\"./" + HtmlEscape(PathEscape(entry.name)) + (entry.folder ? "/" : "") +
            "\">" + HtmlEscape(shown) + "</a>\n";
  }
  html += "</pre>\n";
  return html;
}

void Redirect(Context& ctx, std::string location) {
  if (!ctx.request().raw_query.empty()) location += "?" + ctx.request().raw_query;
  ctx.Redirect(301, std::move(location));
}

// The file is read completely before anything is written, so a failed read can still choose the
// status.
void ServeFileContents(Context& ctx, const std::string& path) {
  int err = 0;
  std::optional<std::string> data = ReadWhole(path, &err);
  if (!data) {
    ctx.ResetResponse();
    ctx.SetStatus(StatusForErrno(err));
    return;
  }
  ctx.Write(200, ContentTypeFor(path), std::move(*data));
}

void ServeTreeEntry(Context& ctx, const std::string& folder) {
  const std::string_view requested = ctx.Param("filepath");
  // A NUL would end the name early at `c_str()`: "a.txt", NUL, ".png" would open "a.txt" but get
  // its content type from ".png".
  if (requested.find('\0') != std::string_view::npos) {
    ctx.ResetResponse();
    ctx.SetStatus(404);
    return;
  }
  // Rooted before cleaning: ".." can climb no higher than the tree's own top.
  const std::string relative = util::CleanPath("/" + std::string(requested));
  const std::string full = util::JoinPath(folder, relative);

  struct stat info {};
  if (stat(full.c_str(), &info) != 0) {
    ctx.ResetResponse();
    ctx.SetStatus(StatusForErrno(errno));
    return;
  }
  // Both redirects start from the request's own path: `requested` lacks the route's prefix, and
  // `full` is a path on the disk.
  const std::string& raw_path = ctx.request().raw_path;
  const bool slash = !requested.empty() && requested.back() == '/';
  if (S_ISDIR(info.st_mode)) {
    // Relative links in the page resolve against the folder only with the slash.
    if (!slash) return Redirect(ctx, raw_path + "/");
    const std::string index = util::JoinPath(full, "index.html");
    struct stat index_info {};
    // Only a regular file counts as the index; a folder named "index.html" leads to the listing
    // instead.
    if (stat(index.c_str(), &index_info) == 0 && S_ISREG(index_info.st_mode)) {
      return ServeFileContents(ctx, index);
    }
    int err = 0;
    std::optional<std::vector<Entry>> entries = ListFolder(full, &err);
    if (!entries) {
      ctx.ResetResponse();
      ctx.SetStatus(StatusForErrno(err));
      return;
    }
    ctx.Write(200, "text/html; charset=utf-8", Listing(*entries));
    return;
  }
  // A file asked for as "/files/a.txt/" is redirected to "/files/a.txt".
  if (slash && relative != "/") {
    std::string location = raw_path;
    while (!location.empty() && location.back() == '/') location.pop_back();
    return Redirect(ctx, location);
  }
  ServeFileContents(ctx, full);
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  // Keys need their dot and lower case, because the lookup compares them with a lowered extension.
  // The views point at literals, which outlive the table.
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      // Plain text, so that a browser shows documents such as the API description
      // instead of downloading them.
      {".yaml", "text/plain; charset=utf-8"},
      {".yml", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  // Only the last component counts, so the dot in "v1.2/README" is no extension. "Photo.JPG" is
  // looked up as ".jpg", and "a.tar.gz" as ".gz", which is unknown here.
  const std::string base = util::BaseName(name);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    const std::string extension = util::ToLowerAscii(std::string_view(base).substr(dot));
    for (const auto& [known, type] : kTypes) {
      if (known == extension) return std::string(type);
    }
  }
  return "application/octet-stream";
}

void StaticDirectory(const RouteGroup& group, std::string_view relative_path, std::string folder) {
  std::string pattern(relative_path);
  while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
  pattern += "/*filepath";
  Handler handler = [folder = std::move(folder)](Context& ctx) { ServeTreeEntry(ctx, folder); };
  group.GET(pattern, handler);
  group.HEAD(pattern, handler);
}

void StaticFile(const RouteGroup& group, std::string_view relative_path, std::string file) {
  Handler handler = [file = std::move(file)](Context& ctx) {
    struct stat info {};
    // Checked at request time, so the file may appear or vanish after the route is registered. A
    // stat refused for lack of permission also answers 404 here, unlike in a folder tree.
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      ctx.Write(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    ServeFileContents(ctx, file);
  };
  group.GET(relative_path, handler);
  group.HEAD(relative_path, handler);
}

}  // namespace http
