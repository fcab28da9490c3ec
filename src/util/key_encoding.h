// RSA public keys: the PKIX (SubjectPublicKeyInfo) DER and PEM encodings, signature
// checks with RSASSA-PKCS1-v1_5 over SHA-1, and the letter id derived from a key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace util {

// An immutable RSA public key; copies share it.
class RSAPublicKey {
 public:
  // Takes a reference of its own on `key`; anything but an RSA key is refused with
  // "unknown PKIX key type".
  static Result<RSAPublicKey> FromEVP(EVP_PKEY* key);

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit RSAPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  std::shared_ptr<EVP_PKEY> key_;
};

Result<std::string> RSAEncodePublicKeyToPKIX(const RSAPublicKey& key);
// The whole input must be one SubjectPublicKeyInfo of an RSA key.
Result<RSAPublicKey> RSADecodePublicKeyFromPKIX(std::string_view der);
// One "PUBLIC KEY" block, base64 in lines of 64 characters.
Result<std::string> RSAEncodePublicKeyToPEM(const RSAPublicKey& key);
// The first PEM block of the text, which must be "PUBLIC KEY" or "RSA PUBLIC KEY" holding
// PKIX DER, with nothing after its end line.
Result<RSAPublicKey> RSADecodePublicKeyKeyFromPEM(std::string_view pem);

// Checks an RSASSA-PKCS1-v1_5 signature over the SHA-1 digest of `data`.
Error RSAVerify(const RSAPublicKey& key, std::string_view data, std::string_view signature);

// The same check over data that arrives in pieces.
class RSAVerifier {
 public:
  explicit RSAVerifier(const RSAPublicKey& key);
  ~RSAVerifier();
  RSAVerifier(const RSAVerifier&) = delete;
  RSAVerifier& operator=(const RSAVerifier&) = delete;

  void Update(std::string_view data);
  // "failed to verify RSA signature: ..." unless `signature` matches everything given.
  Error Finish(std::string_view signature);

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const;
  };

  RSAPublicKey key_;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
  // Set when the digest could not be started or fed; Finish then fails.
  bool broken_ = false;
};

// `length` letters from "abcdefghijklmnop", one per character of the lower-case hex
// SHA-256 digest of the key's PKIX DER: (character code - 48) mod 16. 0 <= length <= 64.
Result<std::string> ExportKeyID(const RSAPublicKey& key, int length);

}  // namespace util
