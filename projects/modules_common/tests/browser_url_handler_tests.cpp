// The partner's browser choice: the "HostBrowser" table, the installed-program
// lookup of browsers that do not ship with Windows, and the default handler
// that leaves the link to the shell.

#include <windows.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "logging/log_capture.h"
#include "modules_common/browser_url_handler.h"
#include "string_helper/string_helper.h"
#include "testing/test_files.h"

namespace {

using ModulesCommon::FindBrowserURLHandlerBuilder;
using ModulesCommon::GetCustomURLOpenHandler;
using ProcessHelper::Shell::CreationOptions;

// Each code maps to one builder of the expected kind, checked with dynamic_cast, along with its
// executable and display names.
TEST(BrowserChoiceTest, HostBrowserTable) {
  struct Case {
    const char* code;
    bool microsoft;
    const wchar_t* exe;
    const wchar_t* display;
  };
  for (const auto& c : {Case{"IE", true, L"iexplore.exe", nullptr}, Case{"ED", true, L"msedge.exe", nullptr},
                        Case{"FF", false, L"firefox.exe", L"Mozilla Firefox"},
                        Case{"CH", false, L"chrome.exe", L"Google Chrome"}}) {
    const auto* builder = FindBrowserURLHandlerBuilder(c.code);
    ASSERT_NE(builder, nullptr) << c.code;
    if (c.microsoft) {
      const auto* ms = dynamic_cast<const ModulesCommon::MicrosoftBrowserURLHandlerBuilder*>(builder);
      ASSERT_NE(ms, nullptr) << c.code;
      EXPECT_EQ(ms->ExeName(), c.exe);
    } else {
      const auto* other = dynamic_cast<const ModulesCommon::NoneMicrosoftBrowserURLHandlerBuilder*>(builder);
      ASSERT_NE(other, nullptr) << c.code;
      EXPECT_EQ(other->ExeName(), c.exe);
      EXPECT_EQ(other->DisplayName(), c.display);
    }
  }
  // Codes are compared exactly, so lower-case, mixed-case, empty and unknown codes all find
  // nothing.
  for (const char* code : {"ff", "Ie", "", "OP"}) {
    EXPECT_EQ(FindBrowserURLHandlerBuilder(code), nullptr) << code;
  }
}

// Every path that ends in the default handler still returns a callable handler that reports false,
// and the log says why.
TEST(BrowserChoiceTest, NoUsableBrowserGivesTheDefaultHandler) {
  struct Case {
    std::map<std::string, std::string> params;
    const char* logged;
  };
  // The first three cases fail before any installed-program search; the last one searches and
  // finds no match.
  const Case cases[] = {
      {{}, "HostBrowser parameter not found. use default handler"},
      {{{"HostBrowser", "ff"}}, "unknown browser 'ff'. use default handler"},
      {{{"HostBrowser", "OP"}}, "unknown browser 'OP'. use default handler"},
      // The prefix has no such browser installed.
      {{{"HostBrowser", "FF"}}, "failed to find 'Mozilla Firefox' browser. use default handler"},
  };
  for (const auto& c : cases) {
    Logging::Testing::LogCapture log;
    const auto handler = GetCustomURLOpenHandler(c.params);
    ASSERT_TRUE(handler);
    // The default handler ignores the URL and returns false.
    EXPECT_FALSE(handler(L"\"https://x.test/\"")) << c.logged;
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST(BrowserChoiceTest, WindowsBrowserIsStartedByNameWithTheUrl) {
  std::vector<CreationOptions> started;
  // The runner records the options instead of starting a process, so the test sees exactly what
  // would go to the shell.
  ModulesCommon::MicrosoftBrowserURLHandlerBuilder builder(L"msedge.exe", [&](const CreationOptions& o) {
    started.push_back(o);
    return true;
  });
  // A URL with quotes, a query and a space reaches parameters unchanged, while what names only the
  // executable, leaving the shell to find it.
  EXPECT_TRUE(builder.Build()(L"\"https://x.test/?a=b c\""));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].what, L"msedge.exe");
  EXPECT_EQ(started[0].parameters, L"\"https://x.test/?a=b c\"");
  EXPECT_EQ(started[0].action, ProcessHelper::Shell::ShellAction::Open);
  EXPECT_EQ(started[0].show, SW_SHOWNORMAL);
  EXPECT_FALSE(started[0].wait);
  EXPECT_FALSE(started[0].asDesktopUser);

  Logging::Testing::LogCapture log;
  // This runner throws, so the handler logs the exception text and returns false rather than
  // letting the exception escape.
  ModulesCommon::MicrosoftBrowserURLHandlerBuilder failing(
      L"msedge.exe", [](const CreationOptions&) -> bool { throw std::runtime_error("no such program"); });
  EXPECT_FALSE(failing.Build()(L"\"https://x.test/\""));
  EXPECT_TRUE(log.Contains("failed to open browser. error=no such program"));
}

// An installed browser: an uninstall entry of a unique name in the prefix.
class InstalledBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the entry in the 64-bit registry view under the machine's uninstall key, named by
    // the test's fresh id so it cannot collide with another entry.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &handle_, nullptr),
              ERROR_SUCCESS);
    // The display name has extra words around the searched text, so only a substring match finds
    // it.
    Set(L"DisplayName", L"Test Browser " + id_ + L" (x64 en-US)");
    Set(L"UninstallString", L"C:\\Browsers\\uninstall.exe");
    Set(L"InstallLocation", L"C:\\Browsers\\" + id_);
  }
  void TearDown() override {
    if (handle_) RegCloseKey(handle_);
    // Deletes the key from the same 64-bit view so no test entry stays installed.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_WOW64_64KEY, 0);
  }
  void Set(const wchar_t* name, const std::wstring& text) {
    // The byte count includes the terminating null: a four-character value is written as ten
    // bytes.
    RegSetValueExW(handle_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

  std::wstring id_ = Testing::NewUuid();
  std::wstring key_ = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + id_;
  HKEY handle_ = nullptr;
};

TEST_F(InstalledBrowserTest, StartsFromTheInstallLocationOfTheFirstMatch) {
  std::vector<CreationOptions> started;
  ModulesCommon::NoneMicrosoftBrowserURLHandlerBuilder builder(L"browser.exe", L"Test Browser " + id_,
                                                               [&](const CreationOptions& o) {
                                                                 started.push_back(o);
                                                                 return true;
                                                               });
  EXPECT_TRUE(builder.Build()(L"\"https://x.test/\""));
  ASSERT_EQ(started.size(), 1u);
  // The install location joined with the executable name, giving a full path.
  EXPECT_EQ(started[0].what, L"C:\\Browsers\\" + id_ + L"\\browser.exe");
  EXPECT_EQ(started[0].parameters, L"\"https://x.test/\"");
  EXPECT_FALSE(started[0].asDesktopUser);

  // The display name is matched with its case.
  std::wstring lower = L"test browser " + id_;
  // The same text in lower case. The case-sensitive search finds no program, so Build gives the
  // default handler and this runner is never called.
  ModulesCommon::NoneMicrosoftBrowserURLHandlerBuilder other_case(L"browser.exe", lower, [&](const CreationOptions& o) {
    started.push_back(o);
    return true;
  });
  Logging::Testing::LogCapture log;
  EXPECT_FALSE(other_case.Build()(L"\"https://x.test/\""));
  // Still one entry, because the default handler never reached this runner.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(log.Contains("use default handler"));
}

// Only a full install location is started from; anything else would have the
// shell look the browser up by its name.
TEST_F(InstalledBrowserTest, AnInstallLocationThatIsNotAFullPathGivesTheDefaultHandler) {
  // Empty, relative, drive-relative and root-relative locations. Each is found by the name search
  // but fails the full-path check before any runner call.
  for (const std::wstring location : {L"", L"Browsers", L"C:Browsers", L"\\Browsers"}) {
    Set(L"InstallLocation", location);
    std::vector<CreationOptions> started;
    ModulesCommon::NoneMicrosoftBrowserURLHandlerBuilder builder(L"browser.exe", L"Test Browser " + id_,
                                                                 [&](const CreationOptions& o) {
                                                                   started.push_back(o);
                                                                   return true;
                                                                 });
    Logging::Testing::LogCapture log;
    EXPECT_FALSE(builder.Build()(L"\"https://x.test/\""));
    EXPECT_TRUE(started.empty());
    // The log quotes the rejected location exactly, including the empty one.
    EXPECT_TRUE(log.Contains("is not a full path. install_location=\"" + StringHelper::ToUtf8(location) + "\""))
        << log.Text();
  }
}

}  // namespace
