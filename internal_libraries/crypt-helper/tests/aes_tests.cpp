/*
 * Checks Encrypt and Decrypt against a known CBC answer, their padding sizes, their round trip in
 * both hex cases, and their failure paths, using a log capture to count the error lines each
 * failure writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "crypt-helper/aes.h"
#include "logging/log_capture.h"

using CryptHelper::Decrypt;
using CryptHelper::Encrypt;

namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped because the loop
// needs both characters of a pair.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

const std::string kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIv = FromHex("000102030405060708090a0b0c0d0e0f");

}  // namespace

TEST(Aes, MatchesTheCbcKnownAnswerAndPadsAWholeBlock) {
  // First block: the published CBC-AES128 vector; the second block is padding.
  const std::string cipher = Encrypt(FromHex("6bc1bee22e409f96e93d7e117393172a"), kKey, kIv);
  // Sixteen plain bytes fill one block exactly, so PKCS #7 adds a whole padding block: 32 cipher
  // bytes, or 64 hex digits.
  ASSERT_EQ(cipher.size(), 64u);
  EXPECT_EQ(cipher.substr(0, 32), "7649ABAC8119B246CEE98E9B12E9197D");
  EXPECT_TRUE(std::none_of(cipher.begin(), cipher.end(), [](char c) { return std::islower(c); }));
  // Empty text pads to one block and 15 bytes pad by one, so both give 16 bytes, or 32 digits.
  EXPECT_EQ(Encrypt("", kKey, kIv).size(), 32u);
  EXPECT_EQ(Encrypt(std::string(15, 'x'), kKey, kIv).size(), 32u);
}

TEST(Aes, DecryptsItsOwnOutputInEitherCase) {
  const std::string key256(32, 'k');
  for (const std::string& plain : {std::string("settings {\"a\":1}"), std::string(1000, 'z'), std::string("")}) {
    const std::string cipher = Encrypt(plain, key256, kIv);
    EXPECT_EQ(Decrypt(cipher, key256, kIv), plain);
    std::string lower = cipher;
    // Decrypt's hex decoder reads lower-case digits too, so the lowered text must give the same
    // plain text.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    EXPECT_EQ(Decrypt(lower, key256, kIv), plain);
  }
}

TEST(Aes, FailuresAreLoggedAndGiveEmptyText) {
  Logging::Testing::LogCapture log;
  // Ten bytes is not a valid AES key length, so SetKeyWithIV throws and Encrypt logs once.
  EXPECT_EQ(Encrypt("text", std::string(10, 'k'), kIv), "");
  EXPECT_EQ(log.Count("failed to encrypt. error="), 1);

  const std::string cipher = Encrypt("secret text", kKey, kIv);
  const std::pair<std::string, std::string> broken[] = {
      {cipher, std::string(16, 'w')},           // wrong key: bad padding
      {cipher.substr(0, 30), kKey},             // not whole blocks
      {cipher, std::string(7, 'k')},            // key of a wrong length
  };
  for (const auto& [text, key] : broken) {
    EXPECT_EQ(Decrypt(text, key, kIv), "");
  }
  // Each of the three broken pairs throws inside Decrypt and logs exactly once.
  EXPECT_EQ(log.Count("failed to decrypt. error="), 3);
}

TEST(Aes, ShortIvIsRejectedNotReadPast) {
  Logging::Testing::LogCapture log;
  EXPECT_EQ(Encrypt("text", kKey, "short"), "");
  // A real ciphertext is needed because Decrypt checks the IV only after the hex decodes to
  // something.
  EXPECT_EQ(Decrypt(Encrypt("text", kKey, kIv), kKey, "short"), "");
  EXPECT_TRUE(log.Contains("failed to encrypt"));
  EXPECT_TRUE(log.Contains("failed to decrypt"));
}

TEST(Aes, NothingToDecryptIsQuietlyEmpty) {
  Logging::Testing::LogCapture log;
  EXPECT_EQ(Decrypt("", kKey, kIv), "");
  // None of these characters is a hex digit, so the decoder yields nothing and Decrypt returns
  // before any cipher work, without logging.
  EXPECT_EQ(Decrypt("xyz!?", kKey, kIv), "");
  EXPECT_EQ(log.Text(), "");
}
