/*
 * Checks JSON text in one pass and reports its pieces to a handler, then separately resolves
 * string escapes. Scanner::Run drives ScanValues, which tracks what may come next in `expect` and
 * the open containers in `stack_`, so nesting does not use the call stack. Strings, keys and
 * numbers reach the handler as views into the text, escapes included. UnquoteJsonString relies on
 * the checks made by ScanString and repeats none of them. Events already sent are not taken back
 * when a later error ends the scan.
 */
#include "util/json_scanner.h"

#include <algorithm>
#include <vector>

#include "util/json_text.h"

namespace util::json_internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as it appears in error texts: 'x', '\n', '\x01', '\''.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A stray high byte is shown as the Latin-1 character of that value.
  if (c < 0xA1 || c == 0xAD) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  std::string text = "'";
  AppendUtf8(c, &text);
  return text + "'";
}

Error InvalidCharacter(unsigned char c, std::string_view context) {
  return NewError("invalid character " + QuoteByte(c) + " " + std::string(context));
}

class Scanner {
 public:
  Scanner(std::string_view text, JsonScanHandler* handler) : text_(text), handler_(handler) {}

  Error Run(TrailingData trailing) {
    SkipSpace();
    // Text with nothing but white space is plain "EOF"; text that breaks off inside a value is
    // "unexpected EOF".
    if (AtEnd()) return NewError("EOF");
    if (Error err = ScanValues()) return err;
    // With kIgnore, whatever follows the first value is not looked at.
    if (trailing == TrailingData::kReject) {
      SkipSpace();
      if (!AtEnd()) return InvalidCharacter(Peek(), "after top-level value");
    }
    return Error();
  }

