#pragma once
// An installed Windows Installer product, known by its product code.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_info/version.h"

namespace MsiHelper {

class Product {
 public:
  // The first product related to the upgrade code (38 characters with
  // braces); empty when there is none or the code has another length.
  static std::shared_ptr<Product> FindByUpgradeCode(const std::wstring& upgrade_code);

  // A property of the installed product ("VersionString", "InstallDate",
  // "InstallLocation", ...); empty when Windows Installer has none.
  std::wstring GetProductInfo(const std::wstring& property) const;

  // "VersionString" read as a four-part version; missing parts are 0.
  SystemHelper::Version GetVersion() const;

  // Midnight (UTC) of "InstallDate"; the current time when it is missing
  // or unreadable.
  std::chrono::system_clock::time_point InstallDateTimepoint() const;

  // The 38-character product code with braces.
  std::wstring GetProductCode() const;

 private:
  explicit Product(std::vector<wchar_t> product_code);

  std::vector<wchar_t> product_code_;  // 38 characters and the terminating zero
};

namespace detail {
// Reads a Windows Installer date "YYYYMMDD" (four-digit year, two-digit
// month and day, no separators) as midnight of that day.
std::optional<std::chrono::system_clock::time_point> ParseInstallDate(std::wstring_view text);
}  // namespace detail

}  // namespace MsiHelper
