/*
 * Checks how a signed package is read and verified: magic number, version, two lengths, the
 * signer's public key, the signature, then the payload. Packages are built with two RSA test keys
 * that the suite shares, and reach the code as files, in-memory readers or a generated stream. A
 * validator comes from a stored PEM or from a package's own header. Verification returns an error
 * that converts to false on success, and the failure tests compare whole message texts, so
 * rewording an error breaks them.
 */
#include "util/signed_package.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "support/temp_dir.h"
#include "support/test_packages.h"

namespace util {
namespace {

using testsupport::MemoryReaderAt;
using testsupport::PackageHeader;
using testsupport::SignedPackage;
using testsupport::TempDir;
using testsupport::TestKey;

// The length is given because the text holds NUL bytes; a plain C string would stop after the
// first byte. The four bytes are 2 in little-endian order.
const std::string_view kVersion2("\x02\x00\x00\x00", 4);

class SignedPackageTest : public testing::Test {
 protected:
  // Both keys are made once and shared by the suite's tests as const references. They must differ,
  // or the "other signer" case would not end in a key mismatch.
  static void SetUpTestSuite() {
    key_ = new TestKey(TestKey::RSA());
    other_key_ = new TestKey(TestKey::RSA());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  static const TestKey& key() { return *key_; }
  static const TestKey& other_key() { return *other_key_; }

  Validator ValidatorOf(const TestKey& key) {
    Result<Validator> validator = NewValidatorFromPEM(key.PublicPEM());
    EXPECT_TRUE(validator.ok()) << validator.error().Message();
    return *validator;
  }

  TempDir dir_;

 private:
  static inline TestKey* key_ = nullptr;
  static inline TestKey* other_key_ = nullptr;
};

TEST_F(SignedPackageTest, ReadsTheSignerAndVerifiesItsPackage) {
  const std::string path = dir_.WriteFile("p.kuv", SignedPackage(key(), "PK-zip-payload"));
  Result<Validator> validator = NewValidatorFromSignedFile(path);
  ASSERT_TRUE(validator.ok()) << validator.error().Message();
  EXPECT_EQ(*validator->ExportPublicKeyToPEM(), key().PublicPEM());
  EXPECT_EQ(validator->ExportID(32)->size(), 32u);
  EXPECT_EQ(*validator->ExportID(32), *ExportKeyID(validator->key(), 32));
  EXPECT_FALSE(validator->VerifySignedFile(path));

  // The stored PEM gives a validator that accepts the same package.
  Result<Validator> from_pem = NewValidatorFromPEM(*validator->ExportPublicKeyToPEM());
  ASSERT_TRUE(from_pem.ok());
  EXPECT_FALSE(from_pem->VerifySignedFile(path));
  EXPECT_EQ(*from_pem->ExportID(32), *validator->ExportID(32));

  // An empty payload is signed like any other.
  EXPECT_FALSE(validator->VerifySignedFile(dir_.WriteFile("e.kuv", SignedPackage(key(), ""))));
}

// The announced key is compared before the signature is checked, so a package signed wholly by
// another key reports a mismatch, while one that announces our key fails only at the signature.
TEST_F(SignedPackageTest, VerificationFailures) {
  const Validator validator = ValidatorOf(key());
  const std::string payload = "PK\x03\x04 archive bytes";
  std::string tampered = SignedPackage(key(), payload);
  // The payload comes last, so this turns its final 's' (0x73) into 'r' (0x72) and leaves the key
  // and signature intact.
  tampered.back() ^= 1;
  const std::string der = key().PublicDER();
  const std::string signature = key().SignSHA1(payload);

  struct Case {
    std::string name;
    std::string package;
    std::string message;
  };
  // Input that ends inside a field gives "unexpected EOF"; input that ends just before it gives
  // plain "EOF". The lengths 0xFFFFFFFF and 0xFFFFFFF0 claim almost 4 GiB where only 20 and 8
  // bytes follow.
  const std::vector<Case> cases = {
      {"tampered", tampered, "failed to verify RSA signature: verification error"},
      {"other signer", SignedPackage(other_key(), payload), "public key mismatch"},
      {"announces us, signed by other", SignedPackage(key(), other_key(), payload),
       "failed to verify RSA signature: verification error"},
      {"empty", "", "failed to read magic number: EOF"},
      {"short magic", "KUV", "failed to read magic number: unexpected EOF"},
      {"magic", PackageHeader("KUV7", kVersion2, der, signature) + payload,
       "magic number mismatch"},
      {"version 1", PackageHeader("KUV8", std::string_view("\x01\0\0\0", 4), der, signature),
       "version mismatch"},
      {"no lengths", "KUV8" + std::string(kVersion2), "failed to read public key length: EOF"},
      {"no signature length", "KUV8" + std::string(kVersion2) + std::string("\x10\0\0\0", 4),
       "failed to read signature length: EOF"},
      {"key past the end", PackageHeader("KUV8", kVersion2, der.substr(0, 20), "", 0xFFFFFFFF, 256),
       "failed to read public key: unexpected EOF"},
      {"signature past the end",
       PackageHeader("KUV8", kVersion2, der, signature.substr(0, 8), std::nullopt, 0xFFFFFFF0),
       "failed to read signature: unexpected EOF"},
      {"short key", PackageHeader("KUV8", kVersion2, der.substr(1), signature) + payload,
       "public key mismatch"},
      {"long signature", PackageHeader("KUV8", kVersion2, der, signature + "x") + payload,
       "failed to verify RSA signature: verification error"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.WriteFile("bad.kuv", c.package);
    EXPECT_EQ(validator.VerifySignedFile(path).Message(), c.message) << c.name;
  }
  EXPECT_EQ(validator.VerifySignedFile(dir_.Join("missing.kuv")).Message(),
            "failed to open signed file: open " + dir_.Join("missing.kuv") +
                ": no such file or directory");
}

// Reading the signer from a file and from memory must give the same error. Unlike verification,
// this path reports plain "EOF" for a partly present field too, as when one of the four version
// bytes is there.
TEST_F(SignedPackageTest, HeaderFailures) {
  const std::string der = key().PublicDER();
  const std::string prefix = "failed to decode public key: failed to decode RSA public key: ";
  struct Case {
    std::string name;
    std::string package;
    std::string message;
  };
  // The version 02 00 00 01 has the right first byte, so comparing that byte alone would let it
  // through. A key length of der.size() + 1 is the smallest possible overrun. The EC key is well
  // formed and fails on its type.
  const std::vector<Case> cases = {
      {"empty", "", "failed to read magic number: EOF"},
      {"magic", PackageHeader("PK\x03\x04", kVersion2, der, ""), "magic number mismatch"},
      {"version", PackageHeader("KUV8", std::string_view("\x02\0\0\x01", 4), der, ""),
       "version mismatch"},
      {"short version", "KUV8\x02", "failed to read version: EOF"},
      {"no key length", "KUV8" + std::string(kVersion2), "failed to read public key length: EOF"},
      {"no signature length", "KUV8" + std::string(kVersion2) + std::string("\x10\0\0\0", 4),
       "failed to read signature length: EOF"},
      {"key past the end", PackageHeader("KUV8", kVersion2, der, "", der.size() + 1),
       "failed to read public key: EOF"},
      {"garbage key", PackageHeader("KUV8", kVersion2, "garbage", ""),
       prefix + "unknown der format"},
      {"EC key", PackageHeader("KUV8", kVersion2, TestKey::EC().PublicDER(), ""),
       prefix + "unknown PKIX key type"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.WriteFile("bad.kuv", c.package);
    Result<Validator> from_file = NewValidatorFromSignedFile(path);
    ASSERT_FALSE(from_file.ok()) << c.name;
    EXPECT_EQ(from_file.error().Message(), c.message) << c.name;

    Result<Validator> from_memory = NewValidatorFromSignedReaderAt(MemoryReaderAt(c.package));
    ASSERT_FALSE(from_memory.ok()) << c.name;
    EXPECT_EQ(from_memory.error().Message(), c.message) << c.name;
  }
  // Opening a directory for reading succeeds on Linux, so the error comes from the first read,
  // that of the magic number.
  EXPECT_EQ(NewValidatorFromSignedFile(dir_.path()).error().Message(),
            "failed to read magic number: read " + dir_.path() + ": is a directory");
  Result<Validator> missing = NewValidatorFromSignedFile(dir_.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "failed to open signed file: open " + dir_.Join("missing") +
                                           ": no such file or directory");
}

// The header claims a key of 0x7FFFFFFF bytes, one short of 2 GiB, and no key bytes follow. The
// claim must not set the size of a read.
TEST_F(SignedPackageTest, ForgedKeyLengthIsNotFetched) {
  const std::string package = PackageHeader("KUV8", kVersion2, "", "", 0x7FFFFFFF, 0);
  // A source of known size refuses the length before any read of it.
  const MemoryReaderAt known(package);
  Result<Validator> validator = NewValidatorFromSignedReaderAt(known);
  ASSERT_FALSE(validator.ok());
  EXPECT_EQ(validator.error().Message(), "failed to read public key: EOF");
  EXPECT_EQ(known.largest_read(), 4u);

  // Without a size, reads stay in modest steps and stop where the data ends.
  const MemoryReaderAt unknown(package, /*size_known=*/false);
  validator = NewValidatorFromSignedReaderAt(unknown);
  ASSERT_FALSE(validator.ok());
  EXPECT_EQ(validator.error().Message(), "failed to read public key: EOF");
  EXPECT_LE(unknown.largest_read(), 64u * 1024);
}

// A payload made on the fly, so a large package never exists in memory or on disk.
class GeneratedPackage : public Reader {
 public:
  GeneratedPackage(std::string header, uint64_t payload_size)
      : header_(std::move(header)), payload_size_(payload_size) {}
  // Positions count from the start of the package, header included, and one call may cross from
  // header to payload. The last bytes come back without an error; EOF follows on the next call,
  // with a count of 0.
  ReadResult Read(std::span<char> buffer) override {
    const uint64_t total = header_.size() + payload_size_;
    if (position_ >= total) return {0, ErrEOF()};
    const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), total - position_));
    for (size_t i = 0; i < count; ++i, ++position_) {
      buffer[i] = position_ < header_.size() ? header_[position_] : PayloadByte(position_);
    }
    // The heap is sampled on every 16th read, so the peak stays 0 until the sixteenth.
    if (++reads_ % 16 == 0) peak_heap_ = std::max(peak_heap_, mallinfo2().uordblks);
    return {count, {}};
  }
  // The most heap in use seen while the package was being read.
  size_t peak_heap() const { return peak_heap_; }
  // Depends on the position alone, so the test can compute the bytes to sign without reading the
  // package: position 10 gives 310 % 251 = 59.
  static char PayloadByte(uint64_t position) { return static_cast<char>(position * 31 % 251); }

