#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace Analytics {

struct Event {
  std::string target_url;  // UTF-8
  nlohmann::json data;     // what is uploaded
  std::string hash;        // 32 upper-case hex digits, fixed at the first save
  std::int64_t timestamp = 0;  // seconds since 1970 (UTC) at the first save
  // The stored file the event was read from (not part of the stored form);
  // empty for an event tracked in this run.
  std::filesystem::path source_file;
};

// Deepest nesting of arrays and objects a stored event may have: the
// serialisation recurses once per level, so deeper input would overflow the
// reading thread's stack.
inline constexpr int kMaxNesting = 64;

// Whether the JSON text nests arrays and objects deeper than `limit`; looks
// at the brackets only (outside strings), so it is safe on any input.
bool NestsDeeperThan(std::string_view text, int limit);

// The stored form: {"data": compact text, "hash", "target_url": Base64,
// "timestamp"}.
void to_json(nlohmann::json& document, const Event& event);
void from_json(const nlohmann::json& document, Event& event);

// 32 upper-case hexadecimal digits of the MD5 of the bytes.
std::string GetMd5Hex(const std::string& text);

// Serialisation that never throws on text that is not valid UTF-8: invalid
// sequences are replaced.
std::string Dump(const nlohmann::json& value, int indent = -1);

// The stored form with an indent of 2 for log records; empty on failure.
std::string FormatEvent(const Event& event);

}  // namespace Analytics

template <>
struct fmt::formatter<Analytics::Event> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const Analytics::Event& event, Context& context) const {
    return fmt::formatter<std::string>::format(Analytics::FormatEvent(event), context);
  }
};
