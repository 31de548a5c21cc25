/*
 * Converts an Event to and from its stored JSON document, with the target URL Base64-encoded and
 * the data kept as compact text. Faults in the URL or data are logged, and that field is left
 * empty or unchanged instead of failing the whole read; only a document that is not an object
 * throws. Also gives an MD5 hex digest and an indented form for log records.
 */
#include "analytics/event.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "logging/log.h"
#include "logging/quote.h"
#include "string_helper/string_helper.h"

namespace Analytics {

using nlohmann::json;

// Counts open brackets outside strings, tracking backslash escapes so an escaped quote does not
// end a string; e.g. "[[1]]" reaches depth 2. Stray closing brackets only lower the count.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string Dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

void to_json(json& document, const Event& event) {
  try {
    // When encoding fails, the key is left out and the other fields are still written.
    document["target_url"] = StringHelper::Base64Encode(event.target_url);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to encode target url. error={}. target_url={}", e.what(), event.target_url);
  }
  document["data"] = Dump(event.data);
  document["hash"] = event.hash;
  document["timestamp"] = event.timestamp;
}

void from_json(const json& document, Event& event) {
  if (!document.is_object()) {
    throw json::type_error::create(302, "type must be object, but is " + std::string(document.type_name()),
                                   &document);
  }
  const std::string encoded = document.value("target_url", std::string());
  try {
    event.target_url = StringHelper::Base64Decode(encoded);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to decode target url. error={}. encoded_target_url={}", e.what(), encoded);
    event.target_url.clear();
  }
  const std::string data = document.value("data", std::string());
  try {
    // Checked before parsing, so the recursive parser never sees deep input. On any failure,
    // event.data keeps its earlier value.
    if (NestsDeeperThan(data, kMaxNesting)) {
      throw std::runtime_error("data nests deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    event.data = json::parse(data);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse data. error={}. data={}", e.what(), Logging::Quote(data));
  }
  event.hash = document.value("hash", std::string());
  // Read whole: a 32-bit read would wrap timestamps after January 2038.
  event.timestamp = document.contains("timestamp") ? document.at("timestamp").get<std::int64_t>() : 0;
}

std::string GetMd5Hex(const std::string& text) {
  CryptoPP::Weak::MD5 md5;
  unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (unsigned char byte : digest) {
    // High nibble first: byte 0x3A gives "3A", so the 16 digest bytes give 32 digits.
    result += kHex[byte >> 4];
    result += kHex[byte & 0x0F];
  }
  return result;
}

std::string FormatEvent(const Event& event) {
  try {
    json document;
    to_json(document, event);
    return Dump(document, 2);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace Analytics
