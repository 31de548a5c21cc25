// The scenario steps against the real registry, processes, shortcut files and
// Task Scheduler of the prefix, with the test application installed for real.

#include "installer-kernel/scenario-steps.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <oleauto.h>
#include <shlobj.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application_fixture.h"
#include "installer-kernel/service-controller.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "task-scheduler/task_scheduler.h"
#include "testing/scheduled_tasks.h"
#include "testing/shell_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using InstallerKernel::ScenarioSteps;
using Logging::Testing::LogCapture;
using StringHelper::ToUtf8;

namespace {

// Keeps the seams at their defaults outside the test, counting the sleeps.
class StepsTest : public ::testing::Test {
 protected:
  // Swaps the sleep seam for a recorder, so steps that wait return at once and a test can assert
  // the seconds they asked for, such as the single 1 in the proxy test. The saved copies were
  // taken when the fields were built, before this swap.
  void SetUp() override {
    InstallerKernel::ScenarioApi::sleep = [this](int seconds) { sleeps_.push_back(seconds); };
  }
  // Puts both seams back and deletes the approval key and both Run values, so registry writes from
  // one test are never seen by the next.
  void TearDown() override {
    InstallerKernel::ScenarioApi::sleep = saved_sleep_;
    InstallerKernel::ScenarioApi::terminateProcess = saved_terminate_;
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kStartupApprovedKeyPath, KEY_WOW64_64KEY, 0);
    if (auto run = RunKey()) {
      ::RegDeleteValueW(run, InstallerKernel::kAutoRunValueName);
      ::RegDeleteValueW(run, InstallerKernel::kOldAutoRunValueName);
      ::RegCloseKey(run);
    }
  }

  // Opens the Run key in the 64-bit view, creating it if absent. Callers check the handle for null
  // before using it and close it themselves.
  static HKEY RunKey() {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kRunKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      nullptr, &key, nullptr);
    return key;
  }

  // Type, bytes of a value; type 0 when it cannot be read.
  static std::pair<DWORD, std::vector<BYTE>> ReadValue(const wchar_t* key_path, const wchar_t* name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      return {0, {}};
    }
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> data;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      ::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    } else {
      type = 0;
    }
    ::RegCloseKey(key);
    return {type, data};
  }

  // Only opens the key, read-only in the 64-bit view, and closes it again. Nothing is created.
  static bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

  // Seconds passed to the sleep seam, in call order.
  std::vector<int> sleeps_;
  // Set in the member initializer, which runs before SetUp replaces the seam, so this holds the
  // real function that TearDown restores.
  decltype(InstallerKernel::ScenarioApi::sleep) saved_sleep_ = InstallerKernel::ScenarioApi::sleep;
  decltype(InstallerKernel::ScenarioApi::terminateProcess) saved_terminate_ =
      InstallerKernel::ScenarioApi::terminateProcess;
  // Holds the copies that NamedProcess starts under the names the steps search for. It is a fresh
  // folder for each test.
  Testing::TempDir temp_{L"quorra-steps-"};
};

// A known code gives text ending in CRLF, as the system formats it. A code with no system message
// gives an empty string, not an error.
TEST(FormatSystemMessage, TextAsFormattedOrEmpty) {
  const std::wstring text = InstallerKernel::FormatSystemMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
  EXPECT_EQ(InstallerKernel::FormatSystemMessage(0x2000ABCD), L"");
}

TEST(ApplicationPaths, SameFoldersWithAndWithoutTrailingSeparator) {
  // Both spellings must give the same four paths. The install dir is the parent of the application
  // folder, and the shortcut sits in the install dir.
  for (const std::wstring location : {L"D:\\A\\B\\C\\", L"D:\\A\\B\\C"}) {
    const auto paths = InstallerKernel::GetApplicationPaths(location);
    EXPECT_EQ(paths.executable.wstring(), L"D:\\A\\B\\C\\Quorra.exe") << location;
    EXPECT_EQ(paths.application.wstring(), L"D:\\A\\B\\C") << location;
    EXPECT_EQ(paths.installDir.wstring(), L"D:\\A\\B") << location;
    EXPECT_EQ(paths.shortcut.wstring(), L"D:\\A\\B\\Quorra.lnk") << location;
  }
}

