// Signed packages: a "KUV8" header carrying the signer's RSA public key (PKIX DER) and a
// signature over the rest of the file, followed by a zip archive. A `Validator` holds
// one key, read from a package or from a stored PEM text, and checks packages with it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/key_encoding.h"
#include "util/reader.h"

namespace util {

// Header layout; the integers are unsigned 32-bit little-endian.
inline constexpr std::string_view kSignedPackageMagic = "KUV8";
inline constexpr std::string_view kSignedPackageVersion{"\x02\x00\x00\x00", 4};
// Magic, version, key length, signature length.
inline constexpr int64_t kSignedPackageFixedHeaderSize = 16;

class Validator {
 public:
  explicit Validator(RSAPublicKey key) : key_(std::move(key)) {}

  const RSAPublicKey& key() const { return key_; }

  // The id derived from the key (see `ExportKeyID`).
  Result<std::string> ExportID(int length) const;
  Result<std::string> ExportPublicKeyToPEM() const;
  // Checks the whole package; the payload is streamed, never held in memory.
  Error VerifySignedFile(const std::string& path) const;
  // Same, from the source's current position to its end.
  Error VerifySignedReader(Reader& source) const;

 private:
  RSAPublicKey key_;
};

// Reads the header's key; touches nothing past it. Lengths that run past the end of a
// source of known size fail without being read.
Result<Validator> NewValidatorFromSignedReaderAt(const ReaderAt& source);
Result<Validator> NewValidatorFromSignedFile(const std::string& path);
Result<Validator> NewValidatorFromPEM(std::string_view pem);

}  // namespace util