 private:
  std::string header_;
  uint64_t payload_size_;
  uint64_t position_ = 0;
  uint64_t reads_ = 0;
  size_t peak_heap_ = 0;
};

TEST_F(SignedPackageTest, VerifiesALargePayloadAsAStream) {
  // 64 MiB is a whole number of the 1 MiB chunks below. The signing loop adds full chunks only, so
  // a size that is not a multiple would sign more bytes than the package holds.
  constexpr uint64_t kPayloadSize = 64ull << 20;
  // The signature over the same generated bytes, computed in pieces here too.
  std::string header_probe = PackageHeader("KUV8", kVersion2, key().PublicDER(),
                                           std::string(EVP_PKEY_get_size(key().get()), '\0'));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, key().get()), 1);
  std::string chunk(1 << 20, '\0');
  for (uint64_t done = 0; done < kPayloadSize; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      // Payload positions start after the header, whose size is needed before the signature
      // exists. The probe header supplies it with a zero-filled signature of the same length.
      chunk[i] = GeneratedPackage::PayloadByte(header_probe.size() + done + i);
    }
    ASSERT_EQ(EVP_DigestSignUpdate(context.get(), chunk.data(), chunk.size()), 1);
  }
  std::string signature(EVP_PKEY_get_size(key().get()), '\0');
  size_t length = signature.size();
  ASSERT_EQ(EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                                &length),
            1);
  const std::string header = PackageHeader("KUV8", kVersion2, key().PublicDER(), signature);
  // With a header of another size the payload positions would shift, and the signed bytes would
  // not be those the reader makes.
  ASSERT_EQ(header.size(), header_probe.size());

  const Validator validator = ValidatorOf(key());
  const size_t heap_before = mallinfo2().uordblks;
  GeneratedPackage package(header, kPayloadSize);
  EXPECT_FALSE(validator.VerifySignedReader(package));
  EXPECT_LT(package.peak_heap(), heap_before + (4u << 20)) << "the payload was held in memory";
  // The header carries no payload length, so a payload one byte short reads as complete and only
  // the signature shows the loss.
  GeneratedPackage short_package(header, kPayloadSize - 1);
  EXPECT_EQ(ValidatorOf(key()).VerifySignedReader(short_package).Message(),
            "failed to verify RSA signature: verification error");
}

}  // namespace
}  // namespace util
