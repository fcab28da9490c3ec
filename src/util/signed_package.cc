/*
 * Takes a signed package apart from front to back: four 4-byte words (magic, version, key length,
 * signature length), then the key, the signature and the payload. One path reads the header by
 * offset and builds a `Validator` from the key it finds, without checking the signature. The other
 * reads a source in order, compares the embedded key with the one the `Validator` holds and feeds
 * the remaining bytes to the verifier. These sequential reads share the source's position, so
 * their order is the file layout and none can be moved or skipped.
 */
#include "util/signed_package.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

namespace util {

namespace {

// Reads of lengths taken from a header grow their buffer only as data arrives, so a
// forged length cannot make us allocate more than the source holds.
constexpr size_t kReadStep = 64 * 1024;

// Each byte goes through unsigned char first: where char is signed, 0x80 would otherwise widen to
// 0xFFFFFF80 and fill the higher bytes with ones. The bytes 26 01 00 00 give 0x26 + 0x100 = 294.
uint32_t LittleEndian32(const std::array<char, 4>& bytes) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

// A word counts only when all four bytes arrived. An error that comes together with a full word is
// ignored, so a word that ends the source can still be read.
Result<std::array<char, 4>> ReadWordAt(const ReaderAt& source, int64_t offset) {
  std::array<char, 4> word = {};
  const ReadResult read = source.ReadAt(word, offset);
  if (read.count < word.size()) return read.error ? read.error : ErrEOF();
  return word;
}

Result<std::string> ReadBytesAt(const ReaderAt& source, int64_t offset, uint32_t length) {
  const int64_t size = source.Size();
  // The sum is taken in 64 bits, where adding a 32-bit length to the header's 16 bytes cannot
  // overflow. A negative size means the length is unknown: the test is then skipped and the loop
  // finds the end by a short read.
  if (size >= 0 && offset + static_cast<int64_t>(length) > size) return ErrEOF();
  std::string bytes;
  while (bytes.size() < length) {
    const size_t step = std::min<size_t>(kReadStep, length - bytes.size());
    const size_t filled = bytes.size();
    bytes.resize(filled + step);
    const ReadResult read =
        source.ReadAt(std::span(bytes).subspan(filled), offset + static_cast<int64_t>(filled));
    if (read.count < step) return read.error ? read.error : ErrEOF();
  }
  return bytes;
}

Result<std::array<char, 4>> ReadWord(Reader& source) {
  std::array<char, 4> word = {};
  const ReadResult read = ReadFull(source, word);
  if (read.error) return read.error;
  return word;
}

// Reads `length` bytes in steps and keeps at most `keep` of them: enough to compare or
// verify, while a forged length only costs reading what is there.
Result<std::string> ReadField(Reader& source, uint32_t length, size_t keep) {
  std::string kept;
  std::vector<char> step(std::min<size_t>(kReadStep, length));
  uint64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(step.size(), left));
    const ReadResult read = ReadFull(source, std::span(step).first(want));
    if (read.error) {
      // An end that falls on a step boundary arrives as ErrEOF with no bytes, though the field was
      // already begun. With a length of 100,000 and a source that ends after 65,536, `length -
      // left` is 65,536, so the caller gets ErrUnexpectedEOF. ErrEOF is kept for a field of which
      // nothing arrived.
      const bool ended_inside = Is(read.error, ErrEOF()) && length - left + read.count > 0;
      return ended_inside ? ErrUnexpectedEOF() : read.error;
    }
    // Bytes past `keep` are still read and then dropped, which leaves the source at the start of
    // the next field.
    if (kept.size() < keep) kept.append(step.data(), std::min(want, keep - kept.size()));
    left -= want;
  }
  return kept;
}

}  // namespace

Result<std::string> Validator::ExportID(int length) const { return ExportKeyID(key_, length); }

Result<std::string> Validator::ExportPublicKeyToPEM() const {
  return RSAEncodePublicKeyToPEM(key_);
}

Error Validator::VerifySignedFile(const std::string& path) const {
  Result<std::unique_ptr<File>> file = File::Open(path);
  if (!file.ok()) return Wrap(file.error(), "failed to open signed file");
  return VerifySignedReader(**file);
}

