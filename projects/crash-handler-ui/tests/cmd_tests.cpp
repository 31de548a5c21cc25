// The crash reporter's command line as the crash handler writes it, with the
// installer's own options beside it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crash-handler-ui/cmd.h"
#include "logging/log_capture.h"

namespace {

TEST(CrashReporterCmdTest, ReadsProductAndCrashIdAmongOtherOptions) {
  const struct {
    std::wstring commandLine;
    std::optional<std::string> product;
    std::optional<std::string> crashUuid;
  } cases[] = {
      {LR"("C:\a b\setup.exe" --crash-uuid=0f8fad5b-d9cb-469f-a165-70867728950e --product="Quorra Installer" --crash-handler)",
       "Quorra Installer", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {L"setup.exe --crash-handler --silent --install-dir C:\\x", std::nullopt, std::nullopt},
      {L"setup.exe --product \"Qu\u00f6rra \u30af\"", "Qu\xc3\xb6rra \xe3\x82\xaf", std::nullopt},
      {L"setup.exe --crash-uuid \"\"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const CrashHandlerUI::Cmd cmd(c.commandLine);
    EXPECT_EQ(cmd.GetProduct(), c.product);
    EXPECT_EQ(cmd.GetCrashUuid(), c.crashUuid);
  }
}

TEST(CrashReporterCmdTest, AnUnreadableCommandLineGivesNeitherOption) {
  Logging::Testing::LogCapture log;
  // A value option without its value fails the whole parse.
  const CrashHandlerUI::Cmd cmd(L"setup.exe --crash-uuid=1234 --product");
  EXPECT_EQ(cmd.GetProduct(), std::nullopt);
  EXPECT_EQ(cmd.GetCrashUuid(), std::nullopt);
  EXPECT_TRUE(log.Contains("failed to parse command line. error="));
}

}  // namespace
