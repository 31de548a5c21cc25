#pragma once
// Text at the program's boundaries: UTF-16 for the operating system, UTF-8 for
// JSON, logs and the web; Base64 for bytes carried in text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace StringHelper {

// Conversions never throw; failure gives an empty text. Invalid sequences are
// replaced as the system's default conversion does.
std::string ToUtf8(std::wstring_view text);
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);
std::string ToUtf8(const std::filesystem::path& path);  // up to the first NUL

std::wstring ToUtf16(std::string_view text);
std::wstring ToUtf16(const std::string& text);

// The value becomes a JSON string holding the UTF-8 form of the text.
void WideToJson(nlohmann::json& value, const std::wstring& text);

// Deepest nesting of arrays and objects a document read from a file or the
// network may have: dumping, comparing or walking a document recurses once per
// level, so a deeper one could overflow the stack.
inline constexpr int kMaxJsonNesting = 64;

// Parses a JSON document (no comments). Throws nlohmann::json::parse_error for
// bad text and std::runtime_error ("document nested deeper than 64 levels") as
// soon as an array or object opens deeper than `maxNesting`.
nlohmann::json ParseJson(std::string_view text, int maxNesting = kMaxJsonNesting);

// Standard alphabet with "=" padding, one line.
std::string Base64Encode(const void* data, std::size_t size);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

// Characters outside the alphabet are skipped.
std::string Base64Decode(const char* text, std::size_t size);
inline std::string Base64Decode(std::string_view text) { return Base64Decode(text.data(), text.size()); }

}  // namespace StringHelper
