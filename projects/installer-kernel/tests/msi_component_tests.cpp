// The Windows Installer component: real packages in the test prefix for what
// Wine does, a stand-in for Windows Installer for what it cannot show.

#include <windows.h>
#include <msi.h>

#include <regex>
#include <set>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "brand/app_data.h"
#include "brand/app_data_testing.h"
#include "component_test_support.h"
#include "installer-kernel/msi_component.h"
#include "logging/log_capture.h"
#include "msi-helper-testing/fake_msi.h"
#include "msi-helper-testing/fake_transactions.h"
#include "msi-helper/install_process.h"
#include "msi-helper/msi_transaction.h"
#include "msi-helper/product.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace {

using InstallerKernel::ApplicationComponent;
using InstallerKernel::ComponentType;
using InstallerKernel::MsiComponent;
using InstallerKernel::MsiInstallAlreadyRunningException;
using MsiHelperTest::FakeTransactions;
namespace fs = std::filesystem;

// Key the fixture package writes under HKLM; the test reads its values to see which properties the
// package received.
const std::wstring kFixtureKey = L"Software\\QuorraAppFixture";

// Returns an empty string when the key or value is missing, is not a string, or is longer than the
// buffer. size is in bytes (2048 here), as RegGetValueW expects.
std::wstring ReadFixtureValue(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kFixtureKey.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return value;
}

// The installed product with the application upgrade code, or null when there is none.
std::shared_ptr<MsiHelper::Product> InstalledApplication() {
  return MsiHelper::Product::FindByUpgradeCode(InstallerKernel::kApplicationUpgradeCode);
}

// Removes any product left installed by an earlier run, so the real-package test starts with
// nothing installed.
void RemoveLeftovers() {
  if (auto stale = InstalledApplication()) {
    MsiHelper::InstallProcess process;
    process.RemoveProduct(stale, {});
  }
}

// The error_code form makes a missing cache folder give an empty set instead of throwing.
std::set<fs::path> CachedPackages() {
  std::set<fs::path> result;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(GetAppDataDir() / "msi-cache", ec)) {
    result.insert(entry.path());
  }
  return result;
}

// Serves both package versions and keeps a context for the component.
struct PackageServer : ComponentTesting::Harness {
  // Each fixture package is served for up to 100 requests, so repeated downloads keep getting it.
  // The size check catches a missing or truncated fixture file.
  PackageServer() : Harness(false) {
    for (const char* version : {"1.0.0.0", "1.1.0.0"}) {
      const std::string bytes =
          Testing::ReadFile(Testing::ProgramFolder() / (std::string("quorra-app-fixture-") + version + ".msi"));
      EXPECT_GT(bytes.size(), 1000u) << version;
      server.Script(TestServer::Answer{.body = bytes, .path = std::string("/") + version + ".msi", .repeat = 100});
    }
    // log_dir is a member, so it is built before this body runs and lasts as long as the harness.
    context.msi_log_path = log_dir.path() / L"msi.log";
  }
  // An offer of the application in the given version, pointing at this server's copy of that
  // package.
  ServerComponentInfo Offer(const std::string& version) {
    return {"application", "", version, server.HttpsUrl("/" + version + ".msi")};
  }
  Testing::TempDir log_dir{L"msi-log-"};
};