Error Validator::VerifySignedReader(Reader& source) const {
  Result<std::string> expected_key = RSAEncodePublicKeyToPKIX(key_);
  if (!expected_key.ok()) return expected_key.error();

  Result<std::array<char, 4>> magic = ReadWord(source);
  if (!magic.ok()) return Wrap(magic.error(), "failed to read magic number");
  if (std::string_view(magic->data(), 4) != kSignedPackageMagic) {
    return NewError("magic number mismatch");
  }
  Result<std::array<char, 4>> version = ReadWord(source);
  if (!version.ok()) return Wrap(version.error(), "failed to read version");
  if (std::string_view(version->data(), 4) != kSignedPackageVersion) {
    return NewError("version mismatch");
  }
  Result<std::array<char, 4>> key_length = ReadWord(source);
  if (!key_length.ok()) return Wrap(key_length.error(), "failed to read public key length");
  Result<std::array<char, 4>> signature_length = ReadWord(source);
  if (!signature_length.ok()) {
    return Wrap(signature_length.error(), "failed to read signature length");
  }

  const uint32_t key_size = LittleEndian32(*key_length);
  // One byte more than the expected key is enough to see that a longer one differs.
  Result<std::string> key = ReadField(source, key_size, expected_key->size() + 1);
  if (!key.ok()) return Wrap(key.error(), "failed to read public key");
  // A signature is exactly as long as the key's modulus; keeping one byte more is
  // enough to fail a longer one.
  const size_t signature_keep = static_cast<size_t>(EVP_PKEY_get_size(key_.get())) + 1;
  Result<std::string> signature =
      ReadField(source, LittleEndian32(*signature_length), signature_keep);
  if (!signature.ok()) return Wrap(signature.error(), "failed to read signature");
  // The keys are compared only after the signature is read, so a package cut short there reports
  // the read failure, whatever key it carries.
  if (key_size != expected_key->size() || *key != *expected_key) {
    return NewError("public key mismatch");
  }

  RSAVerifier verifier(key_);
  std::vector<char> buffer(kReadStep);
  while (true) {
    const ReadResult read = source.Read(buffer);
    // Bytes can arrive together with an error, the end included, so they are handed over before
    // the error is looked at. Otherwise the last piece of the payload could be missing from the
    // check.
    verifier.Update(std::string_view(buffer.data(), read.count));
    if (read.error) {
      if (Is(read.error, ErrEOF())) break;
      return Wrap(read.error, "failed to read digest");
    }
  }
  return verifier.Finish(*signature);
}

// A header cut short in any of its four words fails before the key is read. The key starts right
// after them, at offset 16, and its length comes from the third word.
Result<Validator> NewValidatorFromSignedReaderAt(const ReaderAt& source) {
  Result<std::array<char, 4>> magic = ReadWordAt(source, 0);
  if (!magic.ok()) return Wrap(magic.error(), "failed to read magic number");
  if (std::string_view(magic->data(), 4) != kSignedPackageMagic) {
    return NewError("magic number mismatch");
  }
  Result<std::array<char, 4>> version = ReadWordAt(source, 4);
  if (!version.ok()) return Wrap(version.error(), "failed to read version");
  if (std::string_view(version->data(), 4) != kSignedPackageVersion) {
    return NewError("version mismatch");
  }
  Result<std::array<char, 4>> key_length = ReadWordAt(source, 8);
  if (!key_length.ok()) return Wrap(key_length.error(), "failed to read public key length");
  Result<std::array<char, 4>> signature_length = ReadWordAt(source, 12);
  if (!signature_length.ok()) {
    return Wrap(signature_length.error(), "failed to read signature length");
  }
  Result<std::string> der =
      ReadBytesAt(source, kSignedPackageFixedHeaderSize, LittleEndian32(*key_length));
  if (!der.ok()) return Wrap(der.error(), "failed to read public key");
  Result<RSAPublicKey> key = RSADecodePublicKeyFromPKIX(*der);
  if (!key.ok()) return Wrap(key.error(), "failed to decode public key");
  return Validator(std::move(*key));
}

Result<Validator> NewValidatorFromSignedFile(const std::string& path) {
  Result<std::unique_ptr<File>> file = File::Open(path);
  if (!file.ok()) return Wrap(file.error(), "failed to open signed file");
  return NewValidatorFromSignedReaderAt(**file);
}

Result<Validator> NewValidatorFromPEM(std::string_view pem) {
  Result<RSAPublicKey> key = RSADecodePublicKeyKeyFromPEM(pem);
  if (!key.ok()) return key.error();
  return Validator(std::move(*key));
}

}  // namespace util
