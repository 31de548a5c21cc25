// The main window and its engine host over the test engine table: resource
// and archive loading, one-time callback set-up, centring, the close
// message, and the engine diagnostics in the program log.

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "installer/engine.h"
#include "installer/main_window.h"
#include "logging/log_capture.h"
#include "test_asset.h"

namespace InstallerTests {
namespace {

using Installer::MainWindow;

// Views the string's bytes without copying, so the span is valid only while the string lives; the
// fixture passes archive_, which lives as long as the test.
std::span<const BYTE> Bytes(const std::string& block) {
  return {reinterpret_cast<const BYTE*>(block.data()), block.size()};
}

// Each test starts from a fresh fake engine state with the process-wide archive closed, and closes
// it again afterwards, so archive counts and served items do not carry from one test into the
// next.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeEngine::Reset();
    sciter::archive::instance().close();
  }
  // Closing here as well covers a test that stops midway and leaves the archive open.
  void TearDown() override { sciter::archive::instance().close(); }

  // Made with new: the engine's detach deletes the window object.
  sciter::om::hasset<MainWindow> Make(bool crash_mode, MainWindow::ReleaseGlobals release = {}) {
    // The window reads its archive from the fixture's archive_ string through Bytes.
    return sciter::om::hasset<MainWindow>(new MainWindow(crash_mode, Bytes(archive_), std::move(release)));
  }
  // at() throws std::out_of_range when the fake engine has no record for hwnd, so a window the
  // engine never saw fails the test instead of yielding an empty record.
  static FakeEngine::Window& Engine(HWND hwnd) { return *FakeEngine::GetState().windows.at(hwnd); }
  // Returns a copy of the data-ready answers recorded so far, not a live view.
  static std::vector<FakeEngine::DataReady> Answers() { return FakeEngine::GetState().data_ready; }

  // Holds the normal entry page, the crash-handler entry page and a plain asset for the
  // archive-path cases.
  std::string archive_ = FakeEngine::MakeArchive({{L"index.html", "<p>normal</p>"},
                                                  {L"src/common/crash-handler-ui/index.html", "<p>crash</p>"},
                                                  {L"img/a.png", "A"}});
};

// The text after the last dot is the type, and HTM or HTML in any letter case gives an empty type.
// A leading "//" or a repeated "res:" is dropped, and a trailing dot leaves no type. For example,
// "res:a.b.png" gives the name "a.b" and the type "png".
TEST(ResourceUrlTest, ResUrlsNameAResourceAndItsType) {
  const struct {
    const wchar_t* url;
    const wchar_t* name;
    const wchar_t* type;  // empty: RT_HTML
  } cases[] = {
      {L"res:logo.png", L"logo", L"png"},        {L"res://page", L"page", L""},
      {L"res:page.HTM", L"page", L""},           {L"res:page.Html", L"page", L""},
      {L"res:a.b.png", L"a.b", L"png"},          {L"res:res://logo.png", L"logo", L"png"},
      {L"res:page.", L"page", L""},
  };
  for (const auto& c : cases) {
    const sciter::resource_ref ref = sciter::parse_res_url(c.url);
    EXPECT_EQ(ref.name, c.name) << c.url;
    EXPECT_EQ(ref.type, c.type) << c.url;
  }
  // A 300-character name comes back as 260 characters, so parse_res_url cuts names to that length.
  EXPECT_EQ(sciter::parse_res_url(L"res:" + std::wstring(300, L'x')).name.size(), 260u);
  EXPECT_EQ(sciter::archive_item_path(L"this://app///index.html"), L"index.html");
  EXPECT_EQ(sciter::archive_item_path(L"this://app/img/a.png"), L"img/a.png");
}

