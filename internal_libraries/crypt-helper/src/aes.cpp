#include "crypt-helper/aes.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>

#include "logging/log.h"

namespace CryptHelper {
namespace {

const CryptoPP::byte* Bytes(const std::string& text) {
  return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

// A short IV would make the cipher read past the caller's text.
void CheckIv(const std::string& iv) {
  if (iv.size() < CryptoPP::AES::BLOCKSIZE) {
    throw CryptoPP::InvalidArgument("iv is shorter than 16 bytes");
  }
}

}  // namespace

std::string Encrypt(const std::string& plainText, const std::string& key, const std::string& iv) {
  try {
    CheckIv(iv);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption;
    encryption.SetKeyWithIV(Bytes(key), key.size(), Bytes(iv), CryptoPP::AES::BLOCKSIZE);
    std::string cipher;
    CryptoPP::StringSource(plainText, true,
                           new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(cipher)));
    if (cipher.empty()) {
      return {};
    }
    std::string hex;
    CryptoPP::StringSource(cipher, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true, 0, ""));
    return hex;
  } catch (const CryptoPP::Exception& e) {
    LOG_ERROR("failed to encrypt. error={}", e.what());
    return {};
  }
}

std::string Decrypt(const std::string& cipherText, const std::string& key, const std::string& iv) {
  try {
    std::string cipher;
    CryptoPP::StringSource(cipherText, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(cipher)));
    if (cipher.empty()) {
      return {};
    }
    CheckIv(iv);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
    decryption.SetKeyWithIV(Bytes(key), key.size(), Bytes(iv), CryptoPP::AES::BLOCKSIZE);
    std::string plain;
    CryptoPP::StringSource(cipher, true,
                           new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plain)));
    return plain;
  } catch (const CryptoPP::Exception& e) {
    LOG_ERROR("failed to decrypt. error={}", e.what());
    return {};
  }
}

}  // namespace CryptHelper

#if defined(CRYPTOPP_NO_ASSIGN_TO_INTEGER)
// The product's Crypto++ is built with CRYPTOPP_NO_ASSIGN_TO_INTEGER so that
// its parameter objects no longer need the big-integer code. Two links still
// lead there, and through it to the library's whole public-key half (about
// 0.7 MB of a program that only uses AES, MD5, hex and Base64):
// - the few templates we instantiate are declared extern, and the one object
//   that instantiates them for the library also instantiates its elliptic
//   curve and RSA classes; instantiating them here satisfies the linker first;
// - the library keeps IntToString<word64>, used for the texts of its own
//   errors, beside its Integer class; this is the same conversion.
// Should a later Crypto++ move either, the link fails on a duplicate symbol
// rather than growing silently.
template class CryptoPP::StringSinkTemplate<std::string>;
template class CryptoPP::AlgorithmParametersTemplate<int>;
template class CryptoPP::AlgorithmParametersTemplate<bool>;
template class CryptoPP::AlgorithmParametersTemplate<CryptoPP::ConstByteArrayParameter>;

namespace CryptoPP {

// Digits in `base` (2 to 36); the top bit of `base` asks for upper-case letters.
template <>
std::string IntToString<word64>(word64 value, unsigned int base) {
  const bool upper = (base & 0x80000000u) != 0;
  base &= 0x7FFFFFFFu;
  if (base < 2 || base > 36) {
    base = 10;
  }
  char digits[64];
  char* const end = digits + sizeof digits;
  char* first = end;
  do {
    const auto digit = static_cast<unsigned int>(value % base);
    *--first = static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
    value /= base;
  } while (value > 0);
  return std::string(first, end);
}

}  // namespace CryptoPP
#endif
