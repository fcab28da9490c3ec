// Keys, signed packages and zip archives made inside a test, so no test depends on
// files from elsewhere, and an in-memory source to read them from.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/reader.h"

namespace testsupport {

// Bytes that do not compress, the same for the same seed.
std::string RandomBytes(size_t size, uint32_t seed = 1);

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
// Rewrites what the archive's local and central headers declare for every entry named
// `name` (the data stays as it is): its CRC-32 and its uncompressed size, when given.
// Archives without Zip64 fields only.
std::string SetDeclaredEntry(std::string zip, std::string_view name, std::optional<uint32_t> crc,
                             std::optional<uint32_t> size);
inline TestZipEntry ZipFile(std::string name, std::string data, uint32_t unix_mode = 0100644) {
  return TestZipEntry{std::move(name), std::move(data), 3, unix_mode << 16, false};
}

// Bytes in memory read by offset, counting the reads made of them. It can be told to
// fail, or to answer at most so many bytes per read as a server that cuts ranges short.
class MemoryReaderAt : public util::ReaderAt {
 public:
  explicit MemoryReaderAt(std::string data, bool size_known = true)
      : data_(std::move(data)), size_known_(size_known) {}

  util::ReadResult ReadAt(std::span<char> buffer, int64_t offset) const override;
  int64_t Size() const override;

  int reads() const { return reads_; }
  size_t largest_read() const { return largest_read_; }
  // Not to be called while other threads read.
  void FailWith(util::Error failure) { failure_ = std::move(failure); }
  void LimitReads(size_t max_read) { max_read_ = max_read; }

 private:
  const std::string data_;
  const bool size_known_;
  mutable std::atomic<int> reads_{0};
  mutable std::atomic<size_t> largest_read_{0};
  util::Error failure_;
  std::atomic<size_t> max_read_{SIZE_MAX};
};

}  // namespace testsupport
