// Removal of the two older products from the prefix: each test installs a
// stand-in of the product as it was left on users' machines (registry keys
// with values of each type, folders, shortcuts, scheduled tasks and running
// processes under the product's names) and checks what is left.

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "application_fixture.h"
#include "filesystem_helper/filesystem_helper.h"
#include "installer-kernel/fs-helper.h"
#include "installer-kernel/older_product_removal.h"
#include "installer-kernel/remove_lumo.h"
#include "installer-kernel/remove_older_product_scenarios.h"
#include "installer-kernel/remove_vesk.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log_capture.h"
#include "string_helper/string_helper.h"
#include "testing/host_link.h"
#include "testing/scheduled_tasks.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;
using FilesystemHelper::GetSpecialFolderPath;
using Logging::Testing::LogCapture;
using StringHelper::ToUtf8;

namespace {

// A registry key to create, check or delete: the root hive, the subkey path and an optional WOW64
// view flag that is OR'd into the access mask. A view of 0 uses this process's default view, so
// the same path listed once with KEY_WOW64_64KEY and once with KEY_WOW64_32KEY covers both
// registry views.
struct Key {
  HKEY root;
  std::wstring path;
  REGSAM view = 0;
};

// Creates the key, or opens it if it already exists, with full access in the key's view. A failure
// is recorded through EXPECT_EQ, which lets the test go on, and the returned handle then stays
// null.
HKEY CreateKey(const Key& key) {
  HKEY handle = nullptr;
  EXPECT_EQ(::RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | key.view, nullptr,
                              &handle, nullptr),
            ERROR_SUCCESS);
  return handle;
}

// A key holding a value of each type the older products wrote.
void CreateKeyWithValues(const Key& key) {
  // Writes one value of each of four types, so the removal must delete keys that are not empty.
  // Each size comes from sizeof on the array and so includes the terminators.
  HKEY handle = CreateKey(key);
  const wchar_t text[] = L"value";
  const DWORD number = 1;
  const BYTE bytes[] = {1, 2};
  // The literal holds a, NUL, b, NUL plus the implicit final NUL. That is 5 wide characters (10
  // bytes), which gives the double terminator that REG_MULTI_SZ needs.
  const wchar_t list[] = L"a\0b\0";
  ::RegSetValueExW(handle, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  ::RegSetValueExW(handle, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  ::RegSetValueExW(handle, L"Bytes", 0, REG_BINARY, bytes, sizeof(bytes));
  ::RegSetValueExW(handle, L"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list), sizeof(list));
  ::RegCloseKey(handle);
}

// Opens the key read-only in its view. Any failure to open, not only a missing key, counts as
// absent.
bool KeyExists(const Key& key) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ | key.view, &handle) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(handle);
  return true;
}

// Builds a non-empty tree with files at two depths, so only a recursive removal makes the folder
// disappear. create_directories also creates any missing parents.
void MakeFolderWithContent(const fs::path& dir) {
  fs::create_directories(dir / L"sub");
  Testing::WriteFile(dir / L"file.dat", "data");
  Testing::WriteFile(dir / L"sub" / L"inner.dat", "data");
}

// Creates the parent folder first, because folders such as the Start menu subfolder may not exist
// yet. The tests only check whether the path exists, so the plain-text content does not matter.
void MakeFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  Testing::WriteFile(path, "shortcut");
}

// The older product's folder as its installer left it: its program inside.
void MakeVeskFolder(const fs::path& dir) {
  MakeFolderWithContent(dir);
  Testing::WriteFile(dir / L"Halvern.exe", "MZ");
}

// The fixed parts every test of one product starts and ends without.
struct Product {
  // Keys are created in list order, so a parent listed before its subkey already exists when the
  // subkey is written.
  std::vector<Key> keys;
  std::vector<fs::path> folders;  // removed completely
  std::vector<fs::path> files;    // shortcuts
  // Names of scheduled tasks, registered by Install and deleted by Clean.
  std::vector<std::wstring> tasks;
  // Executable names. Install does not start them; each test starts its own with
  // Testing::NamedProcess.
  std::vector<std::wstring> processes;

  // Creates the product's keys, folders, shortcut files and scheduled tasks. Processes are left to
  // the individual tests.
  void Install() const {
    for (const auto& key : keys) {
      CreateKeyWithValues(key);
    }
    for (const auto& folder : folders) {
      MakeFolderWithContent(folder);
    }
    for (const auto& file : files) {
      MakeFile(file);
    }
    for (const auto& task : tasks) {
      Testing::RegisterTask(task);
    }
  }
  // Undoes Install and ignores every error: filesystem errors go into ec, and task-deletion
  // exceptions are caught. Running it on a machine where nothing is present therefore neither
  // fails nor throws.
  void Clean() const {
    std::error_code ec;
    for (const auto& key : keys) {
      ::RegDeleteTreeW(key.root, key.path.c_str());
      // RegDeleteTreeW runs in this process's default view. A key given an explicit view is
      // therefore also deleted through RegDeleteKeyExW in that view, and that call removes only a
      // key with no subkeys, which is how CreateKeyWithValues leaves it.
      if (key.view != 0) {
        ::RegDeleteKeyExW(key.root, key.path.c_str(), key.view, 0);
      }
    }
    for (const auto& folder : folders) {
      fs::remove_all(folder, ec);
    }
    for (const auto& file : files) {
      fs::remove(file, ec);
    }
    // The task deletions run on their own thread, and each failure, such as a missing task, is
    // swallowed. The join keeps the captured this valid and makes sure Clean returns only after
    // every deletion attempt.
    std::thread([this] {
      for (const auto& task : tasks) {
        try {
          TaskScheduler::DeleteTask(task);
        } catch (const std::exception&) {
        }
      }
    }).join();
  }
};

