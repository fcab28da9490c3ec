#include "util/key_encoding.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

namespace util {

namespace {

constexpr std::string_view kDecodeFailure = "failed to decode RSA public key";

// The newest queued OpenSSL failure as text (the queue is emptied), or `fallback`.
std::string TakeOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text = {};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// ---- Base64 and PEM, read with the leniency of the common decoders: line breaks
// anywhere in the base64, spaces and tabs removed, text before the block ignored.

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = symbols[i + j];
      if (c == '=') {
        // Padding only closes the last group, after at least two symbols.
        if (!last || j < 2) return std::nullopt;
        ++padding;
        values[j] = 0;
      } else {
        if (padding > 0) return std::nullopt;
        values[j] = Base64Value(c);
        if (values[j] < 0) return std::nullopt;
      }
    }
    const uint32_t group =
        (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
        (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string EncodeBase64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    if (left > 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 0x3F] : '=');
  }
  return out;
}

struct PemBlock {
  std::string type;
  std::string bytes;
  // Bytes of the text after the block's end line and its line ending.
  size_t trailing = 0;
};

// One line without its line ending and without trailing spaces and tabs, and the text
// after it.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view data) {
  size_t end = data.find('\n');
  size_t next = 0;
  if (end == std::string_view::npos) {
    end = data.size();
    next = end;
  } else {
    next = end + 1;
    if (end > 0 && data[end - 1] == '\r') --end;
  }
  std::string_view line = data.substr(0, end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

std::string WithoutSpacesAndTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// Whether `text` holds only what a block's base64 body may hold. Stops at the first
// other character, so a body that runs over further block starts is refused after
// looking at no more than the text up to the first of them.
bool LooksLikeBase64Body(std::string_view text) {
  for (const char c : text) {
    if (Base64Value(c) < 0 && c != '=' && c != '\n' && c != '\r' && c != ' ' && c != '\t') {
      return false;
    }
  }
  return true;
}

// The first well-formed block; a block that is not well formed is skipped. Every search
// moves forward through the text, and the position of the next end line is found once
// and kept for all the starts before it, so the work stays linear in the text's size
// however many starts never complete.
std::optional<PemBlock> FindPemBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kEndLine = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  auto position = [&data](std::string_view part) {
    return static_cast<size_t>(part.data() - data.data());
  };
  // The first "\n-----END " at or after where it was last looked for; npos for none.
  size_t next_end = 0;
  bool next_end_known = false;
  while (true) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      const size_t at = rest.find("\n-----BEGIN ");
      if (at == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    auto [type_line, after_type] = SplitLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    int headers = 0;
    while (true) {
      if (rest.empty()) return std::nullopt;
      const auto [line, next] = SplitLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      ++headers;
      rest = next;
    }

    size_t end_index = 0;
    size_t trailer_index = 0;
    if (headers == 0 && rest.starts_with(kEnd)) {
      trailer_index = kEnd.size();
    } else {
      const size_t from = position(rest);
      if (!next_end_known || next_end < from) {
        next_end = data.find(kEndLine, from);
        next_end_known = true;
      }
      // No end line after this start means none after any later one.
      if (next_end == std::string_view::npos) return std::nullopt;
      end_index = next_end - from;
      trailer_index = end_index + kEndLine.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    const size_t trailer_size = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_size) continue;
    const std::string_view rest_of_end_line = trailer.substr(trailer_size);
    trailer = trailer.substr(0, trailer_size);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!SplitLine(rest_of_end_line).first.empty()) continue;

    const std::string_view body = rest.substr(0, end_index);
    if (!LooksLikeBase64Body(body)) continue;
    std::optional<std::string> bytes = DecodeBase64(WithoutSpacesAndTabs(body));
    if (!bytes) continue;
    const std::string_view after = SplitLine(rest.substr(trailer_index)).second;
    return PemBlock{std::string(type_line), std::move(*bytes), after.size()};
  }
}

}  // namespace