TEST_F(StepsTest, KillDesktopTerminatesApplicationThenNotifiers) {
  {
    LogCapture log;
    // With nothing running, the step only logs and returns.
    ScenarioSteps::KillDesktop();
    EXPECT_TRUE(log.Contains("no desktop application launched")) << log.Text();
  }
  Testing::NamedProcess notifier(temp_.path(), L"notifier.exe");
  Testing::NamedProcess first(temp_.path(), L"Quorra.exe");
  Testing::NamedProcess second(temp_.path(), L"Quorra.exe");
  // This name must be left alone: only exact "Quorra.exe" and notifier matches are terminated.
  Testing::NamedProcess bystander(temp_.path(), L"Quorra Elevated.exe");
  // Wine cannot make a listed process refuse termination: the first one does here.
  std::vector<int> asked;
  // The seam records each pid asked for. It refuses the first without killing it and hands the
  // rest to the real function.
  InstallerKernel::ScenarioApi::terminateProcess = [&](int pid) {
    asked.push_back(pid);
    return asked.size() == 1 ? false : saved_terminate_(pid);
  };
  LogCapture log;

  ScenarioSteps::KillDesktop();

  // Three calls mean the refused process did not stop the step from going on to the others.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2], notifier.pid()) << "notifiers come after every application process";
  const int refused = asked[0];
  const int killed = asked[1];
  // The two same-named processes may be found in either order, so both pairings are accepted.
  EXPECT_TRUE((refused == first.pid() && killed == second.pid()) || (refused == second.pid() && killed == first.pid()));
  EXPECT_TRUE(log.Contains("failed to terminate desktop application. pid=" + std::to_string(refused)));
  EXPECT_TRUE(log.Contains("desktop application terminated. pid=" + std::to_string(killed)));
  EXPECT_TRUE(log.Contains("desktop application terminated. pid=" + std::to_string(notifier.pid())));
  // Exit code 1 marks a process ended through the real seam.
  EXPECT_EQ(notifier.ExitCode(), 1);
  EXPECT_EQ((refused == first.pid() ? second : first).ExitCode(), 1);
  EXPECT_TRUE((refused == first.pid() ? first : second).Running());
  EXPECT_TRUE(bystander.Running());
}

TEST_F(StepsTest, ProxyShutdownWithoutApplicationStillEndsProxy) {
  // With no application there is no controller to ask, so only the process stage runs.
  ASSERT_TRUE(Testing::RemoveApplication());
  Testing::NamedProcess proxy(temp_.path(), L"Quorra Elevated.exe");
  {
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    // The step waits once, for one second, before it looks for the proxy.
    EXPECT_EQ(sleeps_, std::vector<int>{1});
    EXPECT_FALSE(log.Contains("service_controller_file_path")) << log.Text();
    EXPECT_TRUE(log.Contains("ondrel proxy process terminated. pid=" + std::to_string(proxy.pid()))) << log.Text();
    EXPECT_EQ(proxy.ExitCode(), 1);
  }
  {
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    EXPECT_TRUE(log.Contains("no ondrel proxy process launched")) << log.Text();
  }
  Testing::NamedProcess stubborn(temp_.path(), L"Quorra Elevated.exe");
  {
    // A refusal is logged as an error that includes the pid.
    InstallerKernel::ScenarioApi::terminateProcess = [](int) -> bool { return false; };
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    EXPECT_TRUE(log.Contains("[error]")) << log.Text();
    EXPECT_TRUE(log.Contains("failed to terminate ondrel proxy process. pid=" + std::to_string(stubborn.pid())));
  }
  {
    // An exception from the seam is caught inside the step, and its message is logged after
    // "error=".
    InstallerKernel::ScenarioApi::terminateProcess = [](int) -> bool { throw std::runtime_error("no access"); };
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    EXPECT_TRUE(log.Contains("failed to rerminate ondrel proxy process. error=no access")) << log.Text();
  }
}

