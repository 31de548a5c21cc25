/*
 * Tests how the product helpers read install-date text, and that FindByUpgradeCode rejects codes
 * that match no installed product.
 */
#include "msi-helper/product.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(MsiProduct, ParsesInstallDateOfEightDigits) {
  struct Case {
    std::wstring text;
    std::optional<sys_days> expected;
  };
  // Only exactly eight digits forming a real date parse. The dashed form, the seven- and
  // nine-digit texts, month 13, February 30 and empty text all give nothing.
  const Case cases[] = {
      {L"20240115", sys_days{2024y / January / 15}},
      {L"19991231", sys_days{1999y / December / 31}},
      {L"2024-01-15", std::nullopt},
      {L"2024011", std::nullopt},
      {L"202401155", std::nullopt},
      {L"20241301", std::nullopt},
      {L"20240230", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = MsiHelper::detail::ParseInstallDate(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      // A parsed date is midnight of that day.
      EXPECT_EQ(*parsed, system_clock::time_point(*c.expected));
    }
  }
}

TEST(MsiProduct, UpgradeCodeOfWrongLengthFindsNothing) {
  EXPECT_EQ(MsiHelper::Product::FindByUpgradeCode(L"6C1B7C43-3A1E-4B0E-9D4B-2E3F7A1C5D01"), nullptr);
  EXPECT_EQ(MsiHelper::Product::FindByUpgradeCode(L"{{6C1B7C43-3A1E-4B0E-9D4B-2E3F7A1C5D01}}"), nullptr);
  // This code has the right length and braces, but no installed product carries it, so nothing is
  // found here either.
  EXPECT_EQ(MsiHelper::Product::FindByUpgradeCode(L"{00000000-1111-2222-3333-444444444444}"), nullptr);
}

}  // namespace
