#pragma once
// Four-part version number (major.minor.build.revision), held as one 64-bit
// value with major in the top 16 bits so that versions order by that value.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace SystemHelper {

class Version {
 public:
  Version() = default;
  explicit Version(uint64_t value) : value_(value) {}
  Version(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision);

  // Four decimal numbers with any one-character separators ("9,1,57803,1174",
  // "9.1.57803.1174"); white space before a number or a separator is skipped.
  // Reading stops at the first part that is missing or not a number from 0 to
  // 65535; that part and the ones after it are 0.
  explicit Version(std::string_view text);
  explicit Version(std::wstring_view text);

  uint16_t Major() const { return static_cast<uint16_t>(value_ >> 48); }
  uint16_t Minor() const { return static_cast<uint16_t>(value_ >> 32); }
  uint16_t Build() const { return static_cast<uint16_t>(value_ >> 16); }
  uint16_t Revision() const { return static_cast<uint16_t>(value_); }
  uint64_t Value() const { return value_; }

  // The all-zero value stands for "no version".
  bool IsEmpty() const { return value_ == 0; }

  std::string ToString() const;
  std::wstring ToWString() const;

  friend auto operator<=>(const Version&, const Version&) = default;

 private:
  uint64_t value_ = 0;
};

}  // namespace SystemHelper
