// The Windows Installer log as it leaves the machine with an error report.

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/msi_log_anonymizer.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::AnonymizeMsiLog;
using InstallerKernel::AnonymizeMsiLogText;
using InstallerKernel::DecodeMsiLog;

// Keeps the low 16 bits of each wchar_t as two bytes in the chosen order. For example, L'A' (0x41)
// becomes 41 00 little-endian or 00 41 big-endian. This works for the sample because all its
// characters fit in one unit.
std::string Utf16(const std::wstring& text, bool big_endian) {
  std::string bytes;
  for (const wchar_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>((unit >> 8) & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// A log-like line with letters from two non-Latin scripts, and with both CRLF and bare LF endings,
// so a wrong encoding or a lost byte changes the text.
const std::wstring kSample = L"MSI (s) (A0:B4) [10:20:30:400]: Pr\u00fcfe \u65e5\u672c\r\nProperty(S): X = 1\n";

TEST(MsiLogDecodeTest, EncodingsOfTheLog) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"UTF-16LE with mark", "\xFF\xFE" + Utf16(kSample, false), kSample},
      {"UTF-16BE with mark", "\xFE\xFF" + Utf16(kSample, true), kSample},
      {"UTF-16LE without mark", Utf16(kSample, false), kSample},
      {"UTF-16LE with a stray last byte", "\xFF\xFE" + Utf16(L"ab", false) + "c", L"ab"},
      // Even-length ASCII would read as CJK characters if taken for UTF-16.
      {"8-bit ASCII, even length", "Action ended\r\n", L"Action ended\r\n"},
      {"8-bit ASCII, odd length", "Action end\r\n", L"Action end\r\n"},
      {"UTF-8 without mark", "Gr\xC3\xB6\xC3\x9F" "e\n", L"Gr\u00f6\u00dfe\n"},
      {"UTF-8 with mark", "\xEF\xBB\xBF" "Gr\xC3\xB6\xC3\x9F" "e\n", L"Gr\u00f6\u00dfe\n"},
      {"empty", "", L""},
  };
  // The decoder follows a byte-order mark when there is one. Otherwise it chooses among UTF-16LE,
  // UTF-8 and 8-bit text, and a UTF-16 log with an odd last byte drops that byte.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeMsiLog(c.bytes), c.text) << c.name;
  }
  // An unpaired surrogate is not clean UTF-16: read as 8-bit text, one
  // character per byte.
  EXPECT_EQ(DecodeMsiLog(std::string("a\0\0\xD8" "b\0", 6)).size(), 6u);
  // Not UTF-8: the system's 8-bit code page, one character per byte.
  const std::wstring ansi = DecodeMsiLog("Gr\xF6\xDF" "e\n");
  ASSERT_EQ(ansi.size(), 6u);
  EXPECT_EQ(ansi.substr(0, 2), L"Gr");
  EXPECT_EQ(ansi.substr(4), L"e\n");
}

TEST(MsiLogAnonymizeTest, KeywordLinesAndProfileFolder) {
  const std::wstring profile = L"C:\\Users\\jdoe";
  struct Case {
    const wchar_t* name;
    std::wstring log;
    std::wstring profile;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"keyword lines lose everything, their carriage return too",
       L"a\r\nProperty(S): UserSID = S-1-5-21\r\nComputerName = PC\r\nx USERNAME y\r\nb",
       profile, L"a\r\n** Private DATA **\n** Private DATA **\n** Private DATA **\nb\n"},
      {L"keywords count with their case only", L"username = jdoe\r\nusersid\n", L"",
       L"username = jdoe\r\nusersid\n"},
      {L"every occurrence of the profile folder, in any case",
       L"C:\\Users\\jdoe\\a;c:\\USERS\\JDOE\\b\nD:\\Users\\jdoe2", profile,
       L"%USERPROFILE%\\a;%USERPROFILE%\\b\nD:\\Users\\jdoe2\n"},
      {L"keyword wins over the profile folder", L"USERNAME C:\\Users\\jdoe\n", profile,
       L"** Private DATA **\n"},
      {L"an empty profile replaces nothing, keywords are still masked", L"C:\\Users\\jdoe\nComputerName\n", L"",
       L"C:\\Users\\jdoe\n** Private DATA **\n"},
      {L"empty lines are kept", L"\n\nx\n", profile, L"\n\nx\n"},
      {L"an empty log stays empty", L"", profile, L""},
  };
  // As the expected texts show, a masked line loses its carriage return and ends with a bare LF, a
  // last line without a newline gets one, and an unchanged line keeps its own ending.
  for (const auto& c : cases) {
    EXPECT_EQ(AnonymizeMsiLogText(c.log, c.profile), c.expected) << c.name;
  }
}

class MsiLogFileTest : public ::testing::Test {
 protected:
  Testing::TempDir dir_{L"msi-log-"};
  std::filesystem::path log_ = dir_.path() / L"log";
};

TEST_F(MsiLogFileTest, ReadsTheFileAndMasksTheUsersProfile) {
  // Uses the real profile folder, so the default profile lookup inside AnonymizeMsiLog finds the
  // same path.
  const std::wstring profile = FilesystemHelper::GetSpecialFolderPath(CSIDL_PROFILE).wstring();
  ASSERT_FALSE(profile.empty());
  Testing::WriteFile(log_, "\xFF\xFE" + Utf16(L"Path " + profile + L"\\Temp\r\nComputerName = X\r\n", false));
  // The UTF-16LE file is decoded before masking, and its byte-order mark does not appear in the
  // result.
  EXPECT_EQ(AnonymizeMsiLog(log_), L"Path %USERPROFILE%\\Temp\r\n** Private DATA **\n");
}

TEST_F(MsiLogFileTest, NoLogLeavesWhenTheProfileFolderIsUnknown) {
  Testing::WriteFile(log_, "Path C:\\Users\\jdoe\\x\n");
  // An empty or throwing profile lookup gives no result at all, not an unmasked log.
  EXPECT_EQ(AnonymizeMsiLog(log_, [] { return std::wstring(); }), std::nullopt);
  EXPECT_EQ(AnonymizeMsiLog(log_, []() -> std::wstring { throw std::runtime_error("no profile"); }), std::nullopt);
  EXPECT_EQ(AnonymizeMsiLog(log_, [] { return std::wstring(L"C:\\Users\\jdoe"); }), L"Path %USERPROFILE%\\x\n");
}

TEST_F(MsiLogFileTest, AFileThatCannotBeReadGivesAnEmptyLog) {
  // A missing file or a folder gives an empty log rather than nullopt.
  EXPECT_EQ(AnonymizeMsiLog(dir_.path() / L"missing"), L"");
  EXPECT_EQ(AnonymizeMsiLog(dir_.path()), L"");  // a folder
}

}  // namespace
