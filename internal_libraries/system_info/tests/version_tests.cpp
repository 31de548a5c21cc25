/*
 * Checks how Version reads four numeric parts from narrow and wide text, how it prints them joined
 * by dots, and how values compare through their packed 64-bit form.
 */
#include <gtest/gtest.h>

#include "system_info/version.h"

using SystemHelper::Version;

// As the cases show, commas, dots, dashes and spaces all separate parts. Missing parts read 0 and
// a fifth part is dropped. Parsing stops at the first part it cannot read, leaving that part and
// all later ones 0.
TEST(VersionTest, ReadsFourPartsWithAnySeparators) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"9,1,57803,1174", "9.1.57803.1174"},
      {"9.1.57803.1174", "9.1.57803.1174"},
      {"9-1-57803-1174", "9.1.57803.1174"},
      {" 9 , 1 ,57803,  1174", "9.1.57803.1174"},
      {"9.1", "9.1.0.0"},
      {"", "0.0.0.0"},
      {"abc", "0.0.0.0"},
      {"9.x.3.4", "9.0.0.0"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"65535.0.0.65535", "65535.0.0.65535"},
      // A part outside 0..65535 is unreadable: it and the rest read as 0.
      {"1.70000.3.4", "1.0.0.0"},
      {"1.-2.3.4", "1.0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version(c.text).ToString(), c.printed) << c.text;
  }
  EXPECT_EQ(Version(std::wstring_view(L"9,1,57803,1174")).ToWString(), L"9.1.57803.1174");
}

TEST(VersionTest, OrdersByItsSixtyFourBitValue) {
  const Version builtIn("9,1,57803,1174");
  // Each part takes 16 bits with the first part highest, so comparing the packed values compares
  // the parts left to right.
  EXPECT_EQ(builtIn.Value(), (9ull << 48) | (1ull << 32) | (57803ull << 16) | 1174ull);
  EXPECT_LT(builtIn, Version("9.2.0.0"));
  EXPECT_GT(builtIn, Version("9.1.57802.9999"));
  // 1.65535.65535.65535 packs to 0x0001FFFFFFFFFFFF, one below 2<<48, so full lower parts never
  // reach the next part's bits.
  EXPECT_LT(Version("1.65535.65535.65535"), Version("2.0.0.0"));
  EXPECT_EQ(Version("9.1.57803.1174"), builtIn);
  EXPECT_TRUE(Version("").IsEmpty());
  EXPECT_FALSE(builtIn.IsEmpty());
  EXPECT_EQ(Version(1, 2, 3, 4).ToString(), "1.2.3.4");
}