TEST_F(StepsTest, WithoutApplicationAutorunAndShortcutDoNothing) {
  // Both steps bail out after logging. The Run value check below proves nothing was written.
  ASSERT_TRUE(Testing::RemoveApplication());
  LogCapture log;
  ScenarioSteps::SetAutoRunDesktop();
  ScenarioSteps::CreateInstallDirAppShortcut();
  EXPECT_TRUE(log.Contains("no desktop exe path")) << log.Text();
  EXPECT_TRUE(log.Contains("[error]")) << log.Text();
  EXPECT_TRUE(log.Contains("app not installed"));
  EXPECT_EQ(ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName).first, 0u);
}

TEST_F(StepsTest, InstalledApplication) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  const fs::path location = app.location();
  const fs::path install_dir = app.folder().parent_path();
  // The location ends with a separator, so its filename is empty. That is why the install dir
  // comes from folder() and not from location.
  ASSERT_EQ(location.filename(), L"") << "Windows Installer folders end with a separator";

  // Proxy shutdown asks the application's program first.
  {
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    // The controller records the arguments it was started with, showing that the RPC stage ran
    // with this flag.
    EXPECT_EQ(app.ControllerLog(), "--shutdown-ondrel-sdk-proxy\n");
    EXPECT_TRUE(log.Contains("service_controller_file_path=" + ToUtf8(location / L"service-controller.exe")));
    EXPECT_TRUE(log.Contains("no ondrel proxy process launched"));
  }
  // Its program missing: logged, and the second stage still runs.
  fs::rename(location / L"service-controller.exe", location / L"service-controller.bak");
  {
    LogCapture log;
    ScenarioSteps::ShutdownOndrelProxyProcess();
    EXPECT_TRUE(log.Contains("failed to stop via rpc. error=")) << log.Text();
    EXPECT_TRUE(log.Contains("no ondrel proxy process launched"));
  }
  fs::rename(location / L"service-controller.bak", location / L"service-controller.exe");

  // Autorun on a fresh machine: both removals fail, the value is written, and
  // the approval key that Explorer did not make is not made either.
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kStartupApprovedKeyPath, KEY_WOW64_64KEY, 0);
  {
    LogCapture log;
    ScenarioSteps::RemoveAutoRunDesktop();
    ScenarioSteps::RemoveOldAutoRunDesktop();
    ScenarioSteps::SetAutoRunDesktop();
    // Neither value exists yet, so both removals log a failure.
    EXPECT_EQ(log.Count("failed to remove auto run desktop. error="), 2) << log.Text();
    // Opening the missing approval key fails with 2 (ERROR_FILE_NOT_FOUND), and the step does not
    // create the key.
    EXPECT_TRUE(log.Contains("failed to open registry key. error_code=2. error_message=")) << log.Text();
  }
  const std::wstring expected_text = L"\"" + (location / L"Quorra.exe").wstring() + L"\" --initial-window-state=minimized";
  // The test root has a space in it, which is why the quotes around the executable in the value
  // matter.
  ASSERT_NE(expected_text.find(L"Quorra Test Root"), std::wstring::npos);
  auto [type, bytes] = ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // REG_SZ size counts the terminating null. A 10-character text is stored as 22 bytes.
  EXPECT_EQ(bytes.size(), (expected_text.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data())), expected_text);
  EXPECT_FALSE(KeyExists(InstallerKernel::kStartupApprovedKeyPath));

  // With the approval key present the entry is approved: 02 and eleven zeros.
  HKEY approved = nullptr;
  // Creates the approval key, so the next SetAutoRunDesktop also writes the approval entry.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, InstallerKernel::kStartupApprovedKeyPath, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &approved, nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(approved);
  {
    LogCapture log;
    ScenarioSteps::SetAutoRunDesktop();
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
  }
  auto [approval_type, approval] = ReadValue(InstallerKernel::kStartupApprovedKeyPath, InstallerKernel::kAutoRunValueName);
  EXPECT_EQ(approval_type, static_cast<DWORD>(REG_BINARY));
  // Twelve bytes, first byte 2, the rest zero.
  EXPECT_EQ(approval, (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Removal: the current and the older value go, nothing else is logged.
  if (HKEY run = RunKey()) {
    ::RegSetValueExW(run, InstallerKernel::kOldAutoRunValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
    ::RegCloseKey(run);
  }
  {
    LogCapture log;
    ScenarioSteps::RemoveAutoRunDesktop();
    ScenarioSteps::RemoveOldAutoRunDesktop();
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
  }
  EXPECT_EQ(ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName).first, 0u);
  EXPECT_EQ(ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kOldAutoRunValueName).first, 0u);

  // The shortcut in the install folder.
  const fs::path shortcut = install_dir / L"Quorra.lnk";
  {
    LogCapture log;
    // Update only rewrites an existing shortcut. It never creates one.
    ScenarioSteps::UpdateInstallDirAppShortcut();
    EXPECT_TRUE(log.Contains("install dir app shortcut doesn't exist")) << log.Text();
    EXPECT_FALSE(fs::exists(shortcut));
  }
  // A file that is not a valid link sits where the shortcut goes. Create must replace it.
  Testing::WriteFile(shortcut, "not a shortcut");
  ScenarioSteps::CreateInstallDirAppShortcut();
  const auto link = Testing::ReadLink(shortcut);
  EXPECT_EQ(link.target, (location / L"Quorra.exe").wstring());
  // The working dir is the folder without a trailing separator, while the target is built from the
  // location.
  EXPECT_EQ(link.working_dir, app.folder().wstring());
  EXPECT_EQ(link.arguments, L"");
  ScenarioSteps::UpdateInstallDirAppShortcut();
  EXPECT_EQ(Testing::ReadLink(shortcut).target, (location / L"Quorra.exe").wstring());
  ScenarioSteps::DeleteInstallDirAppShortcut();
  EXPECT_FALSE(fs::exists(shortcut));
}

