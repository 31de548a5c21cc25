/*
 * Stores a four-part version (major, minor, build, revision) packed into one 64-bit value, major
 * in the top 16 bits. This makes the packed value order like the version. The version can be built
 * from parts or parsed from narrow or wide text, and can be printed as dotted text.
 */
#include "system_info/version.h"

#include <array>
#include <cwctype>

namespace SystemHelper {
namespace {

template <typename Char>
uint64_t ParseVersion(std::basic_string_view<Char> text) {
  std::array<uint16_t, 4> parts{};
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < text.size() && std::iswspace(static_cast<wint_t>(text[pos]))) {
      ++pos;
    }
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // One separator character of any kind but white space.
      skipSpace();
      if (pos >= text.size()) {
        break;
      }
      ++pos;
    }
    skipSpace();
    uint32_t value = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
      // Stops as soon as the value passes 0xFFFF, so long digit runs cannot overflow value.
      if (value > 0xFFFF) {
        break;
      }
      ++digits;
    }
    if (digits == 0 || value > 0xFFFF) {
      break;
    }
    parts[i] = static_cast<uint16_t>(value);
  }
  return (uint64_t{parts[0]} << 48) | (uint64_t{parts[1]} << 32) | (uint64_t{parts[2]} << 16) | parts[3];
}

}  // namespace

Version::Version(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
    : value_((uint64_t{major} << 48) | (uint64_t{minor} << 32) | (uint64_t{build} << 16) | revision) {}

Version::Version(std::string_view text) : value_(ParseVersion(text)) {}

Version::Version(std::wstring_view text) : value_(ParseVersion(text)) {}

std::string Version::ToString() const {
  return std::to_string(Major()) + "." + std::to_string(Minor()) + "." + std::to_string(Build()) + "." +
         std::to_string(Revision());
}

std::wstring Version::ToWString() const {
  return std::to_wstring(Major()) + L"." + std::to_wstring(Minor()) + L"." + std::to_wstring(Build()) + L"." +
         std::to_wstring(Revision());
}

}  // namespace SystemHelper