TEST(ApplicationComponentTest, InstallsUpgradesRepairsAndRemovesARealPackage) {
  RemoveLeftovers();
  ASSERT_EQ(InstalledApplication(), nullptr);
  PackageServer h;
  // The blank checks that a root containing a space reaches the package intact.
  Testing::TempDir root_dir(L"quorra apps ");  // a blank in the folder name
  const std::wstring root = root_dir.path().wstring();
  // The package installs two folders below the given root.
  const fs::path folder = root_dir.path() / L"Pellworth" / L"Quorra";
  // Taken before the install, so the package this run adds to the cache can be counted.
  const auto cached_before = CachedPackages();

  // Fresh install into exactly the given folder, without a desktop shortcut.
  ApplicationComponent fresh(ComponentType::Application);
  EXPECT_FALSE(fresh.IsInstalled());
  fresh.SetServerComponentInfo(h.Offer("1.0.0.0"));
  h.context.install_dir = root;
  h.context.create_desktop_shortcut = false;
  fresh.Install(&h.context);
  auto product = InstalledApplication();
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->GetVersion(), SystemHelper::Version(1, 0, 0, 0));
  // The package records the root with a trailing separator. The desktop entry is empty because the
  // property was left off the command line, not sent as 0.
  EXPECT_EQ(fresh.GetProperties().at(L"INSTALLDIR_ROOT"), root);
  EXPECT_EQ(ReadFixtureValue(L"Root"), root + L"\\");
  EXPECT_EQ(ReadFixtureValue(L"Shortcuts"), L"desktop=;startmenu=1;reboot=ReallySuppress");
  EXPECT_TRUE(fs::exists(folder / L"application.txt"));
  EXPECT_EQ(h.context.progress.position, 100.0);
  EXPECT_EQ(h.context.progress.current_component_type, ComponentType::Application);
  EXPECT_FALSE(h.context.progress.downloading);
  const auto cached_after = CachedPackages();
  // Exactly one new file appears in the cache.
  ASSERT_EQ(cached_after.size(), cached_before.size() + 1);  // the package stays in the cache

  // A component made now finds the installed product and its folder; the
  // upgrade goes three parent steps up from that folder (it ends with a
  // separator, so two folders up): the root again.
  ApplicationComponent installed(ComponentType::Application);
  EXPECT_TRUE(installed.IsInstalled());
  EXPECT_EQ(installed.GetInstalledVersion(), SystemHelper::Version(1, 0, 0, 0));
  EXPECT_EQ(installed.GetInstallLocation().wstring(), folder.wstring() + L"\\");
  installed.SetServerComponentInfo(h.Offer("1.1.0.0"));
  EXPECT_TRUE(installed.IsUpdateRequired());
  h.context.create_desktop_shortcut = true;
  // Update ignores install_dir: the root comes from the installed location, which is why it still
  // equals root below.
  h.context.install_dir = L"C:\\ignored by an update";
  h.context.progress.position = 0;
  installed.Update(&h.context);
  auto upgraded = InstalledApplication();
  ASSERT_NE(upgraded, nullptr);
  EXPECT_EQ(upgraded->GetVersion(), SystemHelper::Version(1, 1, 0, 0));
  EXPECT_EQ(installed.GetProperties().at(L"INSTALLDIR_ROOT"), root);
  EXPECT_EQ(ReadFixtureValue(L"Root"), root + L"\\");
  EXPECT_EQ(ReadFixtureValue(L"Shortcuts"), L"desktop=1;startmenu=1;reboot=ReallySuppress");
  EXPECT_TRUE(fs::exists(folder / L"application.txt"));
  EXPECT_EQ(CachedPackages().size(), cached_after.size() + 1);  // a new name each time

  // Repair reinstalls the product (Wine does not put lost files back, so
  // the run itself is what shows here).
  {
    Logging::Testing::LogCapture log;
    h.context.progress.position = 0;
    installed.Repair(&h.context);
    EXPECT_TRUE(log.Contains("msi component repair started") && log.Contains("msi component repair done"))
        << log.Text();
    EXPECT_EQ(h.context.progress.position, 100.0);
    EXPECT_NE(InstalledApplication(), nullptr);
  }

  // A failed or cancelled reinstall ends as the matching exception.
  auto api = MsiComponent::Api::System();
  UINT reinstall_result = ERROR_INSTALL_FAILURE;
  DWORD reinstall_mode = 0;
  api.reinstall = [&](const wchar_t*, DWORD mode) {
    reinstall_mode = mode;
    return reinstall_result;
  };
  ApplicationComponent failing(ComponentType::Application, api);
  try {
    failing.Repair(&h.context);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // A failure result becomes a runtime_error whose text carries the code (1603 for
    // ERROR_INSTALL_FAILURE).
    EXPECT_STREQ(e.what(), "msi component repair error. error=couldn't repair product. error=1603");
  }
  // The mode passed to the reinstall call is fixed; it is checked by value.
  EXPECT_EQ(reinstall_mode, 0x3B1u);
  reinstall_result = ERROR_INSTALL_USEREXIT;
  // A user exit from reinstall ends as thread_interrupted, the same as a cancelled install.
  EXPECT_THROW(failing.Repair(&h.context), boost::thread_interrupted);

  installed.Uninstall(&h.context);
  EXPECT_EQ(InstalledApplication(), nullptr);
  EXPECT_FALSE(fs::exists(folder / L"application.txt"));

  // Nothing left to remove or repair: a warning, a normal return.
  Logging::Testing::LogCapture log;
  // The product is already gone: Uninstall logs a warning with the upgrade code and returns
  // normally.
  installed.Uninstall(&h.context);
  EXPECT_TRUE(log.Contains("[warning] ") && log.Contains("Failed to uninstall component=Application; upgrade-code="
                                                         "{6E6D9F62-E9BE-4B33-AD6C-CFDD9094887D}"))
      << log.Text();
  EXPECT_NO_THROW(installed.Repair(&h.context));
}

