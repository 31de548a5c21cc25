/*
 * Checks how CmdLine reads options from two sources and merges them: the process's own command
 * line, and a text stamped into the executable as a "COMMAND" resource. Parse feeds both sources
 * as fixed strings. Describe turns every answer of the parse into one space-separated line, so the
 * table test can compare each row's result as text. Other tests check that GetParameters re-quotes
 * the arguments so a new process gets them unchanged. A last test runs the cmd_line_probe helper
 * before and after stamping a copy of it, to see the merge in a real process.
 */
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer-kernel/cmd_line.h"
#include "logging/log_capture.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"
#include "test_support/log_lines.h"
#include "test_support/run_process.h"
#include "testing/test_files.h"

using InstallerKernel::CmdLine;
using Logging::Testing::LogCapture;
using TestSupport::HasLogLine;

namespace {

CmdLine Parse(const std::wstring& commandLine, const std::wstring& stamped = {}) {
  // The first callable gives the command line and the second the stamped text; each lambda holds
  // its own copy of the string, so the sources stay valid after Parse returns.
  return CmdLine(CmdLine::Sources{[commandLine] { return commandLine; }, [stamped] { return stamped; }});
}

// Every option that the parse answers, in declaration order.
std::string Describe(const CmdLine& cmd) {
  std::string text;
  // Joins parts with single spaces and no leading space, so a parse that answers nothing gives "".
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
  // Only present values are written; a present empty value still gives "name=", as the
  // partner-params row with a quoted empty stamped value shows.
  auto addValue = [&add](const char* name, const std::optional<std::string>& value) {
    if (value) {
      add(std::string(name) + "=" + *value);
    }
  };
  addValue("version", cmd.GetVersion());
  if (cmd.IsUninstall()) add("uninstall");
  if (cmd.IsModify()) add("modify");
  if (cmd.IsMinimized()) add("minimized");
  if (cmd.IsSilentMode()) add("silent");
  if (cmd.IsRepair()) add("repair");
  if (cmd.IsMigrate()) add("migrate");
  if (cmd.IsLaunchDesktopAfterInstall()) add("launch-desktop-after-install");
  if (cmd.IsStartScanAfterDesktopLaunch()) add("start-scan-after-desktop-launch");
  if (auto dir = cmd.GetInstallDir()) add("install-dir=" + StringHelper::ToUtf8(*dir));
  if (cmd.IsSkipUninstallPage()) add("skip-uninstall-page");
  addValue("buy-link", cmd.GetBuyLink());
  addValue("uninstall-link", cmd.GetUninstallLink());
  if (cmd.IsRemoveLumo()) add("remove-lumo");
  if (cmd.IsRemoveVesk()) add("remove-vesk");
  addValue("desktop-initial-window-state", cmd.GetDesktopInitialWindowState());
  addValue("partner-params", cmd.GetPartnerParams());
  return text;
}

struct ParseCase {
  const wchar_t* commandLine;
  const wchar_t* stamped;
  // Describe's text for the row; it must be "" when failed is set.
  const char* expected;
  bool failed;  // the whole parse fails and logs why
};

}  // namespace