TEST_F(MainWindowTest, TheHostServesResourcesAndArchiveItems) {
  auto window = Make(false);
  window->Show();
  HWND hwnd = window->get_hwnd();
  ASSERT_NE(hwnd, nullptr);
  // Show has already loaded the entry page, so resetting here keeps that answer out of the cases
  // below.
  FakeEngine::Reset();

  const struct {
    const wchar_t* url;
    const char* bytes;  // null: not answered
  } cases[] = {
      {L"res:logo.png", "PNGBYTES"},
      {L"res://page", "<html>page</html>"},
      {L"res:page.HTM", "<html>page</html>"},
      {L"res:a.b.png", "DOTTED"},
      {L"res:missing.png", nullptr},
      {L"res:logo.gif", nullptr},
      {L"this://app///index.html", "<p>normal</p>"},
      {L"this://app/img/a.png", "A"},
      {L"this://app/none.html", nullptr},
      {L"file://c:/index.html", nullptr},
      {L"RES:logo.png", nullptr},  // schemes are case-sensitive
  };
  for (const auto& c : cases) {
    // Resetting for each case means every case sees only its own answer.
    FakeEngine::Reset();
    SCN_LOAD_DATA request{SC_LOAD_DATA, hwnd, c.url, RT_DATA_RAW};
    // LOAD_OK comes back for the unanswered URLs too, so a miss shows only as an empty answer
    // list.
    EXPECT_EQ(window->on_load_data(&request), static_cast<UINT>(LOAD_OK));
    const auto answers = Answers();
    if (c.bytes) {
      ASSERT_EQ(answers.size(), 1u) << c.url;
      EXPECT_EQ(answers[0].bytes, c.bytes) << c.url;
      // The answer carries the URL exactly as requested, for example with its triple slash kept.
      EXPECT_EQ(answers[0].uri, c.url);
    } else {
      EXPECT_TRUE(answers.empty()) << c.url;
    }
  }
  // The window is closed through WM_CLOSE so the engine detaches and deletes the window object.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// Both modes run in one loop. Calling Show twice and an extra setup_callback checks that the
// callback is set and the engine attached only once per window.
TEST_F(MainWindowTest, ShowLoadsTheEntryPageAttachesOnceAndShowsOnlyInCrashHandlerMode) {
  for (const bool crash_mode : {false, true}) {
    auto window = Make(crash_mode);
    HWND hwnd = window->get_hwnd();
    ASSERT_NE(hwnd, nullptr);
    window->Show();
    window->setup_callback();
    window->Show();

    const FakeEngine::Window& engine = Engine(hwnd);
    EXPECT_EQ(engine.set_callback_calls, 1);
    EXPECT_EQ(engine.attach_calls, 1);
    // In crash mode the crash-handler page is taken from the same archive.
    const std::wstring url = crash_mode ? L"this://app/src/common/crash-handler-ui/index.html" : L"this://app/index.html";
    ASSERT_FALSE(engine.loaded_urls.empty());
    EXPECT_EQ(engine.loaded_urls.back(), url);
    const auto answers = Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().bytes, crash_mode ? "<p>crash</p>" : "<p>normal</p>");
    if (crash_mode) {
      // In crash mode each of the two Show calls asks the engine for the shown state. In normal
      // mode the engine is never asked, and the window stays hidden.
      EXPECT_EQ(engine.exec_states, (std::vector<UINT>{SCITER_WINDOW_STATE_SHOWN, SCITER_WINDOW_STATE_SHOWN}));
    } else {
      EXPECT_TRUE(engine.exec_states.empty());
      EXPECT_FALSE(IsWindowVisible(hwnd));
    }
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
  }
}

// Each LoadHtml opens the archive anew and closes the one before it, so after two loads exactly
// one archive is open, and it is the singleton's current handle.
TEST_F(MainWindowTest, ASecondLoadClosesThePreviousArchive) {
  auto window = Make(false);
  auto& state = FakeEngine::GetState();
  const int opened = state.archives_opened, closed = state.archives_closed;
  window->LoadHtml();
  window->LoadHtml();
  EXPECT_EQ(state.archives_opened - opened, 2);
  EXPECT_EQ(state.archives_closed - closed, 1);
  EXPECT_EQ(state.open_archives.size(), 1u);
  EXPECT_EQ(state.open_archives.back(), sciter::archive::instance().handle());
  SendMessageW(window->get_hwnd(), WM_CLOSE, 0, 0);
}

TEST_F(MainWindowTest, ShowCentresTheWindowOnThePrimaryScreen) {
  auto window = Make(false);
  HWND hwnd = window->get_hwnd();
  window->Show();
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.right - rect.left, 400);
  EXPECT_EQ(rect.bottom - rect.top, 300);
  // Each edge is half the leftover screen space; on a 1920x1080 screen the window lands at left
  // 760 and top 390.
  EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - 400) / 2);
  EXPECT_EQ(rect.top, (GetSystemMetrics(SM_CYSCREEN) - 300) / 2);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// At a large scale on a small screen the window is larger than the screen:
// its title bar and left edge stay on the screen, its size stays.
TEST_F(MainWindowTest, AWindowLargerThanTheScreenKeepsItsTopLeftOnTheScreen) {
  auto window = Make(false);
  HWND hwnd = window->get_hwnd();
  // Plain centring would place this window at half of minus 8 and half of minus 6, that is at (-4,
  // -3). The test expects Show to pin it at (0, 0) instead.
  const int w = GetSystemMetrics(SM_CXSCREEN) + 8, h = GetSystemMetrics(SM_CYSCREEN) + 6;
  ASSERT_TRUE(SetWindowPos(hwnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER));
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  // If the system capped the size, the window would no longer be larger than the screen and the
  // checks below would prove nothing.
  ASSERT_EQ(rect.right - rect.left, w) << "the system limited the window's size";
  window->Show();
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right - rect.left, w);
  EXPECT_EQ(rect.bottom - rect.top, h);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
}

