// Rewrites scanned tokens as compact JSON: strings keep their bytes except for the
// HTML-sensitive characters and the JavaScript line terminators, which take the writer's
// escapes, and bytes that are not UTF-8, each of which becomes U+FFFD as when the string
// is read and written again; numbers keep their literal. Raw values are validated and
// compacted with it, so a raw value from outside leaves as valid UTF-8, byte for byte
// what its parsed tree would be written as.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json_scanner.h"
#include "util/json_text.h"

namespace util::json_internal {

class Compactor : public JsonScanHandler {
 public:
  void Null() override { Scalar("null"); }
  void Bool(bool value) override { Scalar(value ? "true" : "false"); }
  void Number(std::string_view literal) override { Scalar(literal); }
  void String(std::string_view raw) override {
    BeforeValue();
    AppendString(raw);
  }
  void Key(std::string_view raw) override {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    AppendString(raw);
    out_.push_back(':');
  }
  void StartObject() override { Open('{', true); }
  void EndObject() override { Close('}'); }
  void StartArray() override { Open('[', false); }
  void EndArray() override { Close(']'); }

  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue() {
    // Values in objects follow their key, which wrote the separator.
    if (first_.empty() || in_object_.back()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  void Scalar(std::string_view text) {
    BeforeValue();
    out_.append(text);
  }
  void Open(char bracket, bool object) {
    BeforeValue();
    out_.push_back(bracket);
    first_.push_back(true);
    in_object_.push_back(object);
  }
  void Close(char bracket) {
    out_.push_back(bracket);
    first_.pop_back();
    in_object_.pop_back();
  }
  void AppendString(std::string_view raw) {
    constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (size_t i = 0; i < raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c == '<' || c == '>' || c == '&') {
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
      } else if (c == 0xE2 && i + 2 < raw.size() &&
                 static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
        out_.append(static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 2;
      } else if (c >= 0x80) {
        const Rune rune = DecodeRune(raw.substr(i));
        if (rune.width == 1 && rune.code_point == kReplacementChar) {
          AppendUtf8(kReplacementChar, &out_);
        } else {
          out_.append(raw.substr(i, rune.width));
          i += rune.width - 1;
        }
      } else {
        out_.push_back(static_cast<char>(c));
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  std::vector<bool> first_;      // per open container: nothing written in it yet
  std::vector<bool> in_object_;  // per open container: an object
};

}  // namespace util::json_internal