// Uninstall entry path. The Lumo list uses it in both registry views, and the test helpers read
// and write the location through it.
const wchar_t kLumoUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessaly Quorra_is1";
const wchar_t kVeskUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern_is1";

// Tests rely on the list positions. folders[0] is the 32-bit Program Files folder, folders[1] the
// ProgramData folder, and folders[4] the common Start menu folder. files[0] is the common desktop
// shortcut and files[1] the user's one; processes[0] is the application and processes[1] the
// scheduler.
Product Lumo() {
  const fs::path pro = L"Tessaly Quorra Pro";
  return {
      {{HKEY_CURRENT_USER, L"Software\\Classes\\tslyquorra"},
       {HKEY_CURRENT_USER, L"Software\\Tessaly Quorra"},
       {HKEY_CURRENT_USER, L"Software\\Tessaly Quorra\\Pro"},
       {HKEY_LOCAL_MACHINE, L"Software\\Classes\\TessalyQuorra.Kvo_encrypted"},
       {HKEY_LOCAL_MACHINE, kLumoUninstall, KEY_WOW64_64KEY},
       {HKEY_LOCAL_MACHINE, kLumoUninstall, KEY_WOW64_32KEY},
       {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Applications\\TessalyQuorra.exe"}},
      {GetSpecialFolderPath(CSIDL_PROGRAM_FILESX86) / L"Tessaly Quorra",
       GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Tessaly Quorra", GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / pro,
       GetSpecialFolderPath(CSIDL_APPDATA) / pro, GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS) / L"Tessaly Quorra"},
      {GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY) / L"Tessaly Quorra.lnk",
       GetSpecialFolderPath(CSIDL_DESKTOP) / L"Tessaly Quorra.lnk"},
      {L"Tessaly Quorra notifications", L"Tessaly Quorra automatic scan and new device notifications"},
      {L"TessalyQuorra.exe", L"KvoSchedule.exe"},
  };
}

// Kept out of vesk_.folders because only the named shortcuts inside this folder are removed, never
// the whole folder.
fs::path VeskStartMenu() { return GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS) / L"Halvern"; }
// The folder used when no usable install location is recorded. Clean removes it separately because
// it is not in vesk_.folders.
fs::path VeskFallback() { return GetSpecialFolderPath(CSIDL_PROGRAM_FILESX86) / L"Halvern"; }

// files[0] is the Start menu uninstall shortcut, which the interrupted scenario test expects to
// remain. keys[1] is the per-user software key and folders[0] the ProgramData folder.
Product Vesk() {
  return {
      {{HKEY_CURRENT_USER, L"Software\\Classes\\tslyhalvern"},
       {HKEY_CURRENT_USER, L"Software\\Halvern"},
       {HKEY_LOCAL_MACHINE, L"Software\\Classes\\.vsk_encrypted"},
       {HKEY_LOCAL_MACHINE, kVeskUninstall, KEY_WOW64_32KEY},
       {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Applications\\Halvern.exe"},
       {HKEY_LOCAL_MACHINE, L"Software\\Classes\\Halvern.vsk_encrypted"},
       {HKEY_LOCAL_MACHINE, kVeskUninstall, KEY_WOW64_64KEY}},
      {GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Halvern", GetSpecialFolderPath(CSIDL_APPDATA) / L"Halvern"},
      {VeskStartMenu() / L"Uninstall Halvern.lnk", VeskStartMenu() / L"Halvern on the Web.lnk",
       GetSpecialFolderPath(CSIDL_DESKTOP) / L"Halvern.lnk"},
      {L"Halvern automatic scan and notifications"},
      {L"Halvern.exe", L"HVNNotifications.exe"},
  };
}

// The first position of each text in the log; npos when missing.
std::vector<size_t> Positions(const std::string& log, const std::vector<std::string>& texts) {
  // npos is the largest size_t, so a missing text sorts last. Callers therefore add back() != npos
  // to is_sorted: {5, npos, 40} fails the sort, and {5, 40, npos} fails the last check, so passing
  // both means every text was found in order.
  std::vector<size_t> positions;
  for (const auto& text : texts) {
    positions.push_back(log.find(text));
  }
  return positions;
}

// Runs each test against the real registry, folders and Task Scheduler. Clean runs both before and
// after every test, so leftovers from an aborted run cannot change the result.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each wait the removal asks for is recorded in seconds instead of slept, so tests finish
    // quickly and can assert the exact waits, for example {3} after a kill.
    InstallerKernel::ScenarioApi::sleep = [this](int seconds) { sleeps_.push_back(seconds); };
    Clean();
  }
  void TearDown() override {
    // The saved values were captured by the member initializers at construction, before SetUp
    // replaced sleep. terminateProcess is restored here even when a test never replaced it.
    InstallerKernel::ScenarioApi::sleep = saved_sleep_;
    InstallerKernel::ScenarioApi::terminateProcess = saved_terminate_;
    Clean();
  }
  // Also removes paths that are not in either Product: the fallback folder, the whole Start menu
  // folder including extra shortcuts such as Readme.lnk, and the common desktop shortcut that the
  // Vesk test creates.
  void Clean() {
    lumo_.Clean();
    vesk_.Clean();
    std::error_code ec;
    fs::remove_all(VeskFallback(), ec);
    fs::remove_all(VeskStartMenu(), ec);
    fs::remove(GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY) / L"Halvern.lnk", ec);
  }

  // Sets the install location the uninstall entry records (32-bit view).
  static void SetVeskLocation(const std::wstring& location) {
    // Creates the 32-bit uninstall entry if it is absent, so setting a location alone is enough to
    // make an entry exist. The size includes the terminating NUL: L"C:\\" has 3 characters, giving
    // (3 + 1) * 2 = 8 bytes.
    HKEY key = CreateKey({HKEY_LOCAL_MACHINE, kVeskUninstall, KEY_WOW64_32KEY});
    ::RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                     static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }

  // Built when the fixture is constructed, from the real special folders.
  const Product lumo_ = Lumo();
  const Product vesk_ = Vesk();
  std::vector<int> sleeps_;
  // Captured at construction, before SetUp installs the recorder, so TearDown restores the hook
  // that was in place before the test.
  decltype(InstallerKernel::ScenarioApi::sleep) saved_sleep_ = InstallerKernel::ScenarioApi::sleep;
  decltype(InstallerKernel::ScenarioApi::terminateProcess) saved_terminate_ =
      InstallerKernel::ScenarioApi::terminateProcess;
  // Holds the test executables and the custom install locations, so these stay out of the real
  // program folders.
  Testing::TempDir temp_{L"quorra-older-"};
};

