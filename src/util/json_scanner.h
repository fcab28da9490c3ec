// A strict, non-recursive JSON scanner (RFC 8259) that reports tokens to a handler.
// The parser builds documents from it and the compactor rewrites raw values with it;
// both share its error texts and its depth limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util::json_internal {

// Containers may nest this deep; one more level is a syntax error.
inline constexpr size_t kMaxNestingDepth = 10000;

class JsonScanHandler {
 public:
  virtual ~JsonScanHandler() = default;
  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  virtual void Number(std::string_view literal) = 0;
  // `raw` is the text between the quotes, escapes as written (already validated).
  virtual void String(std::string_view raw) = 0;
  virtual void Key(std::string_view raw) = 0;
  virtual void StartObject() = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
};

// Builds nothing: as it is, it checks that a text is JSON; a handler that looks at a few
// events only overrides those.
class JsonIgnoringHandler : public JsonScanHandler {
 public:
  void Null() override {}
  void Bool(bool) override {}
  void Number(std::string_view) override {}
  void String(std::string_view) override {}
  void Key(std::string_view) override {}
  void StartObject() override {}
  void EndObject() override {}
  void StartArray() override {}
  void EndArray() override {}
};

enum class TrailingData { kReject, kIgnore };

// Scans one JSON value from the start of `text`. Failures read "EOF" (nothing but
// white space), "unexpected EOF" (cut off) or "invalid character 'x' ...".
Error ScanJson(std::string_view text, TrailingData trailing, JsonScanHandler* handler);

// The contents of a scanned string with escapes resolved; invalid UTF-8 and lone
// surrogates become U+FFFD.
std::string UnquoteJsonString(std::string_view raw);

}  // namespace util::json_internal
