// The shell over the real engine: the main window serves a packed page from
// the archive, the page uses a published native object (events, thunks,
// error strings, missing arguments), a worker thread's event reaches the
// page on the window thread, and the close message releases the global.

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "installer/engine.h"
#include "installer/main_window.h"
#include "engine_fixture.h"  // PumpUntil
#include "installer/base_asset.h"

namespace InstallerTests {
namespace {

// Test asset with one event, done, and the methods the packed page calls. mutex_ guards reports_
// so that Report and Reports can be called from different threads.
class ReportingAsset : public Installer::Script::BaseAsset<ReportingAsset> {
 public:
  // journal_ is borrowed: the test owns the vector, and the vector must outlive the asset.
  explicit ReportingAsset(std::vector<std::string>* journal) : BaseAsset({L"done"}), journal_(journal) {}

  som_passport_t* asset_get_passport() const override {
    using Builder = Installer::Script::PassportBuilder<ReportingAsset>;
    static const Installer::Script::Passport passport(Builder("Test")
                                                          .Method<&ReportingAsset::on>("on")
                                                          .Method<&ReportingAsset::removeListener>("removeListener")
                                                          .Method<&ReportingAsset::Echo>("Echo")
                                                          .Method<&ReportingAsset::Types>("Types")
                                                          .Method<&ReportingAsset::Fail>("Fail")
                                                          .Method<&ReportingAsset::Report>("Report"));
    return passport.get();
  }

  // Records the release before delegating to the base, so the test can check that this hook's
  // entry comes first in the journal.
  void onBeforeRelease() override {
    journal_->push_back("before release");
    BaseAsset::onBeforeRelease();
  }

  std::wstring Echo(std::wstring text) { return text; }
  // Returns the engine type codes of both arguments, joined by a comma. The page calls it with one
  // argument to show what a missing one becomes; the test expects "missing:3,0".
  std::wstring Types(sciter::value a, sciter::value b) {
    return std::to_wstring(a.type()) + L"," + std::to_wstring(b.type());
  }
  // Throws so the test can see the exception's message reach page script, reported as
  // "caught:native failure".
  std::wstring Fail(std::wstring message) { throw std::runtime_error(StringHelper::ToUtf8(message)); }
  void Report(std::wstring text) {
    std::lock_guard lock(mutex_);
    reports_.push_back(StringHelper::ToUtf8(text));
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool Has(const std::string& text) {
    const auto r = Reports();
    return std::find(r.begin(), r.end(), text) != r.end();
  }

 private:
  std::vector<std::string>* journal_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Reads the whole packed archive as bytes. A file that cannot be opened gives an empty string,
// which the size assertion in the test catches.
std::string ReadArchive() {
  std::ifstream in(SHELL_TEST_ARCHIVE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EngineWindowTest, APageUsesAPublishedObjectAndTheCloseReleasesIt) {
  ASSERT_EQ(SAPI()->version, static_cast<UINT>(SCITER_API_VERSION));
  ASSERT_NE(SAPI()->SciterExec(SCITER_APP_INIT, 0, 0), 0);
  const std::string archive = ReadArchive();
  ASSERT_GT(archive.size(), 4u);
  // The archive must start with this four-byte signature, including its trailing NUL, which is why
  // the length is given explicitly.
  ASSERT_EQ(archive.compare(0, 4, std::string("SAr\0", 4)), 0);

  std::vector<std::string> journal;
  // watch holds a reference for the whole test, so global stays valid after WithdrawGlobal drops
  // the engine's registration.
  auto* global = new ReportingAsset(&journal);
  const sciter::om::hasset<ReportingAsset> watch(global);
  ASSERT_TRUE(Installer::Script::PublishGlobal(global));

  int released = 0;
  HWND hwnd = nullptr;
  {
    // The window's handle leaves scope right after Show, but the window lives on until WM_CLOSE.
    // Its release callback withdraws the global and is counted by released.
    sciter::om::hasset<Installer::MainWindow> window(new Installer::MainWindow(
        false, {reinterpret_cast<const BYTE*>(archive.data()), archive.size()}, [&](bool crash_mode) {
          EXPECT_FALSE(crash_mode);
          ++released;
          Installer::Script::WithdrawGlobal(global);
        }));
    hwnd = window->get_hwnd();
    ASSERT_NE(hwnd, nullptr);
    window->Show();
  }
  // Waiting for ready first keeps the checks below from racing the page script. Each string is a
  // line the page sent through Report.
  ASSERT_TRUE(PumpUntil([&] { return global->Has("ready"); })) << "page script did not run";
  EXPECT_TRUE(global->Has("id-length:36"));
  EXPECT_TRUE(global->Has("bad-event:\"\""));
  EXPECT_TRUE(global->Has("caught:native failure"));
  EXPECT_TRUE(global->Has("echo:42"));
  EXPECT_TRUE(global->Has("missing:3,0"));  // the second argument was not passed

  // A worker thread fires; the engine runs the callback on the window thread.
  std::thread worker([&] { global->FireEvent(L"done", std::string("from worker \xE6\x97\xA5")); });
  worker.join();
  EXPECT_TRUE(PumpUntil([&] { return global->Has("done:from worker \xE6\x97\xA5"); }));

  // SendMessageW delivers the close synchronously, and pumping lets destruction finish. released
  // must then be exactly one, and the journal must open with the asset's before-release entry.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
  EXPECT_EQ(released, 1);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front(), "before release");
}

}  // namespace
}  // namespace InstallerTests