TEST_F(RemovalTest, LumoIsRemovedInOrder) {
  // Everything is present, and both processes run under the product's executable names when
  // UninstallLumo is called with no current installation folders to keep.
  lumo_.Install();
  ASSERT_TRUE(Testing::TaskExists(lumo_.tasks[1])) << "the prefix's Task Scheduler keeps tasks";
  Testing::NamedProcess app(temp_.path(), lumo_.processes[0]);
  Testing::NamedProcess scheduler(temp_.path(), lumo_.processes[1]);
  LogCapture log;

  InstallerKernel::LumoRemoval::UninstallLumo({});

  // Each bracketed step name must appear in the log, in this order.
  const auto order = Positions(log.Text(), {"[KillLumoProcesses]", "[DeleteLumoDesktopShortcut]",
                                            "[DeleteLumoScheduledTasks]", "[DeleteLumoRegistryKeys]",
                                            "[DeleteLumoDirectories]", "[DeleteLumoStartMenuDir]"});
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << log.Text();
  // Both processes are expected to end with exit code 1 after being terminated, followed by a
  // single 3-second wait.
  EXPECT_EQ(app.ExitCode(), 1);
  EXPECT_EQ(scheduler.ExitCode(), 1);
  EXPECT_EQ(sleeps_, std::vector<int>{3});
  // Every listed key is checked in its own view, so both uninstall entries must go.
  for (const auto& key : lumo_.keys) {
    EXPECT_FALSE(KeyExists(key)) << ToUtf8(key.path) << " view " << key.view;
  }
  // The second key held the third.
  EXPECT_TRUE(log.Contains("sub_key not found. sub_key=Software\\Tessaly Quorra\\Pro")) << log.Text();
  // All five folders are removed whole, including the Start menu folder.
  for (const auto& folder : lumo_.folders) {
    EXPECT_FALSE(fs::exists(folder)) << ToUtf8(folder);
  }
  for (const auto& task : lumo_.tasks) {
    EXPECT_FALSE(Testing::TaskExists(task)) << ToUtf8(task);
  }
  // One desktop shortcut goes: the common one first.
  EXPECT_FALSE(fs::exists(lumo_.files[0]));
  EXPECT_TRUE(fs::exists(lumo_.files[1]));
  EXPECT_FALSE(log.Contains("[error]")) << log.Text();
}

// With nothing installed, each of the seven keys is logged as not found, both desktop shortcut
// candidates are logged as missing, and each of the two tasks logs a deletion error. No process
// was terminated, so there is no wait.
TEST_F(RemovalTest, LumoOnACleanMachineTriesEverythingAndWaitsForNothing) {
  LogCapture log;
  InstallerKernel::LumoRemoval::UninstallLumo({});
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(log.Count("sub_key not found. sub_key="), 7) << log.Text();
  EXPECT_EQ(log.Count("desktop shortcut doesn't exist"), 2);
  EXPECT_EQ(log.Count("failed to delete scheduled task. error="), 2);
  // Absent items must be reported as missing, never as failures of their step.
  for (const char* failure : {"failed to kill", "failed to delete desktop shortcut", "failed to delete registry key",
                              "failed to delete directories", "failed to delete start menu"}) {
    EXPECT_FALSE(log.Contains(failure)) << failure;
  }
}

TEST_F(RemovalTest, LumoDesktopShortcutOnlyOnTheUsersDesktop) {
  // Only the user's desktop shortcut exists. The common desktop candidate is looked at first and
  // logged as missing, then the user's shortcut is deleted.
  MakeFile(lumo_.files[1]);
  LogCapture log;
  InstallerKernel::LumoRemoval::DeleteLumoDesktopShortcut();
  EXPECT_FALSE(fs::exists(lumo_.files[1]));
  const auto order = Positions(log.Text(), {"desktop shortcut doesn't exist", "desktop shortcut deleted successfully."});
  // order[0] < order[1] also rules out a missing first text, because npos is never smaller than
  // any position.
  EXPECT_TRUE(order[0] < order[1] && order[1] != std::string::npos) << log.Text();
}