Result<RSAPublicKey> RSAPublicKey::FromEVP(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Errorf("{}: unknown PKIX key type", kDecodeFailure);
  }
  EVP_PKEY_up_ref(key);
  return RSAPublicKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Result<std::string> RSAEncodePublicKeyToPKIX(const RSAPublicKey& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) {
    return Errorf("failed to encode RSA public key: MarshalPKIXPublicKey failed: {}",
                  TakeOpenSSLError("cannot encode the key"));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

Result<RSAPublicKey> RSADecodePublicKeyFromPKIX(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), EVP_PKEY_free);
  ERR_clear_error();
  if (!key || cursor != end) return Errorf("{}: unknown der format", kDecodeFailure);
  return RSAPublicKey::FromEVP(key.get());
}

Result<std::string> RSAEncodePublicKeyToPEM(const RSAPublicKey& key) {
  Result<std::string> der = RSAEncodePublicKeyToPKIX(key);
  if (!der.ok()) return der.error();
  const std::string base64 = EncodeBase64(*der);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < base64.size(); i += 64) {
    pem.append(base64, i, 64);
    pem.push_back('\n');
  }
  pem += "-----END PUBLIC KEY-----\n";
  return pem;
}

Result<RSAPublicKey> RSADecodePublicKeyKeyFromPEM(std::string_view pem) {
  const std::optional<PemBlock> block = FindPemBlock(pem);
  if (!block) return Errorf("{}: no pem data", kDecodeFailure);
  if (block->type != "RSA PUBLIC KEY" && block->type != "PUBLIC KEY") {
    return Errorf("{}: invalid pem type: {}", kDecodeFailure, block->type);
  }
  if (block->trailing > 0) {
    return Errorf("{}: unexpected trailing data: {}", kDecodeFailure, block->trailing);
  }
  return RSADecodePublicKeyFromPKIX(block->bytes);
}

void RSAVerifier::ContextDeleter::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

RSAVerifier::RSAVerifier(const RSAPublicKey& key) : key_(key), context_(EVP_MD_CTX_new()) {
  broken_ = !context_ ||
            EVP_DigestVerifyInit(context_.get(), nullptr, EVP_sha1(), nullptr, key_.get()) != 1;
  ERR_clear_error();
}

RSAVerifier::~RSAVerifier() = default;

void RSAVerifier::Update(std::string_view data) {
  if (broken_ || data.empty()) return;
  broken_ = EVP_DigestVerifyUpdate(context_.get(), data.data(), data.size()) != 1;
}

Error RSAVerifier::Finish(std::string_view signature) {
  bool verified = false;
  if (!broken_) {
    verified = EVP_DigestVerifyFinal(context_.get(),
                                     reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size()) == 1;
  }
  broken_ = true;  // a context is good for one signature
  ERR_clear_error();
  if (!verified) return NewError("failed to verify RSA signature: verification error");
  return {};
}

Error RSAVerify(const RSAPublicKey& key, std::string_view data, std::string_view signature) {
  RSAVerifier verifier(key);
  verifier.Update(data);
  return verifier.Finish(signature);
}

Result<std::string> ExportKeyID(const RSAPublicKey& key, int length) {
  if (length < 0 || length > 64) return Errorf("invalid id length {}", length);
  Result<std::string> der = RSAEncodePublicKeyToPKIX(key);
  if (!der.ok()) return der.error();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest = {};
  unsigned int digest_size = 0;
  if (EVP_Digest(der->data(), der->size(), digest.data(), &digest_size, EVP_sha256(), nullptr) !=
      1) {
    return NewError(TakeOpenSSLError("failed to compute the key digest"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kLetters[] = "abcdefghijklmnop";
  std::string id;
  id.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    const unsigned char byte = digest[static_cast<size_t>(i / 2)];
    const char hex = kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
    id.push_back(kLetters[(hex - 48) % 16]);
  }
  return id;
}

}  // namespace util
