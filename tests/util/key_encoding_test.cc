/*
 * Checks how RSA public keys are read from and written to PKIX DER and PEM, how signatures are
 * verified, and how a key's export ID is derived. One shared test key supplies the reference
 * encodings, and small helpers rebuild its bytes as PKCS #1, as one long base64 line or as PEM
 * under another label. The tables then vary the text around the same key and compare either the
 * key, encoded again as DER, or the complete error message.
 */
#include "util/key_encoding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "support/test_packages.h"

namespace util {
namespace {

using testsupport::TestKey;

// Built on the first call and kept for the rest of the process, so encodings and signatures taken
// in different places belong to the same key.
const TestKey& SharedKey() {
  static const TestKey key = TestKey::RSA();
  return key;
}

// Goes through the PKIX decoder, so the encoding, verification and export ID tests depend on that
// decoder as well.
RSAPublicKey PublicOf(const TestKey& key) {
  Result<RSAPublicKey> decoded = RSADecodePublicKeyFromPKIX(key.PublicDER());
  EXPECT_TRUE(decoded.ok()) << decoded.error().Message();
  return *decoded;
}

// PKCS #1 RSAPublicKey: the bare modulus and exponent, not wrapped in SubjectPublicKeyInfo.
std::string PKCS1DER(const TestKey& key) {
  // A null pointer makes i2d_PublicKey allocate the buffer itself. The caller owns it, so the
  // bytes are copied out before OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// One line of base64, as a PEM body.
std::string Base64Line(const std::string& der) {
  // Base64 takes four characters for every started group of three bytes, and EVP_EncodeBlock also
  // writes a closing NUL, hence the extra byte. For 4 input bytes that is 4 * 2 + 1 = 9; the call
  // returns 8, and the result is cut to that length.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  return out.substr(0, static_cast<size_t>(n)) + "\n";
}

// The body has to be empty or end in a line feed, otherwise the END line would not start on a line
// of its own.
std::string Pem(const std::string& label, const std::string& base64_lines) {
  return "-----BEGIN " + label + "-----\n" + base64_lines + "-----END " + label + "-----\n";
}

// The body lines of OpenSSL's own PEM for the same DER under another label.
std::string PemBody(const std::string& pem) {
  // The cut starts after the BEGIN line and stops right before the END line, so the body keeps its
  // last line feed and can be handed to Pem as it is.
  const size_t start = pem.find('\n') + 1;
  const size_t end = pem.find("-----END");
  return pem.substr(start, end - start);
}

TEST(KeyEncodingTest, EncodingsRoundTripAndMatchTheStandardForms) {
  const TestKey& key = SharedKey();
  const RSAPublicKey public_key = PublicOf(key);

  Result<std::string> der = RSAEncodePublicKeyToPKIX(public_key);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, key.PublicDER());

  Result<std::string> pem = RSAEncodePublicKeyToPEM(public_key);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, key.PublicPEM());  // 64 columns, final line feed

