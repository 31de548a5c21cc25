/*
 * Implements the header's conversions on the Win32 UTF-8 code page calls, JSON parsing with a
 * depth check, and Base64 over Crypto++ filters. Each text conversion first asks for the needed
 * length, then converts into a buffer of exactly that size, and answers empty text whenever either
 * call reports failure. The Base64 functions rethrow Crypto++ exceptions as std::runtime_error.
 */
#include "string_helper/string_helper.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace StringHelper {

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  // With a null output buffer and size 0, the call only returns the byte count needed. Because the
  // input length is explicit, no terminator is counted or written.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string result(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length, nullptr, nullptr) == 0) {
    return {};
  }
  return result;
}

std::string ToUtf8(const std::wstring& text) { return ToUtf8(std::wstring_view(text)); }

std::string ToUtf8(const wchar_t* text) {
  return text == nullptr ? std::string() : ToUtf8(std::wstring_view(text));
}

// path::c_str() ends at the first NUL, so text after an embedded NUL is dropped; the wstring
// overloads keep it.
std::string ToUtf8(const std::filesystem::path& path) { return ToUtf8(path.c_str()); }

std::wstring ToUtf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) {
    return {};
  }
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length) == 0) {
    return {};
  }
  return result;
}

std::wstring ToUtf16(const std::string& text) { return ToUtf16(std::string_view(text)); }

void WideToJson(nlohmann::json& value, const std::wstring& text) {
  // Converting into a temporary and swapping replaces the whole value, whatever it held; an
  // object, for example, becomes a string.
  nlohmann::json converted = ToUtf8(text);
  value.swap(converted);
}

nlohmann::json ParseJson(std::string_view text, int maxNesting) {
  // The callback sees each array and object open with the depth of its parent,
  // so the refusal comes before anything deeper is built.
  const nlohmann::json::parser_callback_t limitNesting = [maxNesting](int depth, nlohmann::json::parse_event_t event,
                                                                      nlohmann::json&) {
    // Depth is 0 for the top-level value. With the limit 64, the 64th nested container opens at
    // depth 63 and passes, while the 65th opens at depth 64 and throws, which ends the parse.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= maxNesting) {
      throw std::runtime_error("document nested deeper than " + std::to_string(maxNesting) + " levels");
    }
    return true;
  };
  // The flags mean that bad text throws parse_error, and comments are not ignored, so a comment is
  // a syntax error.
  return nlohmann::json::parse(text, limitNesting, true, false);
}

std::string Base64Encode(const void* data, std::size_t size) {
  try {
    std::string encoded;
    // Passing false turns off line breaks, so 72 has no effect and the output is one line. The
    // encoder takes ownership of the new StringSink.
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(encoded), false, 72);
    encoder.Put(static_cast<const CryptoPP::byte*>(data), size);
    // MessageEnd flushes the final partial group and its padding into encoded.
    encoder.MessageEnd();
    return encoded;
  } catch (const CryptoPP::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

std::string Base64Decode(const char* text, std::size_t size) {
  try {
    std::string decoded;
    CryptoPP::Base64Decoder decoder(new CryptoPP::StringSink(decoded));
    decoder.Put(reinterpret_cast<const CryptoPP::byte*>(text), size);
    decoder.MessageEnd();
    return decoded;
  } catch (const CryptoPP::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace StringHelper
