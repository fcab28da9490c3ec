/*
 * Builds test inputs in memory: keys through OpenSSL, signed packages as a binary header plus
 * payload, and zip archives through libzip. SignedPackage joins an exported public key and a
 * signature over the payload by way of PackageHeader, and SetDeclaredEntry edits the bytes of a
 * finished archive such as BuildZip returns. Failures that Check sees become std::runtime_error.
 * MemoryReaderAt serves bytes by offset and keeps its read statistics in atomics, so concurrent
 * reads are counted.
 */
#include "support/test_packages.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zip.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Lowest byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
std::string LittleEndian32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

uint32_t ReadLittleEndian(std::string_view bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    // char may be signed, so the byte goes through unsigned char first; otherwise 0xFF would widen
    // to 0xFFFFFFFF and fill the higher bits.
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

TestKey TestKey::RSA(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  Check(key != nullptr, "EVP_RSA_gen");
  return TestKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

TestKey TestKey::EC() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  return TestKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string TestKey::PublicDER() const {
  unsigned char* der = nullptr;
  // With a null der, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  const int length = i2d_PUBKEY(key_.get(), &der);
  Check(length > 0, "i2d_PUBKEY");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string TestKey::PublicPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_PUBKEY(bio.get(), key_.get()) == 1, "PEM_write_bio_PUBKEY");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string TestKey::SignSHA1(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  Check(EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, key_.get()) == 1,
        "EVP_DigestSignInit");
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Without an output buffer this call only reports the largest possible size; the second call
  // signs and sets length to the bytes written, to which the string is then cut.
  Check(EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) == 1, "size");
  std::string signature(length, '\0');
  Check(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes, data.size()) == 1,
        "EVP_DigestSign");
  signature.resize(length);
  return signature;
}

std::string PackageHeader(std::string_view magic, std::string_view version,
                          std::string_view key_der, std::string_view signature,
                          std::optional<uint32_t> key_length,
                          std::optional<uint32_t> signature_length) {
  std::string header(magic);
  header.append(version);
  // A given length replaces only the field: the key still follows in full, so a header can declare
  // 0 bytes beside a 3-byte key.
  header += LittleEndian32(key_length.value_or(static_cast<uint32_t>(key_der.size())));
  header += LittleEndian32(signature_length.value_or(static_cast<uint32_t>(signature.size())));
  header.append(key_der);
  header.append(signature);
  return header;
}

std::string SignedPackage(const TestKey& announced, const TestKey& signer,
                          std::string_view payload) {
  // The version needs its explicit length, since a view made from the literal alone would stop at
  // the first zero byte.
  return PackageHeader("KUV8", std::string_view("\x02\x00\x00\x00", 4), announced.PublicDER(),
                       signer.SignSHA1(payload)) +
         std::string(payload);
}

std::string BuildZip(const std::vector<TestZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  Check(buffer != nullptr, "zip_source_buffer_create");
  // zip_close gives up the archive's reference to the source; this extra one keeps the buffer
  // alive so the finished bytes can be read afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  Check(archive != nullptr, "zip_open_from_source");
  for (const TestZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The source refers to entry.data without copying or owning it, so the entries must stay
      // unchanged until zip_close, which reads and compresses them.
      zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      Check(data != nullptr, "zip_source_buffer");
      index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // libzip takes over the source only when the add succeeds, so a refused one is freed here.
      if (index < 0) zip_source_free(data);
    }
    Check(index >= 0, "zip add");
    Check(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                           entry.system, entry.attributes) == 0,
          "zip_file_set_external_attributes");
  }
  Check(zip_close(archive) == 0, "zip_close");

  std::string bytes;
  Check(zip_source_open(buffer) == 0, "zip_source_open");
  char chunk[65536];
  zip_int64_t count = 0;
  while ((count = zip_source_read(buffer, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<size_t>(count));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  Check(count == 0, "zip_source_read");
  return bytes;
}

std::string SetDeclaredEntry(std::string zip, std::string_view name, std::optional<uint32_t> crc,
                             std::optional<uint32_t> size) {
  auto patch = [&zip](size_t at, uint32_t value) { zip.replace(at, 4, LittleEndian32(value)); };
  const size_t end_record = zip.rfind(std::string_view("PK\x05\x06", 4));
  Check(end_record != std::string::npos && end_record + 22 <= zip.size(), "end record");
  // Offsets are counted from the archive's start, which is where the directory says.
  const size_t directory_size = ReadLittleEndian(zip, end_record + 12, 4);
  // Bytes in front of the archive shift its stored offsets: with the end record at 500, a
  // directory of 100 bytes and a declared directory offset of 380, start is 20, and local headers
  // are counted from there.
  const size_t start = end_record - directory_size - ReadLittleEndian(zip, end_record + 16, 4);
  const uint32_t count = ReadLittleEndian(zip, end_record + 10, 2);
  bool found = false;
  size_t at = end_record - directory_size;
  for (uint32_t i = 0; i < count; ++i) {
    Check(zip.compare(at, 4, "PK\x01\x02") == 0, "central header");
    const uint32_t name_length = ReadLittleEndian(zip, at + 28, 2);
    // A central header is 46 fixed bytes, then name, extra field and comment: a 5-byte name with
    // neither of the others puts the next header 51 bytes on.
    const size_t next = at + 46 + name_length + ReadLittleEndian(zip, at + 30, 2) +
                        ReadLittleEndian(zip, at + 32, 2);
    if (std::string_view(zip).substr(at + 46, name_length) == name) {
      const size_t local = start + ReadLittleEndian(zip, at + 42, 4);
      Check(zip.compare(local, 4, "PK\x03\x04") == 0, "local header");
      if (crc) {
        patch(at + 16, *crc);
        patch(local + 14, *crc);
      }
      if (size) {
        patch(at + 24, *size);
        patch(local + 22, *size);
      }
      // The walk goes on after a match, so repeated names are all patched.
      found = true;
    }
    at = next;
  }
  Check(found, "entry not in the archive");
  return zip;
}

util::ReadResult MemoryReaderAt::ReadAt(std::span<char> buffer, int64_t offset) const {
  ++reads_;
  size_t largest = largest_read_;
  // A failed exchange reloads largest, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (buffer.size() > largest && !largest_read_.compare_exchange_weak(largest, buffer.size())) {
  }
  if (failure_) return {0, failure_};
  if (offset < 0) return {0, util::NewError("negative offset")};
  if (offset >= static_cast<int64_t>(data_.size())) return {0, util::ErrEOF()};
  const size_t count =
      std::min({buffer.size(), data_.size() - static_cast<size_t>(offset), max_read_.load()});
  std::copy_n(data_.data() + offset, count, buffer.data());
  // With 10 bytes held, a buffer of 8 at offset 4 and a limit of 3, count is 3; a short count
  // carries ErrEOF along with its bytes.
  return {count, count < buffer.size() ? util::ErrEOF() : util::Error()};
}

int64_t MemoryReaderAt::Size() const {
  return size_known_ ? static_cast<int64_t>(data_.size()) : -1;
}

}  // namespace testsupport
