#pragma once
// AES in CBC mode with PKCS #7 padding; the ciphertext travels as upper-case
// hexadecimal text.

#include <string>

namespace CryptHelper {

// The whole key (16, 24 or 32 bytes) and the first 16 bytes of iv are used.
// Failure is logged and gives an empty text.
std::string Encrypt(const std::string& plainText, const std::string& key, const std::string& iv);

// Reads upper- or lower-case hexadecimal digits; other characters are skipped.
// Failure (wrong key, damaged text) is logged and gives an empty text.
std::string Decrypt(const std::string& cipherText, const std::string& key, const std::string& iv);

}  // namespace CryptHelper