// A shortcut that cannot go is logged with the system's text of the reason,
// and the next candidate is still looked at.
TEST_F(RemovalTest, LumoDesktopShortcutThatStaysIsLoggedWithTheReason) {
  MakeFile(lumo_.files[1]);
  // Held open without sharing delete access.
  HANDLE held = ::CreateFileW(lumo_.files[1].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  LogCapture log;
  InstallerKernel::LumoRemoval::DeleteLumoDesktopShortcut();
  ::CloseHandle(held);
  EXPECT_TRUE(fs::exists(lumo_.files[1]));
  const std::string reason = ToUtf8(InstallerKernel::FormatSystemMessage(ERROR_SHARING_VIOLATION));
  // Asserted so that the expected log line is known to carry the system's text of the reason.
  ASSERT_FALSE(reason.empty());
  EXPECT_TRUE(log.Contains("failed to delete desktop shortcut. error=" + reason)) << log.Text();
}

TEST_F(RemovalTest, LumoWaitsOnlyWhenItTerminatedSomething) {
  Testing::NamedProcess app(temp_.path(), lumo_.processes[0]);
  // Every termination is reported as failed, so the process keeps running. No termination
  // succeeded, and the removal must not wait.
  InstallerKernel::ScenarioApi::terminateProcess = [](int) { return false; };
  LogCapture log;
  InstallerKernel::LumoRemoval::KillLumoProcesses();
  EXPECT_TRUE(log.Contains("failed to kill process. process_id=" + std::to_string(app.pid()))) << log.Text();
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(app.Running());
}

// Someone who installed the application inside the older product's folder
// keeps it; the other folders still go.
TEST_F(RemovalTest, FolderHoldingTheCurrentInstallationStays) {
  lumo_.Install();
  // A current installation two levels inside folders[0].
  const fs::path installed = lumo_.folders[0] / L"Pellworth" / L"Quorra";
  MakeFolderWithContent(installed);

  // The parent is passed with a trailing separator, which ContainsPath ignores. Only folders[0],
  // which holds the installation, is expected to survive; all the others go.
  InstallerKernel::LumoRemoval::UninstallLumo(InstallerKernel::OlderProduct::CurrentInstallationFolders(
      installed.parent_path().wstring() + L"\\"));

  EXPECT_TRUE(fs::exists(installed / L"file.dat"));
  for (size_t i = 1; i < lumo_.folders.size(); ++i) {
    EXPECT_FALSE(fs::exists(lumo_.folders[i])) << ToUtf8(lumo_.folders[i]);
  }

  // The same guard for the other product's recorded location.
  const fs::path location = temp_.path() / L"Halvern";
  MakeVeskFolder(location);
  MakeFolderWithContent(location / L"Quorra");
  // The recorded location holds the program file, so it is accepted as the product's folder, yet
  // the current installation inside it is given to RemoveVesk and must stay.
  SetVeskLocation(location.wstring());
  InstallerKernel::VeskRemoval::RemoveVesk({location / L"Quorra"});
  EXPECT_TRUE(fs::exists(location / L"Quorra" / L"file.dat"));
}

TEST(OlderProductPaths, ContainsPathIgnoresCaseAndTrailingSeparators) {
  using InstallerKernel::OlderProduct::ContainsPath;
  EXPECT_TRUE(ContainsPath(L"C:\\A\\B", L"c:\\a\\b\\"));
  EXPECT_TRUE(ContainsPath(L"C:\\A\\B\\", L"C:\\A\\B\\C\\D"));
  EXPECT_TRUE(ContainsPath(L"C:\\", L"C:\\A"));
  // C:\A\X\..\B normalizes to C:\A\B, which contains C:\A\B\C.
  EXPECT_TRUE(ContainsPath(L"C:\\A\\X\\..\\B", L"C:\\A\\B\\C"));
  // Component comparison: B is not a prefix match for BC.
  EXPECT_FALSE(ContainsPath(L"C:\\A\\B", L"C:\\A\\BC"));
  EXPECT_FALSE(ContainsPath(L"C:\\A\\B\\C", L"C:\\A\\B"));
  // An empty outer path contains nothing.
  EXPECT_FALSE(ContainsPath(L"", L"C:\\A"));
}

// The interrupted caller goes at once; the deletion thread is let go and
// still finishes its work.
TEST_F(RemovalTest, InterruptedTaskDeletionLeavesTheWorkerToFinish) {
  lumo_.Install();
  // The promise holds the caller back until interrupt() has been requested. Waiting on a
  // std::future is not a Boost interruption point, so the request is first seen inside
  // DeleteLumoScheduledTasks.
  std::promise<void> interrupted;
  bool caught = false;
  boost::thread caller([&] {
    interrupted.get_future().wait();
    try {
      InstallerKernel::LumoRemoval::DeleteLumoScheduledTasks();
    } catch (const boost::thread_interrupted&) {
      // Written on the caller thread and read only after join, which orders the write before the
      // read.
      caught = true;
    }
  });
  caller.interrupt();
  interrupted.set_value();
  caller.join();
  EXPECT_TRUE(caught);
  // Polls for at most 200 × 50 ms = 10 seconds, because the worker may still be deleting after the
  // caller has already left.
  for (int i = 0; i < 200 && (Testing::TaskExists(lumo_.tasks[0]) || Testing::TaskExists(lumo_.tasks[1])); ++i) {
    ::Sleep(50);
  }
  EXPECT_FALSE(Testing::TaskExists(lumo_.tasks[0]));
  EXPECT_FALSE(Testing::TaskExists(lumo_.tasks[1]));
}

TEST_F(RemovalTest, VeskIsRemovedFromItsRecordedLocation) {
  vesk_.Install();
  const fs::path location = temp_.path() / L"Halvern Apps";
  MakeVeskFolder(location);
  // The location is recorded with a trailing separator and holds the program file, so it is
  // accepted in place of the fallback.
  SetVeskLocation(location.wstring() + L"\\");
  // The fallback has content and must survive, because an accepted recorded location replaces it.
  MakeFolderWithContent(VeskFallback());
  MakeFile(VeskStartMenu() / L"Readme.lnk");
  const fs::path common_desktop = GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY) / L"Halvern.lnk";
  MakeFile(common_desktop);
  Testing::NamedProcess app(temp_.path(), vesk_.processes[0]);
  Testing::NamedProcess notifications(temp_.path(), vesk_.processes[1]);
  LogCapture log;

  InstallerKernel::VeskRemoval::RemoveVesk({});

  const auto order = Positions(
      log.Text(), {"[KillVeskProcesses]", "[GetInstallationPath]", "[DeleteVeskRegistryKeys]", "[DeleteVeskDirectories]",
                   "[DeleteVeskScheduledTasks]", "[DeleteVeskStartMenuShortcuts]", "[DeleteVeskDesktopShortcut]"});
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << log.Text();
  // Each process name is counted and logged separately before any termination.
  EXPECT_TRUE(log.Contains("halvern_processes_count=1") && log.Contains("halvern_notifications_processes_count=1"));
  EXPECT_EQ(app.ExitCode(), 1);
  EXPECT_EQ(notifications.ExitCode(), 1);
  EXPECT_EQ(sleeps_, std::vector<int>{3});
  for (const auto& key : vesk_.keys) {
    EXPECT_FALSE(KeyExists(key)) << ToUtf8(key.path) << " view " << key.view;
  }
  // The location was read before its key went.
  EXPECT_FALSE(fs::exists(location));
  // The fallback folder stays whole when a recorded location was used.
  EXPECT_TRUE(fs::exists(VeskFallback() / L"file.dat"));
  for (const auto& folder : vesk_.folders) {
    EXPECT_FALSE(fs::exists(folder)) << ToUtf8(folder);
  }
  EXPECT_FALSE(Testing::TaskExists(vesk_.tasks[0]));
  // Only the two named shortcuts and the user's desktop shortcut go.
  for (const auto& file : vesk_.files) {
    EXPECT_FALSE(fs::exists(file)) << ToUtf8(file);
  }
  EXPECT_TRUE(fs::exists(VeskStartMenu() / L"Readme.lnk"));
  // The common desktop shortcut is not one of the shortcuts this removal deletes.
  EXPECT_TRUE(fs::exists(common_desktop));
  EXPECT_FALSE(log.Contains("[error]")) << log.Text();
}