// Where Windows Installer keeps a per-machine product's "InstallLocation".
std::wstring InstallPropertiesKey(const std::wstring& product_code) {
  // Strips the braces and dashes, leaving 32 hex digits. The slicing below needs at least 24.
  std::wstring hex;
  for (wchar_t c : product_code) {
    if (c != L'{' && c != L'}' && c != L'-') {
      hex += c;
    }
  }
  // Worked example: for {12345678-9ABC-DEF0-1234-56789ABCDEF0}, the first eight digits are
  // reversed to "87654321", then "9ABC" becomes "CBA9" and "DEF0" becomes "0FED".
  std::wstring packed(hex.rbegin() + 24, hex.rend());
  packed.append(hex.rbegin() + 20, hex.rbegin() + 24);
  packed.append(hex.rbegin() + 16, hex.rbegin() + 20);
  // The last 16 digits swap within each pair. "123456789ABCDEF0" becomes "21436587A9CBED0F", which
  // completes the packed code.
  for (size_t i = 16; i + 1 < hex.size(); i += 2) {
    packed += hex[i + 1];
    packed += hex[i];
  }
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\" + packed +
         L"\\InstallProperties";
}

// The size counts the terminator, so an empty location still writes 2 bytes, a REG_SZ holding only
// the null.
bool WriteInstallLocation(const std::wstring& key_path, const std::wstring& location) {
  return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key_path.c_str(), L"InstallLocation", REG_SZ, location.c_str(),
                           static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// An "InstallLocation" that is not a full path would have the steps start,
// register, link and delete relative to the current folder (or look programs
// up through the search path). The current folder holds what they would find
// there: the service controller program, and a file where the shortcut would
// be. A full location is used as ever.
TEST_F(StepsTest, AnInstallLocationThatIsNotAFullPathIsRefusedByEveryStep) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  const auto product = Testing::FindApplication();
  ASSERT_NE(product, nullptr);
  const std::wstring key = InstallPropertiesKey(product->GetProductCode());
  // Its destructor writes the real location back even when an ASSERT leaves the test early, so
  // later tests see the installed product again.
  struct Restore {
    std::wstring key, location;
    ~Restore() { WriteInstallLocation(key, location); }
  } restore{key, app.location()};

  const fs::path cwd = temp_.path();
  // The temp folder has a drive letter. That gives substr(0, 2) the form "X:" and substr(2) a
  // rooted path without a drive, which the cases below are built from.
  ASSERT_EQ(cwd.native().substr(1, 2), L":\\");
  // Makes the temp folder the process's current folder for the rest of the test.
  const Testing::CurrentFolder current(cwd);
  ASSERT_TRUE(current.ok());

  const struct {
    std::wstring location;
    fs::path folder;  // where it would lead from the current folder
  } cases[] = {
      {L"", cwd},
      {L"Apps\\Quorra\\", cwd / L"Apps\\Quorra"},
      {cwd.native().substr(0, 2) + L"Apps\\Quorra\\", cwd / L"Apps\\Quorra"},          // the drive's current folder
      {cwd.native().substr(2) + L"\\Apps\\Quorra\\", cwd / L"Apps\\Quorra"},           // the current drive
  };
  // The four cases are: empty, relative, relative to the drive's current folder, and rooted
  // without a drive. Each resolves into the current folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.location));
    ASSERT_TRUE(WriteInstallLocation(key, c.location));
    ASSERT_EQ(product->GetProductInfo(L"InstallLocation"), c.location);
    // For the empty location the folder is the current folder itself, so the shortcut goes there
    // rather than in its parent.
    const fs::path shortcut = c.location.empty() ? cwd / L"Quorra.lnk" : c.folder.parent_path() / L"Quorra.lnk";
    fs::create_directories(c.folder);
    // Plants a working controller where a relative lookup would land. If it ever runs, it leaves a
    // log beside itself.
    fs::copy_file(Testing::ProgramFolder() / L"kernel_test_service_controller.exe",
                  c.folder / L"service-controller.exe", fs::copy_options::overwrite_existing);
    Testing::WriteFile(shortcut, "someone's file");
    LogCapture log;

    ScenarioSteps::ShutdownOndrelProxyProcess();
    // Calling StopViaRpc directly must refuse too, not only the step that wraps it.
    EXPECT_FALSE(InstallerKernel::ServiceController::StopViaRpc());
    ScenarioSteps::SetAutoRunDesktop();
    ScenarioSteps::CreateInstallDirAppShortcut();
    ScenarioSteps::UpdateInstallDirAppShortcut();
    ScenarioSteps::DeleteInstallDirAppShortcut();

    // That log appears only if the planted controller was started.
    EXPECT_FALSE(fs::exists(c.folder / L"service-controller.log")) << "the program in the current folder ran";
    EXPECT_EQ(ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName).first, 0u);
    EXPECT_EQ(Testing::ReadFile(shortcut), "someone's file");
    EXPECT_EQ(ScenarioSteps::GetDesktopExePath(), fs::path());
    // At least six refusal lines across the calls above, each quoting the rejected location.
    EXPECT_GE(log.Count("the application's install location is not a full path; skipped. install_location=\"" +
                        ToUtf8(c.location) + "\""),
              6)
        << log.Text();
  }

  // Once the full location is restored, the same steps run the real controller and write the Run
  // value again.
  ASSERT_TRUE(WriteInstallLocation(key, app.location()));
  const fs::path location = app.location();
  LogCapture log;
  ScenarioSteps::ShutdownOndrelProxyProcess();
  ScenarioSteps::SetAutoRunDesktop();
  EXPECT_EQ(app.ControllerLog(), "--shutdown-ondrel-sdk-proxy\n");
  EXPECT_EQ(ScenarioSteps::GetDesktopExePath(), location / L"Quorra.exe");
  EXPECT_EQ(ReadValue(InstallerKernel::kRunKeyPath, InstallerKernel::kAutoRunValueName).first,
            static_cast<DWORD>(REG_SZ));
  EXPECT_FALSE(log.Contains("not a full path")) << log.Text();
}

TEST_F(StepsTest, ScheduledTaskIsDeletedAndAMissingOneLogged) {
  // Registers "Quorra Elevated" as the application would.
  Testing::RegisterTask(InstallerKernel::kOndrelTaskName);
  {
    LogCapture log;
    // The deletion runs on its own thread, and the thread is joined before the log is inspected,
    // so every line it logged is captured.
    std::thread([] { ScenarioSteps::DeleteOndrelScheduledTask(); }).join();
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
  }
  LogCapture log;
  // The task is already gone, so the second deletion logs a failure instead of succeeding
  // silently.
  std::thread([] { ScenarioSteps::DeleteOndrelScheduledTask(); }).join();
  EXPECT_TRUE(log.Contains("failed to delete task. error=")) << log.Text();
}

}  // namespace