TEST(CmdLineTest, ParsesAndMergesAsTheTableSays) {
  // Each row is command line, stamped text, expected description and whether the parse fails. The
  // failing rows include an option given twice in one source and a bad option in the stamped text
  // alone. Any failure in either source leaves both sources' options unanswered.
  const ParseCase cases[] = {
      {L"installer.exe", L"", "", false},
      {L"installer.exe --silent --minimized --repair --modify --uninstall --skip-uninstall-page --remove-lumo "
       L"--remove-vesk --launch-desktop-after-install --start-scan-after-desktop-launch",
       L"",
       "uninstall modify minimized silent repair launch-desktop-after-install start-scan-after-desktop-launch "
       "skip-uninstall-page remove-lumo remove-vesk",
       false},
      {L"installer.exe --version=1.2.3 --buy-link https://b --uninstall-link=https://u "
       L"--desktop-initial-window-state=minimized --partner-params=eyJhIjoxfQ==",
       L"",
       "version=1.2.3 buy-link=https://b uninstall-link=https://u desktop-initial-window-state=minimized "
       "partner-params=eyJhIjoxfQ==",
       false},
      // The real command line wins option by option; the stamped text adds.
      {L"installer.exe --install-dir=Y", L"--silent --install-dir=X", "silent install-dir=Y", false},
      {L"installer.exe --silent", L"--silent", "silent", false},
      {L"installer.exe", L"--install-dir=\"C:\\My Apps\" --partner-params \"\"",
       "install-dir=C:\\My Apps partner-params=", false},
      // Names are case-sensitive; an unknown name is ignored, not an error.
      {L"installer.exe --Silent --migrate", L"", "migrate", false},
      {L"installer.exe --unknown=5 -x /silent positional C:\\path", L"", "", false},
      // A unique beginning stands for the option; an exact name beats longer ones.
      {L"installer.exe --sil --mig --install-d=Z", L"", "silent migrate install-dir=Z", false},
      {L"installer.exe --uninstall --uninstall-l=U", L"", "uninstall uninstall-link=U", false},
      // "--" ends the options.
      {L"installer.exe --silent -- --migrate", L"", "silent", false},
      // A wide install folder keeps every character.
      {L"installer.exe \"--install-dir=C:\\Программы\\Quorra 日本\"", L"",
       "install-dir=C:\\Программы\\Quorra 日本", false},
      // Non-ASCII text in any value: the options stay, values come as UTF-8.
      {L"installer.exe --uninstall --silent --version=9.1\u2013x", L"",
       "version=9.1\u2013x uninstall silent", false},
      {L"installer.exe --buy-link=https://x/\u00e9 --uninstall-link=https://x/\u65e5", L"--partner-params=\u00e9",
       "buy-link=https://x/\u00e9 uninstall-link=https://x/\u65e5 partner-params=\u00e9", false},
      {L"installer.exe --silent", L"--desktop-initial-window-state=\u041c", "silent desktop-initial-window-state=\u041c",
       false},
      // Failures discard both sources.
      {L"installer.exe --silent --install", L"", "", true},
      {L"installer.exe --silent --silent", L"", "", true},
      {L"installer.exe --silent=1", L"--migrate", "", true},
      {L"installer.exe --silent", L"--migrate --migrate", "", true},
      {L"installer.exe --silent --remove", L"", "", true},
      {L"installer.exe --silent", L"--version", "", true},
      {L"installer.exe --silent --partner-params=", L"", "", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // row names the failing case in each message, since one test covers the whole table.
    const std::string described = Describe(Parse(c.commandLine, c.stamped));
    const std::string row = StringHelper::ToUtf8(std::wstring(c.commandLine) + L" | " + c.stamped);
    if (c.failed) {
      EXPECT_EQ(described, "") << row;
      // A failed parse shows only as an empty answer plus this logged error, so both are checked.
      EXPECT_TRUE(log.Contains("]: failed to parse command line. error=")) << row << "\n" << log.Text();
    } else {
      EXPECT_EQ(described, c.expected) << row;
      EXPECT_FALSE(log.Contains("failed to parse")) << row;
    }
  }
}

TEST(CmdLineTest, ParametersQuoteWhatWouldOtherwiseSplit) {
  // GetParameters gives the arguments after the program name. An argument with a space is quoted
  // again, runs of spaces between arguments become one, and an empty argument stays as "".
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"installer.exe", L""},
      {L"\"C:\\Program Files\\installer.exe\" --silent", L"--silent"},
      {L"installer.exe --silent \"--install-dir=C:\\My Apps\"", L"--silent \"--install-dir=C:\\My Apps\""},
      {L"installer.exe   --silent    --migrate", L"--silent --migrate"},
      // An empty value stays a value rather than vanishing.
      {L"installer.exe --partner-params \"\" --silent", L"--partner-params \"\" --silent"},
  };
  for (const auto& [commandLine, expected] : cases) {
    EXPECT_EQ(Parse(commandLine).GetParameters(), expected) << StringHelper::ToUtf8(commandLine);
  }

  // Whatever the arguments, a new copy started with the parameters gets the same ones.
  const std::vector<std::wstring> arguments = {
      L"--install-dir=C:\\My Apps\\", L"say \"hi\"", L"a\\\\\"b", L"tab\there", L"plain\\path\\", L"", L"Квота 日本"};
  // Each argument is quoted with QuoteArgument, including a trailing backslash, embedded quotes,
  // backslashes before a quote, a tab, an empty string and non-ASCII text.
  std::wstring commandLine = L"installer.exe";
  for (const auto& argument : arguments) {
    commandLine += L" " + InstallerKernel::QuoteArgument(argument);
  }
  const auto parameters = Parse(commandLine).GetParameters();
  // split_winmain splits by the Windows command-line rules, so getting the same vector back shows
  // the parameters would reach a new process unchanged.
  EXPECT_EQ(boost::program_options::split_winmain(parameters), arguments) << StringHelper::ToUtf8(parameters);
}

TEST(CmdLineTest, StampedCopyMergesItsResourceWithItsArguments) {
  const auto original = Testing::ProgramFolder() / L"cmd_line_probe.exe";
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // The process id and the performance counter make the copy's name differ between concurrent or
  // repeated runs.
  const auto copy = std::filesystem::temp_directory_path() /
                    (L"cmd_line_probe_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                     std::to_wstring(counter.QuadPart) + L".exe");
  std::filesystem::copy_file(original, copy);

  // Never stamped: nothing but the arguments.
  auto plain = TestSupport::RunProgram(original, L"--migrate");
  EXPECT_EQ(plain.output,
            "silent=0\nmigrate=1\ninstall-dir=<none>\nversion=<none>\nparameters=--migrate\n");

  // Only the copy is stamped with the "COMMAND" text; the original binary stays as it was.
  ASSERT_TRUE(ResourceHelper::WriteRcDataResource(copy.wstring(), L"COMMAND",
                                                  "--silent --install-dir=X --version=9.9"));
  auto stamped = TestSupport::RunProgram(copy, L"\"--install-dir=C:\\My Apps\" --migrate");
  EXPECT_EQ(stamped.exitCode, 0u);
  // install-dir comes from the real command line and beats the stamped X, while silent and version
  // come from the stamp. The parameters hold only the real arguments.
  EXPECT_EQ(stamped.output,
            "silent=1\nmigrate=1\ninstall-dir=C:\\My Apps\nversion=9.9\n"
            "parameters=\"--install-dir=C:\\My Apps\" --migrate\n");
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
}

TEST(CmdLineTest, ResourcesCmdLineIsEmptyWithoutAStamp) {
  LogCapture log;
  // This test binary has no stamp, so the resource text is empty and nothing about a command from
  // resources is logged.
  EXPECT_EQ(CmdLine::GetResourcesCmdLine(), L"");
  EXPECT_FALSE(log.Contains("command from resources"));
}