TEST_F(RemovalTest, VeskWithoutUninstallEntryOrLocation) {
  // No entry: the folder under the 32-bit program files goes.
  MakeFolderWithContent(VeskFallback());
  {
    LogCapture log;
    InstallerKernel::VeskRemoval::RemoveVesk({});
    EXPECT_FALSE(fs::exists(VeskFallback()));
    EXPECT_FALSE(log.Contains("found install location")) << log.Text();
    // One not-found line for each of the seven keys. There is no process to count and nothing to
    // wait for.
    EXPECT_EQ(log.Count("sub_key not found. sub_key="), 7) << log.Text();
    EXPECT_TRUE(log.Contains("halvern_processes_count=0"));
    EXPECT_TRUE(sleeps_.empty());
  }
  // An entry without "InstallLocation": no folder can be trusted, none goes.
  vesk_.Install();
  MakeFolderWithContent(VeskFallback());
  LogCapture log;
  InstallerKernel::VeskRemoval::RemoveVesk({});
  // The directory step fails as a whole: not even the ProgramData and AppData folders, which
  // Install created, are removed.
  EXPECT_TRUE(log.Contains("failed to delete directories. error=")) << log.Text();
  EXPECT_TRUE(fs::exists(VeskFallback()));
  for (const auto& folder : vesk_.folders) {
    EXPECT_TRUE(fs::exists(folder)) << ToUtf8(folder);
  }
}

// Each process's record comes just before its own termination, the
// application's before its notifier's.
TEST_F(RemovalTest, VeskWaitsWhenItFoundAProcessEvenIfItStays) {
  Testing::NamedProcess app(temp_.path(), vesk_.processes[0]);
  Testing::NamedProcess notifications(temp_.path(), vesk_.processes[1]);
  LogCapture log;
  std::vector<std::string> terminations;  // each id, with the ids logged by then
  // Each call records "id:" followed by every id already logged after "terminate process. id=".
  // The application's call therefore gives "a: a" and the notifier's gives "n: a n". Returning
  // false makes both terminations fail.
  InstallerKernel::ScenarioApi::terminateProcess = [&](int id) {
    std::string logged;
    const std::string record = "terminate process. id=";
    const std::string text = log.Text();
    for (auto at = text.find(record); at != std::string::npos; at = text.find(record, at + 1)) {
      // When the last record has no line end, find_first_of gives npos and substr takes the rest
      // of the text.
      logged += " " + text.substr(at + record.size(), text.find_first_of("\r\n", at) - at - record.size());
    }
    terminations.push_back(std::to_string(id) + ":" + logged);
    return false;
  };
  InstallerKernel::VeskRemoval::KillVeskProcesses();
  const std::string a = std::to_string(app.pid());
  const std::string n = std::to_string(notifications.pid());
  EXPECT_EQ(terminations, (std::vector<std::string>{a + ": " + a, n + ": " + a + " " + n}));
  EXPECT_TRUE(log.Contains("failed to kill process. process_id=" + n)) << log.Text();
  // Unlike the Lumo removal, this one waits 3 seconds because processes were found, even though
  // none was terminated.
  EXPECT_EQ(sleeps_, std::vector<int>{3});
}