// In crash mode WM_CLOSE calls the release callback once with true, and the published global is
// withdrawn and destroyed in that step. After that, the engine destroys the HWND and deletes the
// window object.
TEST_F(MainWindowTest, CloseReleasesTheGlobalsAndTheEngineLetsTheWindowGo) {
  Logging::Testing::LogCapture log;
  std::vector<std::string> journal;
  auto* global = new TestAsset(nullptr, &journal);
  ASSERT_TRUE(Installer::Script::PublishGlobal(global));
  std::vector<bool> release_calls;

  int window_destroyed = 0;
  // Counts destructor runs, so the test can see exactly when the window object is deleted.
  struct CountedWindow : MainWindow {
    CountedWindow(int* d, std::span<const BYTE> a, ReleaseGlobals r) : MainWindow(true, a, std::move(r)), d_(d) {}
    ~CountedWindow() override { ++*d_; }
    int* d_;
  };
  HWND hwnd = nullptr;
  {
    // The callback records its mode flag and withdraws the global published above.
    sciter::om::hasset<CountedWindow> window(new CountedWindow(&window_destroyed, Bytes(archive_), [&](bool crash_mode) {
      release_calls.push_back(crash_mode);
      Installer::Script::WithdrawGlobal(global);
    }));
    hwnd = window->get_hwnd();
    window->Show();
  }
  // Only the engine holds the window now.
  EXPECT_EQ(window_destroyed, 0);
  SendMessageW(hwnd, WM_CLOSE, 0, 0);

  EXPECT_EQ(release_calls, std::vector<bool>{true});
  EXPECT_EQ(journal, (std::vector<std::string>{"before release", "destroyed"}));
  EXPECT_TRUE(log.Contains("[on_message]: window closed"));
  // IsWindow is false once the HWND has been destroyed.
  EXPECT_FALSE(IsWindow(hwnd));  // the close was left to the engine
  EXPECT_EQ(window_destroyed, 1);
}

// The key handler logs every key-down and returns false, which leaves each key to the engine.
TEST_F(MainWindowTest, KeysAreLoggedAndNeverConsumed) {
  Logging::Testing::LogCapture log;
  auto window = Make(false);
  window->Show();
  FakeEngine::Window& engine = Engine(window->get_hwnd());
  for (UINT key : {UINT('A'), UINT(VK_RETURN)}) {
    KEY_PARAMS params{KEY_DOWN, nullptr, key, 0};
    // Calls the element procedure the engine registered, the way the engine would for a key-down
    // event.
    EXPECT_FALSE(engine.proc(engine.tag, nullptr, HANDLE_KEY, &params));
  }
  EXPECT_EQ(log.Count("handle key"), 2);
  SendMessageW(window->get_hwnd(), WM_CLOSE, 0, 0);
}

// Subsystems 0 to 3 map to DOM, CSSS, CSS and SCRIPT, and higher numbers map to UNKNOWN-SUBSYSTEM.
// Severities 0 to 2 map to INFO, WARNING and ERROR; any other severity is labelled
// UNKNOWN-SEVERITY and logged at error level, as in the case {3, 7}.
TEST(SciterLoggerTest, DiagnosticsGoToTheLogWithClampedNamesAndLevels) {
  Installer::SciterLogger& logger = Installer::SciterLogger::Install();
  const struct {
    UINT subsystem, severity;
    const char* level;
    const char* text;
  } cases[] = {
      {0, 0, "[info]", "INFO: DOM: message"},
      {1, 1, "[warning]", "WARNING: CSSS: message"},
      {2, 2, "[error]", "ERROR: CSS: message"},
      {3, 3, "[error]", "UNKNOWN-SEVERITY: SCRIPT: message"},
      {3, 7, "[error]", "UNKNOWN-SEVERITY: SCRIPT: message"},
      {4, 1, "[warning]", "WARNING: UNKNOWN-SUBSYSTEM: message"},
      {9, 0, "[info]", "INFO: UNKNOWN-SUBSYSTEM: message"},
  };
  for (const auto& c : cases) {
    Logging::Testing::LogCapture log;
    // A length of 7 takes just "message" from the longer text.
    logger.output(c.subsystem, c.severity, L"message and more", 7);  // only the given length counts
    const std::string expected = std::string(c.level) + " [";
    // rfind with position 0 returns 0 only when the log text starts with the level tag.
    EXPECT_EQ(log.Text().rfind(expected, 0), 0u) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("[SciterLogger::output]: ") + c.text)) << log.Text();
    EXPECT_FALSE(log.Contains("message and")) << log.Text();
  }
}

// Install returns the same object every time. The count may grow by at most one, because an
// earlier test may already have registered the sink.
TEST(SciterLoggerTest, TheSinkIsRegisteredOnceAndStillListensAtEngineShutdown) {
  auto& state = FakeEngine::GetState();
  const int setups = state.debug_setups;
  Installer::SciterLogger& first = Installer::SciterLogger::Install();
  Installer::SciterLogger& second = Installer::SciterLogger::Install();
  EXPECT_EQ(&first, &second);
  EXPECT_LE(state.debug_setups - setups, 1);
  EXPECT_EQ(state.debug_param, static_cast<sciter::debug_output*>(&first));

  Logging::Testing::LogCapture log;
  // The shutdown message still reaches the log, so the sink is still registered when the engine
  // shuts down.
  SAPI()->SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  EXPECT_TRUE(log.Contains("INFO: DOM: engine shut down"));
}

}  // namespace
}  // namespace InstallerTests