  Result<RSAPublicKey> back = RSADecodePublicKeyKeyFromPEM(*pem);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Keys are compared through their DER encoding, which must come back byte for byte.
  EXPECT_EQ(*RSAEncodePublicKeyToPKIX(*back), key.PublicDER());
}

TEST(KeyEncodingTest, PemReadingIsLenientWhereTheFormatAllows) {
  const std::string pem = SharedKey().PublicPEM();
  std::string crlf;
  for (const char c : pem) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  const std::string body = PemBody(pem);
  std::string spaced_body;
  // Puts a space after each base64 character and a space and a tab before each line feed, so AB
  // and a line feed become "A B", two spaces, a tab and the line feed.
  for (const char c : body)
    spaced_body += (c == '\n') ? std::string(" \t\n") : c + std::string(" ");
  // The empty line ends the headers; the base64 body starts after it.
  const std::string with_headers =
      "-----BEGIN PUBLIC KEY-----\nComment: made in a test\n\n" + body + "-----END PUBLIC KEY-----";

  for (const std::string& text : {
           "some words first\n" + pem,  // text before the block
           crlf,
           Pem("RSA PUBLIC KEY", body),  // either label, PKIX content
           Pem("PUBLIC KEY", spaced_body),
           Pem("PUBLIC KEY", Base64Line(SharedKey().PublicDER())),  // one long line
           with_headers,  // headers, and no line feed at the very end
           pem.substr(0, pem.size() - 1),
           // A broken block is skipped for the next good one.
           Pem("PUBLIC KEY", "@@@@\n") + pem,
       }) {
    Result<RSAPublicKey> key = RSADecodePublicKeyKeyFromPEM(text);
    ASSERT_TRUE(key.ok()) << key.error().Message() << "\n" << text;
    EXPECT_EQ(*RSAEncodePublicKeyToPKIX(*key), SharedKey().PublicDER());
  }
}

TEST(KeyEncodingTest, PemFailures) {
  const std::string pem = SharedKey().PublicPEM();
  const std::string body = PemBody(pem);
  const std::string prefix = "failed to decode RSA public key: ";
  struct Case {
    std::string text;
    std::string message;
  };
  // The messages show how far decoding got. Bad base64 means that no block is found at all, while
  // an empty body is a block whose zero bytes then fail as DER. A certificate label is refused
  // even around a good key. Trailing data is counted in bytes after the block's final line feed,
  // so "second block follows" and its line feed give 21, and a whole second block counts as
  // trailing data too.
  const std::vector<Case> cases = {
      {"", prefix + "no pem data"},
      {"not a pem text at all", prefix + "no pem data"},
      {Pem("PUBLIC KEY", "!!!!\n"), prefix + "no pem data"},            // bad base64
      {"-----BEGIN PUBLIC KEY-----\n" + body, prefix + "no pem data"},  // no end line
      {Pem("CERTIFICATE", body), prefix + "invalid pem type: CERTIFICATE"},
      {pem + "\n", prefix + "unexpected trailing data: 1"},
      {pem + "second block follows\n", prefix + "unexpected trailing data: 21"},
      {pem + pem, prefix + "unexpected trailing data: " + std::to_string(pem.size())},
      {Pem("PUBLIC KEY", ""), prefix + "unknown der format"},
      {Pem("RSA PUBLIC KEY", Base64Line(PKCS1DER(SharedKey()))), prefix + "unknown der format"},
      {TestKey::EC().PublicPEM(), prefix + "unknown PKIX key type"},
  };
  for (const Case& c : cases) {
    Result<RSAPublicKey> key = RSADecodePublicKeyKeyFromPEM(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().Message(), c.message) << c.text;
  }
}

// Texts of many megabytes made of block starts that never complete. Each must be
// decided in one pass over the text: a decoder that rescans the rest of the text for
// every start takes minutes on these and runs into the test's time limit.
TEST(KeyEncodingTest, PemDecodingStaysLinearInUnmatchedBlockStarts) {
  const std::string pem = SharedKey().PublicPEM();
  auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The first text is 27 bytes times 400,000, about 10.8 MB. Rescanning the rest for every start
  // would read roughly 2 * 10^12 bytes.
  constexpr size_t kTimes = 400'000;
  const std::string prefix = "failed to decode RSA public key: ";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"starts without an end", repeat("-----BEGIN PUBLIC KEY-----\n", kTimes),
       prefix + "no pem data"},
      {"starts before an end of another type",
       repeat("-----BEGIN A-----\n", kTimes) + "-----END B-----\n", prefix + "no pem data"},
      // Only the last start has a body of base64 alone.
      {"starts inside a body", repeat("-----BEGIN A-----\nQUFB\n", kTimes) + "-----END A-----\n",
       prefix + "invalid pem type: A"},
      {"starts with headers", repeat("-----BEGIN A-----\nk: v\n", kTimes), prefix + "no pem data"},
      {"starts, then a good block", repeat("-----BEGIN A-----\n", kTimes) + pem, ""},
  };
  for (const Case& c : cases) {
    // Names the case by its label, because printing texts of this size on a failure would flood
    // the output.
    SCOPED_TRACE(c.what);
    Result<RSAPublicKey> key = RSADecodePublicKeyKeyFromPEM(c.text);
    // An empty message marks the case that must succeed: the good block has to be found after all
    // the unfinished starts.
    if (c.message.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().Message();
      EXPECT_EQ(*RSAEncodePublicKeyToPKIX(*key), SharedKey().PublicDER());
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message(), c.message);
    }
  }
}