TEST(VeskInstallLocation, SystemFoldersRootsAndRelativePathsAreRefused) {
  const fs::path profile = GetSpecialFolderPath(CSIDL_PROFILE);
  const fs::path windows = GetSpecialFolderPath(CSIDL_WINDOWS);
  // Covers drive roots with and without a separator, the Windows and system folders, a relative
  // path and a rooted path without a drive, the user's profile, its parent, another profile and a
  // folder in it, the program folders (one with a trailing separator), ProgramData, the desktop
  // and the parent of AppData.
  const std::vector<fs::path> refused = {
      L"C:\\",
      L"C:",
      windows,
      windows / L"system32",
      L"Halvern",
      L"\\Halvern",
      profile,
      profile.parent_path(),
      profile.parent_path() / L"someone-else",
      profile.parent_path() / L"someone-else" / L"Downloads",
      GetSpecialFolderPath(CSIDL_PROGRAM_FILES),
      GetSpecialFolderPath(CSIDL_PROGRAM_FILESX86).wstring() + L"\\",
      GetSpecialFolderPath(CSIDL_COMMON_APPDATA),
      GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY),
      GetSpecialFolderPath(CSIDL_APPDATA).parent_path(),
  };
  for (const auto& location : refused) {
    // A non-empty result is the reason for the refusal.
    EXPECT_NE(InstallerKernel::VeskRemoval::InstallLocationRefusal(location), "") << ToUtf8(location);
  }
  // The 64-bit program folders come from the registry's 64-bit view, which a
  // 32-bit program reads as this one sees its known folders.
  const auto recorded = InstallerKernel::VeskRemoval::Api::programFolders64();
  for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILES_COMMON}) {
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [&](const fs::path& folder) {
                              // Containment in both directions means the two paths name the same
                              // folder.
                              return InstallerKernel::OlderProduct::ContainsPath(folder, GetSpecialFolderPath(csidl)) &&
                                     InstallerKernel::OlderProduct::ContainsPath(GetSpecialFolderPath(csidl), folder);
                            }))
        << csidl;
  }
}

// A refused location is never removed: the fallback folder is used instead.
TEST_F(RemovalTest, RefusedVeskLocationFallsBackAndDeletesNothingElse) {
  // Each case is a root, a relative path, the Windows folder or the user's profile. All of them
  // must fall back to the 32-bit Program Files folder and log the refusal.
  for (const std::wstring& location : {std::wstring(L"C:\\"), std::wstring(L"Halvern"), std::wstring(L"C:\\Windows"),
                                      GetSpecialFolderPath(CSIDL_PROFILE).wstring()}) {
    SetVeskLocation(location);
    LogCapture log;
    const auto found = InstallerKernel::VeskRemoval::FindVeskDirectories();
    // found.dirs always has three entries here, the first of which is the chosen install folder.
    // found.error is printed when the count is different.
    ASSERT_EQ(found.dirs.size(), 3u) << found.error;
    EXPECT_EQ(found.dirs[0], VeskFallback()) << ToUtf8(location);
    EXPECT_TRUE(log.Contains("install location refused")) << log.Text();
  }
  // The whole removal with the drive root recorded.
  const fs::path sentinel = fs::path(L"C:\\") / (L"quorra-sentinel-" + Testing::NewUuid());
  Testing::WriteFile(sentinel, "keep");
  SetVeskLocation(L"C:\\");
  MakeFolderWithContent(VeskFallback());
  InstallerKernel::VeskRemoval::RemoveVesk({});
  EXPECT_TRUE(fs::exists(sentinel));
  EXPECT_TRUE(fs::exists(GetSpecialFolderPath(CSIDL_WINDOWS)));
  // The fallback is removed in place of the refused root.
  EXPECT_FALSE(fs::exists(VeskFallback()));
  std::error_code ec;
  fs::remove(sentinel, ec);
}

// Links planted where the older products' folders are: their targets stay.
// Any user can make the folders in ProgramData before the product is removed.
TEST_F(RemovalTest, OlderProductFoldersThatAreOrHoldLinksAreNotFollowed) {
  const fs::path outside = temp_.path() / L"outside";
  MakeFolderWithContent(outside);
  const fs::path pro = GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Tessaly Quorra Pro";
  // This folder is folders[2] of the Lumo product.
  MakeFolderWithContent(pro);
  MakeFile(lumo_.folders[4] / L"Tessaly Quorra.lnk");
  MakeFile(VeskStartMenu() / L"Halvern on the Web.lnk");
  // Four kinds of directory link to the outside folder: the ProgramData folder itself, a link
  // inside a folder that is removed, a link inside the Start menu folder, and a link placed at a
  // shortcut's own path.
  const Testing::HostLink asFolder(lumo_.folders[1], outside);  // ProgramData\Tessaly Quorra
  const Testing::HostLink inFolder(pro / L"out", outside);
  const Testing::HostLink inStartMenu(lumo_.folders[4] / L"out", outside);
  const Testing::HostLink asShortcut(VeskStartMenu() / L"Uninstall Halvern.lnk", outside);
  for (const auto* link : {&asFolder, &inFolder, &inStartMenu, &asShortcut}) {
    ASSERT_TRUE(link->isDirectoryLink()) << link->attributes();
  }
  // What is left for the restart stays in this prefix's registry.
  const auto savedMoveFileEx = InstallerKernel::FsHelperApi::moveFileEx;
  // Every MoveFileEx call reports success without doing anything. The hook is restored right after
  // the three calls and before the checks.
  InstallerKernel::FsHelperApi::moveFileEx = [](LPCWSTR, LPCWSTR, DWORD) -> BOOL { return TRUE; };
  LogCapture log;

  // Run with no current installation folders, so only the link handling can keep the outside
  // content.
  InstallerKernel::LumoRemoval::DeleteLumoDirectories({});
  InstallerKernel::LumoRemoval::DeleteLumoStartMenuDir({});
  InstallerKernel::VeskRemoval::DeleteVeskStartMenuShortcuts();
  InstallerKernel::FsHelperApi::moveFileEx = savedMoveFileEx;

  EXPECT_TRUE(fs::exists(outside / L"file.dat")) << log.Text();
  EXPECT_TRUE(fs::exists(outside / L"sub" / L"inner.dat")) << log.Text();
  EXPECT_TRUE(log.Contains("is or lies under a link")) << log.Text();
  // What is their own still goes.
  EXPECT_FALSE(fs::exists(pro / L"file.dat"));
  EXPECT_FALSE(fs::exists(lumo_.folders[4] / L"Tessaly Quorra.lnk"));
  EXPECT_FALSE(fs::exists(VeskStartMenu() / L"Halvern on the Web.lnk"));
}