// Maps each Windows Installer result code to how CheckMsiResult ends: it returns normally, throws
// the busy exception, throws thread_interrupted, or throws with the code in the text.
TEST(MsiComponentTest, CheckMsiResultTable) {
  struct Case {
    UINT code;
    const char* outcome;  // "", "interrupted", "busy" or the error text
    bool reboot_logged;
  };
  const Case cases[] = {{0, "", false},
                        {3010, "", true},
                        {1641, "", false},
                        {1618, "busy", false},
                        {1602, "interrupted", false},
                        {1603, "msi returned error=1603", false},
                        {2, "msi returned error=2", false}};
  // A fresh capture for each code, so the reboot check sees only that call's log.
  for (const auto& c : cases) {
    Logging::Testing::LogCapture log;
    std::string outcome;
    try {
      InstallerKernel::CheckMsiResult(c.code);
    } catch (const MsiInstallAlreadyRunningException&) {
      outcome = "busy";
    } catch (const boost::thread_interrupted&) {
      outcome = "interrupted";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.code;
    EXPECT_EQ(log.Contains("reboot required"), c.reboot_logged) << c.code;
    // Each code that returns normally is logged as success with its own number.
    if (outcome.empty()) {
      EXPECT_TRUE(log.Contains("msi returned success. result=" + std::to_string(c.code))) << log.Text();
    }
  }
}

TEST(MsiComponentTest, UpgradeRootIsThreeParentStepsUp) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"D:\\A\\B\\C\\", L"D:\\A"}, {L"D:\\A\\B\\C", L"D:\\"}, {L"", L""}, {L"D:\\A\\", L"D:\\"},
      // Not full paths: the package's default rather than a folder relative
      // to Windows Installer's current one.
      {L"A\\B\\C\\", L""}, {L"D:A\\B\\C\\", L""}, {L"\\A\\B\\C\\", L""}};
  for (const auto& [location, root] : cases) {
    EXPECT_EQ(InstallerKernel::MakeUpdateInstallDirRoot(location).wstring(), root) << location;
  }
}