 private:
  // What the next character other than white space may be. The "OrEnd" forms for values and keys
  // apply only right after an opening bracket. After a comma it is kValue or kKey, which is why
  // `[1,]` and `{"a":1,}` are refused.
  enum class Expect { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kCommaOrEnd };

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Unsigned, so that bytes from 0x80 up do not pass for control characters in `c < 0x20`. Call it
  // only when AtEnd() is false.
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }
  static Error UnexpectedEOF() { return NewError("unexpected EOF"); }

  Error Push(char container) {
    // Tested before the push, so at most kMaxNestingDepth containers are open at once.
    if (stack_.size() >= kMaxNestingDepth) {
      return InvalidCharacter(static_cast<unsigned char>(container), "exceeded max depth");
    }
    stack_.push_back(container);
    return Error();
  }

  // Runs until the top-level value is complete.
  Error ScanValues() {
    Expect expect = Expect::kValue;
    while (true) {
      SkipSpace();
      if (AtEnd()) return UnexpectedEOF();
      const unsigned char c = Peek();
      bool value_done = false;
      switch (expect) {
        case Expect::kValueOrEnd:
          // Only an empty array ends here; one with items is closed under kCommaOrEnd.
          if (c == ']') {
            ++pos_;
            stack_.pop_back();
            handler_->EndArray();
            value_done = true;
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{') {
            // Pushed first, so the handler is not told of a container beyond the depth limit.
            if (Error err = Push('{')) return err;
            ++pos_;
            handler_->StartObject();
            expect = Expect::kKeyOrEnd;
          } else if (c == '[') {
            if (Error err = Push('[')) return err;
            ++pos_;
            handler_->StartArray();
            expect = Expect::kValueOrEnd;
          } else {
            if (Error err = ScanScalar()) return err;
            value_done = true;
          }
          break;
        case Expect::kKeyOrEnd:
          if (c == '}') {
            ++pos_;
            stack_.pop_back();
            handler_->EndObject();
            value_done = true;
            break;
          }
          [[fallthrough]];
        case Expect::kKey: {
          if (c != '"') return InvalidCharacter(c, "looking for beginning of object key string");
          std::string_view raw;
          if (Error err = ScanString(&raw)) return err;
          handler_->Key(raw);
          expect = Expect::kColon;
          break;
        }
        case Expect::kColon:
          if (c != ':') return InvalidCharacter(c, "after object key");
          ++pos_;
          expect = Expect::kValue;
          break;
        case Expect::kCommaOrEnd:
          // The innermost open container decides which closing bracket is accepted and which error
          // text is used.
          if (stack_.back() == '[') {
            if (c == ',') {
              expect = Expect::kValue;
            } else if (c == ']') {
              stack_.pop_back();
              handler_->EndArray();
              value_done = true;
            } else {
              return InvalidCharacter(c, "after array element");
            }
          } else {
            if (c == ',') {
              expect = Expect::kKey;
            } else if (c == '}') {
              stack_.pop_back();
              handler_->EndObject();
              value_done = true;
            } else {
              return InvalidCharacter(c, "after object key:value pair");
            }
          }
          // Passes the comma or closing bracket for all four accepted cases; the error branches
          // have already returned.
          ++pos_;
          break;
      }
      if (value_done) {
        // With no container left the top-level value is complete, and `pos_` stands just past it
        // for Run to check what follows. Otherwise the value was an item or member, and a comma or
        // closing bracket must come next.
        if (stack_.empty()) return Error();
        expect = Expect::kCommaOrEnd;
      }
    }
  }

  Error ScanScalar() {
    const unsigned char c = Peek();
    if (c == '"') {
      std::string_view raw;
      if (Error err = ScanString(&raw)) return err;
      handler_->String(raw);
      return Error();
    }
    if (c == '-' || IsDigit(static_cast<char>(c))) return ScanNumber();
    if (c == 't') return ScanLiteral("true", [this] { handler_->Bool(true); });
    if (c == 'f') return ScanLiteral("false", [this] { handler_->Bool(false); });
    if (c == 'n') return ScanLiteral("null", [this] { handler_->Null(); });
    return InvalidCharacter(c, "looking for beginning of value");
  }

  template <typename Emit>
  Error ScanLiteral(std::string_view word, Emit emit) {
    // The caller has matched the first letter. "nul" then gives "unexpected EOF", and "nulx"
    // complains of 'x' in literal null (expecting 'l').
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEOF();
      if (text_[pos_] != word[i]) {
        return InvalidCharacter(Peek(), "in literal " + std::string(word) + " (expecting '" +
                                            std::string(1, word[i]) + "')");
      }
    }
    emit();
    return Error();
  }

  Error ScanDigits() {
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
    return Error();
  }

  Error ScanNumber() {
    const size_t start = pos_;
    if (text_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!IsDigit(text_[pos_])) return InvalidCharacter(Peek(), "in numeric literal");
    }
    // A leading zero stands alone: "012" is reported as the number 0, and the 1 is then refused by
    // whoever looks at the next character.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      // The first digit is known to be there, from ScanScalar or from the check after the minus
      // sign.
      ScanDigits();
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!IsDigit(text_[pos_])) {
        return InvalidCharacter(Peek(), "after decimal point in numeric literal");
      }
      ScanDigits();
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (text_[pos_] == '+' || text_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return UnexpectedEOF();
      }
      if (!IsDigit(text_[pos_])) return InvalidCharacter(Peek(), "in exponent of numeric literal");
      ScanDigits();
    }
    // Passed on as written, without conversion, so range and precision are left to whoever decodes
    // it.
    handler_->Number(text_.substr(start, pos_ - start));
    return Error();
  }

  Error ScanString(std::string_view* raw) {
    // On entry `pos_` is at the opening quote. On success it is past the closing one, and `*raw`
    // holds what lies between them.
    const size_t start = ++pos_;
    while (true) {
      if (AtEnd()) return UnexpectedEOF();
      const unsigned char c = Peek();
      if (c == '"') break;
      // Control characters must be escaped. Bytes from 0x80 up pass without a UTF-8 check; Unquote
      // deals with bad ones.
      if (c < 0x20) return InvalidCharacter(c, "in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      const char escape = text_[pos_];
      if (escape == 'u') {
        ++pos_;
        // Checks the four digits only. Whether surrogates pair up is settled in Unquote.
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd()) return UnexpectedEOF();
          if (HexValue(text_[pos_]) < 0) {
            return InvalidCharacter(Peek(), "in \\u hexadecimal character escape");
          }
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return InvalidCharacter(Peek(), "in string escape code");
      }
      ++pos_;
    }
    *raw = text_.substr(start, pos_ - start);
    ++pos_;  // closing quote
    return Error();
  }

  std::string_view text_;
  JsonScanHandler* handler_;
  size_t pos_ = 0;
  std::vector<char> stack_;
};