// The recorded install location of the older product is removed whole only
// when it is its own folder. The known folders are those the shipped 32-bit
// program is given on 64-bit Windows, all inside a temporary folder.
class VeskLocationTest : public RemovalTest {
 protected:
  // Replaces the folder lookups with a machine layout under the temporary folder, after the base
  // SetUp has installed the sleep recorder. MoveFileEx calls report success without doing
  // anything.
  void SetUp() override {
    RemovalTest::SetUp();
    using InstallerKernel::VeskRemoval::Api::programFolders64;
    using InstallerKernel::VeskRemoval::Api::specialFolder;
    specialFolder = [this](int csidl) { return Known(csidl); };
    // The only way the removal learns the 64-bit program folders.
    programFolders64 = [this] { return std::vector<fs::path>{pf64_, pf64_ / L"Common Files"}; };
    InstallerKernel::FsHelperApi::moveFileEx = [](LPCWSTR, LPCWSTR, DWORD) -> BOOL { return TRUE; };
  }
  void TearDown() override {
    // Restored to the system function rather than to a saved value.
    InstallerKernel::FsHelperApi::moveFileEx = &::MoveFileExW;
    InstallerKernel::VeskRemoval::Api::specialFolder = saved_folder_;
    InstallerKernel::VeskRemoval::Api::programFolders64 = saved_folders64_;
    RemovalTest::TearDown();
  }

  // Maps both 64-bit and x86 program-folder ids to the x86 folder, as a 32-bit program sees them.
  // Any other id gets its own folder under root_ named after the number, so it never matches a
  // real folder.
  fs::path Known(int csidl) const {
    switch (csidl) {
      case CSIDL_PROGRAM_FILES:
      case CSIDL_PROGRAM_FILESX86:
        return pf86_;
      case CSIDL_PROGRAM_FILES_COMMON:
      case CSIDL_PROGRAM_FILES_COMMONX86:
        return pf86_ / L"Common Files";
      case CSIDL_PROFILE:
        return profile_;
      case CSIDL_APPDATA:
        return profile_ / L"AppData" / L"Roaming";
      case CSIDL_LOCAL_APPDATA:
        return profile_ / L"AppData" / L"Local";
      case CSIDL_COMMON_APPDATA:
        return root_ / L"ProgramData";
      case CSIDL_WINDOWS:
        return root_ / L"Windows";
      default:
        return root_ / (L"csidl-" + std::to_wstring(csidl));
    }
  }

  // All of these are built from temp_, which is constructed earlier in the base class.
  const fs::path root_ = temp_.path() / L"machine";
  const fs::path pf86_ = root_ / L"Program Files (x86)";
  const fs::path pf64_ = root_ / L"Program Files";
  const fs::path profile_ = root_ / L"Users" / L"me";
  // Captured at construction, before SetUp replaces them.
  const decltype(InstallerKernel::VeskRemoval::Api::specialFolder) saved_folder_ =
      InstallerKernel::VeskRemoval::Api::specialFolder;
  const decltype(InstallerKernel::VeskRemoval::Api::programFolders64) saved_folders64_ =
      InstallerKernel::VeskRemoval::Api::programFolders64;
};

