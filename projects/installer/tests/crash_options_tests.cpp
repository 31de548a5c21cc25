// The crash options of the installer's command line: reporter mode, the dump
// the handler writes, and the crash test.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "installer/app_main.h"

namespace {

using Installer::CrashOptions;
using Installer::ParseCrashOptions;

// Environment variable that GetCrashDumpType falls back to when no dump type option was given, as
// the cases below show.
constexpr wchar_t kDumpTypeVariable[] = L"PELLWORTH_HALVERN_CRASH_DUMP_TYPE";

// Scoped setter for that variable. It sets the variable on construction and deletes it on
// destruction, so no value leaks into the next loop iteration; a null value simply removes it.
class DumpTypeVariable {
 public:
  explicit DumpTypeVariable(const wchar_t* value) { SetEnvironmentVariableW(kDumpTypeVariable, value); }
  ~DumpTypeVariable() { SetEnvironmentVariableW(kDumpTypeVariable, nullptr); }
};

// Checks that the three crash options are picked out and the other installer options ignored. Both
// the "--opt value" and "--opt=value" forms are read, and a quoted program path containing spaces
// does not disturb parsing. In the last case the missing value after --crash-dump-type makes the
// whole line refused, so even the earlier --crash-handler is dropped.
TEST(CrashOptionsTest, ReadsTheThreeOptionsAmongTheInstallerOnes) {
  const struct {
    std::wstring commandLine;
    bool crashHandler;
    std::optional<std::string> dumpType;
    std::optional<std::string> testType;
  } cases[] = {
      {L"setup.exe --silent --crash-dump-type full --install-dir C:\\x", false, "full", std::nullopt},
      {L"\"C:\\a b\\setup.exe\" --crash-uuid=1 --product=\"Quorra Installer\" --crash-handler", true, std::nullopt,
       std::nullopt},
      {L"setup.exe --crash-test-type=access-violation", false, std::nullopt, "access-violation"},
      // A command line the parser refuses gives no crash option at all.
      {L"setup.exe --crash-handler --crash-dump-type", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const CrashOptions options = ParseCrashOptions(c.commandLine);
    EXPECT_EQ(options.crashHandler, c.crashHandler);
    EXPECT_EQ(options.dumpType, c.dumpType);
    EXPECT_EQ(options.testType, c.testType);
  }
}

// Pairs each source of the dump type with the minidump flags MakeCrashSettings derives from it.
// Only a full dump yields a different flag set, so "normal" and "mini" give distinct enum values
// with identical flags.
TEST(CrashOptionsTest, DumpTypeFromTheOptionElseTheEnvironmentGivesTwoFlagSets) {
  const struct {
    std::optional<std::string> option;
    const wchar_t* environment;
    int dumpType;
    std::int32_t flags;
  } cases[] = {
      {std::nullopt, nullptr, Installer::kMiniDump, 0x50},
      {"mini", nullptr, Installer::kMiniDump, 0x50},
      {"normal", nullptr, Installer::kNormalDump, 0x50},  // the same small dump as "mini"
      {"full", nullptr, Installer::kFullDump, 0x20157},
      {"FULL", nullptr, Installer::kMiniDump, 0x50},  // names compare exactly
      {std::nullopt, L"full", Installer::kFullDump, 0x20157},
      {std::nullopt, L"normal", Installer::kNormalDump, 0x50},
      {"mini", L"full", Installer::kMiniDump, 0x50},  // the option wins
      {std::nullopt, L"", Installer::kMiniDump, 0x50},
  };
  // The variable is set afresh for each case. A null entry leaves it unset, while an empty string
  // is set but still falls back to the mini dump.
  for (const auto& c : cases) {
    DumpTypeVariable variable(c.environment);
    CrashOptions options;
    options.dumpType = c.option;
    const int dumpType = Installer::GetCrashDumpType(options);
    // The streamed option names the failing case in the test output, with "-" standing for no
    // option.
    EXPECT_EQ(dumpType, c.dumpType) << c.option.value_or("-");
    const auto settings = Installer::MakeCrashSettings(L"C:\\ProgramData\\Pellworth\\Quorra", L"C:\\setup.exe", L"",
                                                       dumpType);
    EXPECT_EQ(settings.minidump_type, c.flags) << c.option.value_or("-");
  }
}

// The reporter is the installer executable itself, relaunched with --crash-handler. Dumps go to a
// crash_info folder under the given data folder, and product and email stay empty.
TEST(CrashOptionsTest, TheHandlerRestartsTheProgramAsReporterWithoutAProduct) {
  const auto settings =
      Installer::MakeCrashSettings(L"C:\\ProgramData\\Pellworth\\Quorra", L"C:\\dl\\setup.exe", L"", Installer::kMiniDump);
  EXPECT_EQ(settings.crash_dir, L"C:\\ProgramData\\Pellworth\\Quorra\\crash_info");
  EXPECT_EQ(settings.reporter_path, L"C:\\dl\\setup.exe");
  EXPECT_EQ(settings.reporter_args, L"--crash-handler");
  EXPECT_EQ(settings.product, L"");
  EXPECT_EQ(settings.email, L"");
}

// Only the two exact lower-case names select a crash test. Anything else, including "none" and a
// different letter case, gives kNoCrashTest.
TEST(CrashOptionsTest, CrashTestTypeNamesCompareExactly) {
  const struct {
    std::optional<std::string> option;
    int testType;
  } cases[] = {
      {std::nullopt, Installer::kNoCrashTest},
      {"access-violation", Installer::kAccessViolation},
      {"unhandled-exception", Installer::kUnhandledException},
      {"Access-Violation", Installer::kNoCrashTest},
      {"none", Installer::kNoCrashTest},
  };
  for (const auto& c : cases) {
    CrashOptions options;
    options.testType = c.option;
    EXPECT_EQ(Installer::GetCrashTestType(options), c.testType) << c.option.value_or("-");
  }
}

}  // namespace