// Needs four valid hex digits at the front, as ScanString ensures: "00e9" gives 0xE9.
char32_t ReadHex4(std::string_view text) {
  char32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 4) | static_cast<char32_t>(HexValue(text[i]));
  return value;
}

}  // namespace

Error ScanJson(std::string_view text, TrailingData trailing, JsonScanHandler* handler) {
  return Scanner(text, handler).Run(trailing);
}

namespace {

// Where Unquote puts what it decodes: the text itself, or only its length.
class TextSink {
 public:
  explicit TextSink(std::string* out) : out_(out) {}
  void Byte(char c) { out_->push_back(c); }
  void Bytes(std::string_view bytes) { out_->append(bytes); }
  void CodePoint(char32_t code_point) { AppendUtf8(code_point, out_); }

 private:
  std::string* out_;
};

class LengthSink {
 public:
  void Byte(char) { ++length_; }
  void Bytes(std::string_view bytes) { length_ += bytes.size(); }
  void CodePoint(char32_t code_point) {
    // The UTF-8 length of the code point, which must agree with what AppendUtf8 writes for
    // TextSink: 2 bytes for U+00E9, 3 for U+20AC, 4 for U+1F600.
    length_ += code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  }
  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
};

template <typename Sink>
void Unquote(std::string_view raw, Sink& sink) {
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      // In bounds because ScanString accepts no string that ends in a lone backslash.
      const char escape = raw[i + 1];
      i += 2;
      switch (escape) {
        case 'b':
          sink.Byte('\b');
          break;
        case 'f':
          sink.Byte('\f');
          break;
        case 'n':
          sink.Byte('\n');
          break;
        case 'r':
          sink.Byte('\r');
          break;
        case 't':
          sink.Byte('\t');
          break;
        case 'u': {
          char32_t code_point = ReadHex4(raw.substr(i));
          i += 4;
          if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            // Only a high surrogate followed by an escaped low one makes a pair.
            const bool paired =
                code_point <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u';
            // Zero is no low surrogate, so an unpaired one takes the replacement branch below.
            const char32_t low = paired ? ReadHex4(raw.substr(i + 2)) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              code_point = kReplacementChar;
            }
          }
          sink.CodePoint(code_point);
          break;
        }
        default:  // '"', '\\', '/'
          sink.Byte(escape);
      }
      continue;
    }
    if (c < 0x80) {
      sink.Byte(static_cast<char>(c));
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(raw.substr(i));
    // Each undecodable byte becomes a U+FFFD of its own, so the text can grow from one byte to
    // three.
    if (rune.width == 1 && rune.code_point == kReplacementChar) {
      sink.CodePoint(kReplacementChar);
    } else {
      sink.Bytes(raw.substr(i, rune.width));
    }
    i += rune.width;
  }
}

// True when the raw text needs no decoding, so that one copy of it is the answer.
bool IsPlainAscii(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(),
                     [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string UnquoteJsonString(std::string_view raw) {
  if (IsPlainAscii(raw)) return std::string(raw);
  // Sized exactly first: escapes make the text shorter than its source (six bytes of
  // "\u00e9" give two), and room for the whole source would stay with the text.
  LengthSink length;
  // Both passes run the same code over the same input and differ only in the sink, so the length
  // reserved is the length written.
  Unquote(raw, length);
  std::string out;
  out.reserve(length.length());
  TextSink text(&out);
  Unquote(raw, text);
  return out;
}

}  // namespace util::json_internal
