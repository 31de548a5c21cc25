/*
 * Unit tests for StringHelper cover UTF round trips and edge inputs, replacement of invalid
 * sequences, NUL handling in the path overload, WideToJson, the ParseJson nesting limit and syntax
 * refusals, and Base64 against fixed vectors and wrapped input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "string_helper/string_helper.h"

using namespace StringHelper;

TEST(Utf, RoundTripsNonAsciiAndSurrogatePairs) {
  // One path holds two-byte, three-byte and four-byte UTF-8 forms; the last comes from a surrogate
  // pair.
  const std::wstring wide = L"C:\\Users\\J\u00f6rg\\\u4e2d\u6587\\\U0001F600.txt";
  const std::string utf8 = ToUtf8(wide);
  EXPECT_EQ(utf8, "C:\\Users\\J\xC3\xB6rg\\\xE4\xB8\xAD\xE6\x96\x87\\\xF0\x9F\x98\x80.txt");
  EXPECT_EQ(ToUtf16(utf8), wide);
  EXPECT_EQ(ToUtf8(wide.c_str()), utf8);
  // A view of the first two characters converts only those, which shows that the view's length is
  // used rather than a terminator.
  EXPECT_EQ(ToUtf8(std::wstring_view(wide).substr(0, 2)), "C:");
  EXPECT_EQ(ToUtf8(std::wstring()), "");
  EXPECT_EQ(ToUtf16(std::string()), L"");
  EXPECT_EQ(ToUtf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(Utf, InvalidInputIsReplacedNotRejected) {
  // A lone surrogate and a broken UTF-8 sequence both turn into U+FFFD.
  EXPECT_EQ(ToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToUtf16(std::string("a\xC3" "b")), std::wstring(L"a\uFFFDb"));
}

TEST(Utf, PathConvertsUpToTheFirstNulButAStringWhole) {
  // Length 5 keeps the embedded NUL in the wstring. The path overload stops at it, while the
  // string overload converts all five characters.
  const std::wstring withNul(L"ab\0cd", 5);
  EXPECT_EQ(ToUtf8(std::filesystem::path(withNul)), "ab");
  EXPECT_EQ(ToUtf8(withNul), std::string("ab\0cd", 5));
}

TEST(Json, WideToJsonReplacesTheValueWithUtf8Text) {
  nlohmann::json value = {{"old", 1}};
  WideToJson(value, L"caf\u00e9");
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.get<std::string>(), "caf\xC3\xA9");
}

// `levels` arrays or objects, each holding the next; the innermost holds 1.
std::string Nested(int levels, bool objects) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(Json, ParseJsonTakes64LevelsAndRefusesDeeper) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // At the limit, parsing succeeds and dumps back to the same compact text. For 65 and 100000
    // levels, only the nesting runtime_error passes; a successful parse or a json exception fails
    // the test.
    const nlohmann::json document = ParseJson(Nested(64, objects));
    EXPECT_EQ(document.dump(), Nested(64, objects));
    for (const int levels : {65, 100000}) {
      try {
        ParseJson(Nested(levels, objects));
        ADD_FAILURE() << levels << " levels parsed";
      } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << levels << " levels: " << e.what();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "document nested deeper than 64 levels");
      }
    }
  }
  // Brackets inside strings are text, and a lower limit is kept as given.
  EXPECT_EQ(ParseJson(R"([["[[[[{{{{"]])", 2)[0][0], "[[[[{{{{");
  // With a limit of 2, the third array opens at depth 2 and is refused.
  EXPECT_THROW(ParseJson("[[[1]]]", 2), std::runtime_error);
}

TEST(Json, ParseJsonRefusesWhatIsNoDocument) {
  // The parser itself refuses each of these: empty input, non-JSON, an unclosed object, content
  // after the value, a comment (comments are off) and a trailing comma.
  for (const char* text : {"", "<html>", "{\"a\":1", "[1] 2", "// note\n{}", "{\"a\":1,}"}) {
    EXPECT_THROW(ParseJson(text), nlohmann::json::parse_error) << text;
  }
}

TEST(Base64, KnownVectors) {
  // Inputs of 1, 2 and 3 bytes give two, one and no padding characters. The last case covers the
  // two symbols of the alphabet that are not letters or digits, and a zero byte inside the input.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
}

TEST(Base64, LongInputIsOneLineAndWrappedInputDecodes) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) {
    // The product i * 7 wraps within char, which gives varied byte values across the full range.
    bytes.push_back(static_cast<char>(i * 7));
  }
  const std::string encoded = Base64Encode(bytes.data(), bytes.size());
  // 100 bytes encode to 4 * ceil(100 / 3) = 4 * 34 = 136 characters. The line below and the
  // decodes with a line break and a blank inserted show that characters outside the alphabet are
  // skipped.
  EXPECT_EQ(encoded.size(), 136u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(Base64Decode(encoded + "\n"), bytes);
  EXPECT_EQ(Base64Decode(encoded.substr(0, 60) + "\r\n " + encoded.substr(60)), bytes);
}
