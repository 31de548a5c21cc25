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
