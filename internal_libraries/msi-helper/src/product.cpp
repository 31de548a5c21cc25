/*
 * Wraps one installed product found through its upgrade code and reads its properties with
 * two-call MsiGetProductInfoW queries. The install date property is turned into a time point by
 * ParseInstallDate, which works on plain text and rejects anything but eight digits forming a
 * valid day.
 */
#include "msi-helper/product.h"

#include <windows.h>
#include <msi.h>

#include "logging/log.h"

namespace MsiHelper {

namespace {
constexpr std::size_t kGuidLength = 38;
}  // namespace

Product::Product(std::vector<wchar_t> product_code) : product_code_(std::move(product_code)) {}

std::shared_ptr<Product> Product::FindByUpgradeCode(const std::wstring& upgrade_code) {
  // 38 is the length of a braced GUID; any other length is rejected before the installer is asked.
  if (upgrade_code.size() != kGuidLength) {
    return {};
  }
  std::vector<wchar_t> buffer(kGuidLength + 1, L'\0');
  // Only the first related product is of interest.
  if (::MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, 0, buffer.data()) != ERROR_SUCCESS) {
    return {};
  }
  return std::shared_ptr<Product>(new Product(std::move(buffer)));
}

std::wstring Product::GetProductInfo(const std::wstring& property) const {
  // The first call has no buffer and only reports the length in characters without the terminator;
  // zero is treated as no value.
  DWORD length = 0;
  ::MsiGetProductInfoW(product_code_.data(), property.c_str(), nullptr, &length);
  if (length == 0) {
    return {};
  }
  std::vector<wchar_t> buffer(length + 1, L'\0');
  // Room for the terminator; the second call's result is not checked.
  length = length + 1;
  ::MsiGetProductInfoW(product_code_.data(), property.c_str(), buffer.data(), &length);
  return std::wstring(buffer.data());
}

SystemHelper::Version Product::GetVersion() const {
  return SystemHelper::Version(GetProductInfo(L"VersionString"));
}

std::chrono::system_clock::time_point Product::InstallDateTimepoint() const {
  // Taken before the lookup so both fallbacks return the same instant.
  const auto now = std::chrono::system_clock::now();
  const auto text = GetProductInfo(L"InstallDate");
  if (text.empty()) {
    LOG_ERROR("install date not found");
    return now;
  }
  return detail::ParseInstallDate(text).value_or(now);
}

std::wstring Product::GetProductCode() const {
  return std::wstring(product_code_.data());
}

namespace detail {

std::optional<std::chrono::system_clock::time_point> ParseInstallDate(std::wstring_view text) {
  // Fixed widths: four digits of year, two of month, two of day.
  auto number = [&text](std::size_t offset, std::size_t width) -> std::optional<int> {
    // Too short to hold this field: a seven-character text fails the day field.
    if (text.size() < offset + width) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = offset; i < offset + width; ++i) {
      if (text[i] < L'0' || text[i] > L'9') {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - L'0');
    }
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(4, 2);
  const auto day = number(6, 2);
  // The size check also rejects text longer than eight characters whose first eight parse.
  if (!year || !month || !day || text.size() != 8) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Rejects a month outside 1 to 12 or a day past the month's end, such as day 31 in a 30-day
  // month.
  if (!date.ok()) {
    return std::nullopt;
  }
  // sys_days converts to a system_clock time point at midnight UTC of that day.
  return std::chrono::sys_days{date};
}

}  // namespace detail
}  // namespace MsiHelper