TEST(MsiComponentTest, EveryPackageGetsANewNameInTheCache) {
  // Each call yields a different name in the cache folder, and the call creates that folder.
  const fs::path first = InstallerKernel::MakeMsiFilePath();
  const fs::path second = InstallerKernel::MakeMsiFilePath();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), GetAppDataDir() / "msi-cache");
  EXPECT_TRUE(fs::is_directory(first.parent_path()));
  // The file name is a lowercase GUID pattern with an .msi extension.
  EXPECT_TRUE(std::regex_match(first.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.msi")))
      << first;
}

TEST(MsiComponentTest, ThePackageCacheIsNeverALink) {
  // Windows Installer installs the package as SYSTEM: a cache folder linked
  // to someone else's folder would let them swap it first.
  const Testing::PrivateAppDataDir data;
  const fs::path planted = data.path() / L"planted";
  fs::create_directories(planted);
  Testing::WriteFile(planted / L"canary.txt", "canary");
  const fs::path cache = data.path() / L"msi-cache";
  // The cache path becomes a host-side link to planted before anything uses it.
  ASSERT_TRUE(Testing::MakeHostLink(cache, planted));
  ASSERT_NE(GetFileAttributesW(cache.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

  // Wine cannot remove a link itself: the folder is refused.
  EXPECT_EQ(ComponentTesting::ErrorOf([] { InstallerKernel::MakeMsiFilePath(); }),
            "the package cache folder cannot be used safely. path=" + cache.string());

  // Removed from the host, as Windows removes it: a real folder takes its place.
  SetLinkRemoverForTesting([](const fs::path& link) { return Testing::RemoveHostLink(link); });
  const fs::path package = InstallerKernel::MakeMsiFilePath();
  // The hook is cleared so later tests do not inherit it.
  SetLinkRemoverForTesting({});
  EXPECT_EQ(package.parent_path(), cache);
  const DWORD attributes = GetFileAttributesW(cache.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
              (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      << attributes;
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(planted)) {
    kept.push_back(entry.path().filename());
  }
  // The link's target is untouched: its only entry is still the canary file.
  EXPECT_EQ(kept, std::vector<fs::path>{L"canary.txt"});
}

// Windows Installer replaced by a script; the package still comes from the
// test server.
class FakeMsiComponentTest : public ::testing::Test {
 protected:
  // Every request gets the same body, and install_dir is fixed so the command line in the first
  // test is known in advance.
  FakeMsiComponentTest() {
    h_.server.SetDefault(TestServer::Answer{.body = "package bytes"});
    component_.SetServerComponentInfo({"application", "", "2.0.0.0", h_.server.HttpsUrl("/app.msi")});
    h_.context.install_dir = L"D:\\Apps\\X";
  }

  // What left Install: "", "interrupted", "busy" or the error text.
  std::string InstallOutcome() {
    // The busy exception is caught first, so it is reported as busy even if it is also a
    // std::exception.
    try {
      component_.Install(&h_.context);
      return "";
    } catch (const MsiInstallAlreadyRunningException&) {
      return "busy";
    } catch (const boost::thread_interrupted&) {
      return "interrupted";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The install process was released: handler removed, interface level back.
  void ExpectReleased() {
    // The message handler must be cleared and the last interface level set back to the default.
    EXPECT_EQ(msi_.handler, nullptr);
    ASSERT_FALSE(msi_.ui_levels.empty());
    EXPECT_EQ(msi_.ui_levels.back(), INSTALLUILEVEL_DEFAULT);
  }

  ComponentTesting::Harness h_{false};
  MsiHelperTest::FakeMsi msi_;
  // Declared after msi_, so msi_ already exists when the component takes its API. The component
  // drives the scripted installer instead of Windows Installer.
  ApplicationComponent component_{ComponentType::Application, MsiComponent::Api{msi_.Api(), nullptr}};
};

TEST_F(FakeMsiComponentTest, PropertiesReachTheCommandLineInNameOrder) {
  EXPECT_EQ(InstallOutcome(), "");
  // Properties are sorted by name, each value is quoted, and each pair ends with a space.
  EXPECT_EQ(msi_.last_command_line,
            L"CREATEDESKTOPSHORTCUT=\"1\" CREATESTARTMENUSHORTCUT=\"1\" INSTALLDIR_ROOT=\"D:\\Apps\\X\" "
            L"REBOOT=\"ReallySuppress\" ");
  // One Windows Installer log is set up for the single install.
  EXPECT_EQ(msi_.logs.size(), 1u);
  ExpectReleased();

  // Without the desktop shortcut that property is left out, never "0".
  MsiHelperTest::FakeMsi msi;
  ApplicationComponent second(ComponentType::Application, MsiComponent::Api{msi.Api(), nullptr});
  second.SetServerComponentInfo({"application", "", "2.0.0.0", h_.server.HttpsUrl("/app.msi")});
  h_.context.create_desktop_shortcut = false;
  // The blank in the root is kept inside the quotes.
  h_.context.install_dir = L"D:\\My Apps";
  second.Install(&h_.context);
  EXPECT_EQ(msi.last_command_line,
            L"CREATESTARTMENUSHORTCUT=\"1\" INSTALLDIR_ROOT=\"D:\\My Apps\" REBOOT=\"ReallySuppress\" ");
}

TEST_F(FakeMsiComponentTest, EveryOutcomeOfTheRunEndsAsTheRightException) {
  struct Case {
    const char* name;
    std::function<UINT(MsiHelperTest::FakeMsi&)> install;
    std::string outcome;
  };
  // ERROR_INSTALL_ALREADY_RUNNING from the install call itself ends as interrupted, unlike the
  // busy outcome that CheckMsiResult and the transaction begin give for the same code.
  const Case cases[] = {
      {"cancelled", [](auto&) { return UINT{ERROR_INSTALL_USEREXIT}; }, "interrupted"},
      {"another installation", [](auto&) { return UINT{ERROR_INSTALL_ALREADY_RUNNING}; }, "interrupted"},
      {"out of disk space",
       [](auto& msi) {
         // The component declines the retry, so Windows Installer cancels.
         return msi.Send(INSTALLMESSAGE_OUTOFDISKSPACE, {L""}) == IDCANCEL ? UINT{ERROR_INSTALL_USEREXIT} : 0u;
       },
       "interrupted"},
      {"failure", [](auto&) { return UINT{ERROR_INSTALL_FAILURE}; },
       "msi component install error. error_code=1603. error_description=MsiInstallProduct error code=1603"},
      {"files in use",
       [](auto& msi) {
         // Neither retry nor cancel: Windows Installer goes on.
         return msi.Send(INSTALLMESSAGE_FILESINUSE, {L"", L"app.exe", L"App (Process Id: 7)"}) == IDIGNORE
                    ? 0u
                    : UINT{ERROR_INSTALL_FAILURE};
       },
       ""},
  };
  for (const auto& c : cases) {
    MsiHelperTest::FakeMsi msi;
    // The script gets this case's installer, so its messages go through the component's handler.
    msi.install = [&] { return c.install(msi); };
    ApplicationComponent component(ComponentType::Application, MsiComponent::Api{msi.Api(), nullptr});
    component.SetServerComponentInfo({"application", "", "2.0.0.0", h_.server.HttpsUrl("/app.msi")});
    try {
      component.Install(&h_.context);
      EXPECT_EQ(c.outcome, "") << c.name;
    } catch (const boost::thread_interrupted&) {
      EXPECT_EQ(c.outcome, "interrupted") << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(c.outcome, e.what()) << c.name;
    }
    // Released also when an exception left.
    EXPECT_EQ(msi.handler, nullptr) << c.name;
    // The interface level is set to none before the run and back to the default after it, once
    // each, even when the run threw.
    EXPECT_EQ(msi.ui_levels, (std::vector<INSTALLUILEVEL>{INSTALLUILEVEL_NONE, INSTALLUILEVEL_DEFAULT})) << c.name;
  }
}

TEST_F(FakeMsiComponentTest, ProgressMessagesMoveThePositionThroughTheThrottle) {
  std::chrono::steady_clock::time_point now{};
  // Each read of the throttle clock moves it one second ahead, so the throttle never holds back an
  // emission during this test.
  InstallerKernel::ScenarioExecutorSignals::ResetThrottle([&] { return now += std::chrono::seconds(1); });
  msi_.install = [this] {
    // Worked: a reset to 200 ticks, then 50 ticks done, gives 50 / 200 = 25% of the position.
    msi_.Send(INSTALLMESSAGE_PROGRESS, {L"", L"0", L"200", L"0", L"0"});  // reset: 200 ticks in all
    msi_.Send(INSTALLMESSAGE_PROGRESS, {L"", L"2", L"50"});               // 50 done
    return UINT{ERROR_SUCCESS};
  };
  EXPECT_EQ(InstallOutcome(), "");
  // Puts the throttle back on its own clock for later tests.
  InstallerKernel::ScenarioExecutorSignals::ResetThrottle();
  bool saw_quarter = false;
  for (const auto& p : h_.emitted) {
    saw_quarter = saw_quarter || p.position == 25.0;
  }
  EXPECT_TRUE(saw_quarter);
  // After a successful run, the position ends at 100 whatever the last message reported.
  EXPECT_EQ(h_.context.progress.position, 100.0);
}

TEST_F(FakeMsiComponentTest, TheTransactionIsAwaitedBeforeWindowsInstallerIsCalled) {
  struct Case {
    UINT begin;
    const char* outcome;
  };
  // Each failure to begin the transaction ends the way CheckMsiResult would end for that code:
  // busy, interrupted or the error text.
  for (const auto& c : {Case{ERROR_INSTALL_ALREADY_RUNNING, "busy"}, Case{ERROR_INSTALL_USEREXIT, "interrupted"},
                        Case{ERROR_INSTALL_FAILURE, "msi returned error=1603"}}) {
    FakeTransactions transactions;
    transactions.begin_result = c.begin;
    MsiHelper::MsiTransaction transaction(transactions.Api());
    h_.context.msi_transaction = &transaction;
    const int calls = msi_.install_calls;
    EXPECT_EQ(InstallOutcome(), c.outcome) << c.begin;
    EXPECT_EQ(msi_.install_calls, calls) << c.begin;  // stopped before Windows Installer
  }
  h_.context.msi_transaction = nullptr;
  // With no transaction there is nothing to wait for, and the check returns normally.
  EXPECT_NO_THROW(InstallerKernel::CheckMsiTransaction(nullptr));
}

TEST_F(FakeMsiComponentTest, AFailureInsideTheTransactionRollsItBack) {
  FakeTransactions transactions;
  msi_.install = [] { return UINT{ERROR_INSTALL_FAILURE}; };
  // The exception leaves the block that holds the transaction, and the transaction is ended once,
  // as a rollback.
  EXPECT_THROW(
      {
        MsiHelper::MsiTransaction transaction(transactions.Api());
        h_.context.msi_transaction = &transaction;
        component_.Install(&h_.context);
      },
      std::runtime_error);
  EXPECT_EQ(msi_.install_calls, 1);
  EXPECT_EQ(transactions.ends, (std::vector<DWORD>{MSITRANSACTIONSTATE_ROLLBACK}));
  ExpectReleased();
}

TEST_F(FakeMsiComponentTest, AFailedDownloadNeverReachesWindowsInstaller) {
  // Every request fails with 404, so the download never succeeds.
  h_.server.SetDefault(TestServer::Answer{.status = 404, .body = "missing"});
  const fs::path cache = GetAppDataDir() / "msi-cache";
  const auto cached = [&cache] {
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(cache)) {
      files.insert(entry.path());
    }
    return files;
  };
  // Created first, because directory_iterator without an error_code throws on a missing folder.
  fs::create_directories(cache);
  const std::set<fs::path> before = cached();
  const std::string outcome = InstallOutcome();
  // Only the start of the message is checked: the component name, the retry count and the status
  // code.
  EXPECT_TRUE(outcome.starts_with("Application component download failed. retries=4; status_code=404;")) << outcome;
  EXPECT_EQ(msi_.install_calls, 0);
  EXPECT_TRUE(msi_.ui_levels.empty());  // no install process was made
  // Nor does any part of it stay in the cache.
  EXPECT_EQ(cached(), before);
}

}  // namespace
