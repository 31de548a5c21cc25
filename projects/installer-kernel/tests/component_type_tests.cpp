/*
 * Checks how component types map to ids and upgrade codes, and what is logged and thrown for
 * values outside the named ones. The captured log text is searched by level and message.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "installer-kernel/component_type.h"
#include "logging/log_capture.h"
#include "test_support/log_lines.h"

using InstallerKernel::ComponentType;
using Logging::Testing::LogCapture;
using TestSupport::HasLogLine;

namespace {

// Gives the message of the std::runtime_error the lookup throws, or "no exception" when it
// returns, so a missing throw shows up as a mismatch. Any other exception escapes and fails the
// test.
std::string UpgradeCodeError(ComponentType type) {
  try {
    InstallerKernel::GetComponentUpgradeCode(type);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST(ComponentTypeTest, IdsAndNames) {
  LogCapture log;
  EXPECT_EQ(InstallerKernel::GetComponentId(ComponentType::Installer), "installer");
  EXPECT_EQ(InstallerKernel::GetComponentId(ComponentType::Application), "application");
  EXPECT_FALSE(log.Contains("unknown"));
  EXPECT_TRUE(HasLogLine(log.Text(), "debug", "get component id. component_type=Application"));

  // An unnamed or out-of-range type gives an empty id and an error record. For 7 the log shows
  // nothing after "=", since no name is known for that value.
  EXPECT_EQ(InstallerKernel::GetComponentId(ComponentType::TotalCount), "");
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "unknown component_type=TotalCount")) << log.Text();
  EXPECT_EQ(InstallerKernel::GetComponentId(static_cast<ComponentType>(7)), "");
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "unknown component_type=")) << log.Text();
}

TEST(ComponentTypeTest, OnlyTheApplicationHasAnUpgradeCode) {
  const std::wstring code = InstallerKernel::GetComponentUpgradeCode(ComponentType::Application);
  EXPECT_EQ(code, L"{6E6D9F62-E9BE-4B33-AD6C-CFDD9094887D}");
  // 38 characters: a 36-character GUID inside braces.
  EXPECT_EQ(code.size(), 38u);

  LogCapture log;
  EXPECT_EQ(UpgradeCodeError(ComponentType::Installer), "installer can't have upgrade code");
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "installer can't have upgrade code"));
  // The exception carries the number (TotalCount is 2), while the log record carries the name.
  EXPECT_EQ(UpgradeCodeError(ComponentType::TotalCount), "unknown component_type=2");
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "unknown component_type=TotalCount"));
  EXPECT_EQ(UpgradeCodeError(static_cast<ComponentType>(7)), "unknown component_type=7");
  // Exactly one record ends right after "=", the one for 7; both line endings are accepted.
  EXPECT_EQ(log.Count("unknown component_type=\n") + log.Count("unknown component_type=\r\n"), 1);
}