TEST(KeyEncodingTest, DerFailures) {
  const std::string der = SharedKey().PublicDER();
  const std::string prefix = "failed to decode RSA public key: ";
  struct Case {
    std::string der;
    std::string message;
  };
  // The five bytes are well-formed DER, a sequence holding the integer 1, but not a public key
  // structure. One byte too many or too few is also refused, so the input must be exactly one
  // encoding. The EC key has the right structure and fails later, on its key type.
  for (const Case& c : std::vector<Case>{
           {"", prefix + "unknown der format"},
           {"\x30\x03\x02\x01\x01", prefix + "unknown der format"},
           {der + std::string(1, '\0'), prefix + "unknown der format"},  // trailing byte
           {der.substr(0, der.size() - 1), prefix + "unknown der format"},
           {PKCS1DER(SharedKey()), prefix + "unknown der format"},
           {TestKey::EC().PublicDER(), prefix + "unknown PKIX key type"},
       }) {
    Result<RSAPublicKey> key = RSADecodePublicKeyFromPKIX(c.der);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Message(), c.message);
  }
}

TEST(KeyEncodingTest, VerifyChecksDataSignatureAndSigner) {
  const RSAPublicKey key = PublicOf(SharedKey());
  const std::string data = "payload bytes";
  const std::string signature = SharedKey().SignSHA1(data);
  // The result is an error that is false when there is none, so EXPECT_FALSE here means that the
  // signature was accepted.
  EXPECT_FALSE(RSAVerify(key, data, signature));

  const std::string failure = "failed to verify RSA signature: verification error";
  EXPECT_EQ(RSAVerify(key, "payload byteS", signature).Message(), failure);
  EXPECT_EQ(RSAVerify(key, data, signature.substr(1)).Message(), failure);
  EXPECT_EQ(RSAVerify(key, data, "").Message(), failure);
  // A proper signature over the same data, but made with another key.
  EXPECT_EQ(RSAVerify(key, data, TestKey::RSA(1024).SignSHA1(data)).Message(), failure);

  // Fed in pieces, the check is the same.
  RSAVerifier verifier(key);
  verifier.Update("payload ");
  // An empty piece must leave the running digest as it is; the three pieces together are the same
  // bytes as data.
  verifier.Update("");
  verifier.Update("bytes");
  EXPECT_FALSE(verifier.Finish(signature));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte comes first, so 3f gives "3" and then "f". The digits are lower
    // case, as the lookup in the export ID test needs.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

TEST(KeyEncodingTest, ExportIDMapsEachHexDigitToItsLetter) {
  // 0-9 give a-j and a-f give b-g: k to p never occur.
  const std::string mapping_from = "0123456789abcdef";
  // Position by position, 0 maps to a and 9 to j, then a starts again at b. Digits 1 and a
  // therefore both give b, and the hash cannot be read back from an ID.
  const std::string mapping_to = "abcdefghijbcdefg";
  const RSAPublicKey key = PublicOf(SharedKey());
  const std::string hex = Sha256Hex(SharedKey().PublicDER());
  std::string expected;
  for (const char c : hex) expected += mapping_to[mapping_from.find(c)];

  // The ID is a prefix of the mapped digest. SHA-256 has 32 bytes, so 64 letters are the most
  // there can be: 65 fails, as does a negative length, while 0 succeeds with an empty ID.
  for (const int length : {0, 3, 32, 64}) {
    Result<std::string> id = ExportKeyID(key, length);
    ASSERT_TRUE(id.ok()) << length;
    EXPECT_EQ(*id, expected.substr(0, static_cast<size_t>(length)));
  }
  EXPECT_FALSE(ExportKeyID(key, 65).ok());
  EXPECT_FALSE(ExportKeyID(key, -1).ok());
}

}  // namespace
}  // namespace util