TEST_F(VeskLocationTest, OnlyItsOwnFolderGoesOtherwiseTheFallback) {
  const fs::path fallback = pf86_ / L"Halvern";
  const fs::path real = root_ / L"Real";
  MakeVeskFolder(real / L"Halvern");
  // A link to a real program folder, and a link to that folder's parent, so one case records a
  // link and another a path through a link.
  const Testing::HostLink link(root_ / L"Linked", real / L"Halvern");
  const Testing::HostLink parentLink(root_ / L"LinkedParent", real);
  ASSERT_TRUE(link.isDirectoryLink() && parentLink.isDirectoryLink()) << link.attributes();

  struct Case {
    const char* name;
    std::wstring location;
    bool accepted;
  };
  // Only the last two cases are accepted, and both are folders holding the program file. Every
  // other case is rejected: one holds no program file, one has a directory with the program's
  // name, the user's downloads and the 64-bit program folders are refused even though they hold
  // it, and the rest are empty, relative or reached through a link.
  const std::vector<Case> cases = {
      {"empty", L"", false},
      {"relative", L"Apps\\Halvern", false},
      {"another product's folder", (root_ / L"Apps" / L"Other").wstring(), false},
      {"a link to its folder", (root_ / L"Linked").wstring(), false},
      {"under a link", (root_ / L"LinkedParent" / L"Halvern").wstring(), false},
      {"its program is a folder", (root_ / L"Apps" / L"Named").wstring(), false},
      {"the user's downloads", (profile_ / L"Downloads").wstring(), false},
      {"64-bit program files", pf64_.wstring() + L"\\", false},
      {"64-bit common files", (pf64_ / L"Common Files").wstring(), false},
      {"its own folder", (root_ / L"Apps" / L"Halvern").wstring() + L"\\", true},
      {"its own folder in 64-bit program files", (pf64_ / L"Halvern").wstring(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every folder that holds the program but the link targets is made again.
    MakeFolderWithContent(fallback);
    MakeFolderWithContent(root_ / L"Apps" / L"Other");
    MakeFolderWithContent(root_ / L"Apps" / L"Named");
    // A directory with the program file's name, so the name is present without an actual program
    // file.
    MakeFolderWithContent(root_ / L"Apps" / L"Named" / L"Halvern.exe");
    for (const fs::path& dir : {root_ / L"Apps" / L"Halvern", profile_ / L"Downloads", pf64_,
                                pf64_ / L"Common Files", pf64_ / L"Halvern"}) {
      MakeVeskFolder(dir);
    }
    SetVeskLocation(c.location);
    LogCapture log;

    const auto found = InstallerKernel::VeskRemoval::FindVeskDirectories();
    ASSERT_EQ(found.dirs.size(), 3u) << found.error;
    // Called with no current installation folders to keep.
    InstallerKernel::VeskRemoval::DeleteVeskDirectories(found, {});

    const fs::path location(c.location);
    if (c.accepted) {
      EXPECT_EQ(found.dirs[0], location);
      EXPECT_FALSE(fs::exists(location)) << log.Text();
      EXPECT_TRUE(fs::exists(fallback / L"file.dat"));
    } else {
      EXPECT_EQ(found.dirs[0], fallback);
      EXPECT_FALSE(fs::exists(fallback));
      // An empty location may be treated as absent, so the refusal line is required only for
      // non-empty ones.
      EXPECT_TRUE(c.location.empty() || log.Contains("install location refused")) << log.Text();
      // A relative location would resolve against the working directory, so it is not checked on
      // disk.
      if (location.is_absolute()) {
        EXPECT_TRUE(fs::exists(location / L"file.dat")) << log.Text();
      }
    }
    // Whatever was recorded, nothing else goes.
    EXPECT_TRUE(fs::exists(real / L"Halvern" / L"file.dat"));
    EXPECT_TRUE(fs::exists(pf64_ / L"Common Files" / L"file.dat"));
  }
}

// Runs the scenario on a Boost thread whose interruption is already asked
// for; true when the interruption came out of Execute.
template <typename Scenario>
bool ExecuteInterrupted(const InstallerKernel::ScenarioContext& context) {
  std::promise<void> asked;
  bool interrupted = false;
  // The scenario is constructed and executed on the runner after interruption has been requested,
  // so its first interruption point throws. Any other exception from Execute is not caught here.
  boost::thread runner([&] {
    asked.get_future().wait();
    Scenario scenario(context);
    try {
      scenario.Execute();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  runner.interrupt();
  asked.set_value();
  runner.join();
  return interrupted;
}

TEST_F(RemovalTest, RemoveLumoScenarioStopsAtAnInterruptionAndKeepsTheInstallFolder) {
  lumo_.Install();
  InstallerKernel::ScenarioContext context;
  // A folder inside folders[0] serves as the current installation.
  context.install_dir = (lumo_.folders[0] / L"Pellworth").wstring();
  {
    LogCapture log;
    EXPECT_TRUE(ExecuteInterrupted<InstallerKernel::RemoveLumoScenario>(context));
    EXPECT_TRUE(log.Contains("remove lumo scenario interrupted")) << log.Text();
    // The task deletion's wait is the first interruption point: the steps
    // before it ran, those after it did not.
    EXPECT_FALSE(fs::exists(lumo_.files[0]));
    EXPECT_TRUE(KeyExists(lumo_.keys[1]));
    EXPECT_TRUE(fs::exists(lumo_.folders[1]));
  }
  // Recreated so the full run has an install folder with content. The run happens on the test's
  // own thread, where no interruption is pending, so every step executes.
  MakeFolderWithContent(context.install_dir);
  InstallerKernel::RemoveLumoScenario(context).Execute();
  EXPECT_FALSE(KeyExists(lumo_.keys[1]));
  EXPECT_FALSE(fs::exists(lumo_.folders[1]));
  // The install folder survives even though the full run removes the folder that contains it.
  EXPECT_TRUE(fs::exists(fs::path(context.install_dir) / L"file.dat"));
}

TEST_F(RemovalTest, RemoveVeskScenarioStopsAtAnInterruption) {
  vesk_.Install();
  // Recording the fallback path lets the directory step remove it.
  SetVeskLocation(VeskFallback().wstring());
  LogCapture log;
  EXPECT_TRUE(ExecuteInterrupted<InstallerKernel::RemoveVeskScenario>({}));
  EXPECT_TRUE(log.Contains("remove vesk scenario interrupted")) << log.Text();
  // The registry and directory steps run before the task deletion, so they were already done when
  // the interruption struck.
  EXPECT_FALSE(KeyExists(vesk_.keys[1]));
  EXPECT_FALSE(fs::exists(vesk_.folders[0]));
  EXPECT_TRUE(fs::exists(vesk_.files[0])) << "the start-menu step comes after the task deletion";
}

}  // namespace
