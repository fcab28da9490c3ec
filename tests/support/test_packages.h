// Keys, signed packages and zip archives made inside a test, so no test depends on
// files from elsewhere.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh key pair.
class TestKey {
 public:
  static TestKey RSA(int bits = 2048);
  static TestKey EC();

  EVP_PKEY* get() const { return key_.get(); }
  // The public half as SubjectPublicKeyInfo DER, and as OpenSSL writes it in PEM.
  std::string PublicDER() const;
  std::string PublicPEM() const;
  // RSASSA-PKCS1-v1_5 over SHA-1 (RSA keys only).
  std::string SignSHA1(std::string_view data) const;

 private:
  explicit TestKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The raw header: magic, version, the two lengths (from the fields unless given), the
// key and the signature.
std::string PackageHeader(std::string_view magic, std::string_view version,
                          std::string_view key_der, std::string_view signature,
                          std::optional<uint32_t> key_length = std::nullopt,
                          std::optional<uint32_t> signature_length = std::nullopt);
// A package that names `announced` as its signer and carries `signer`'s signature.
std::string SignedPackage(const TestKey& announced, const TestKey& signer,
                          std::string_view payload);
inline std::string SignedPackage(const TestKey& key, std::string_view payload) {
  return SignedPackage(key, key, payload);
}

struct TestZipEntry {
  std::string name;
  std::string data;
  // The made-by system (3 Unix, 0 DOS) and the external attributes as stored.
  uint8_t system = 3;
  uint32_t attributes = (0100644u << 16);
  bool directory = false;
};
// A zip archive built with libzip in memory (entries deflated).
std::string BuildZip(const std::vector<TestZipEntry>& entries);
inline TestZipEntry ZipFile(std::string name, std::string data, uint32_t unix_mode = 0100644) {
  return TestZipEntry{std::move(name), std::move(data), 3, unix_mode << 16, false};
}

}  // namespace testsupport
