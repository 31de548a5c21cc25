// The installer's page (resources/ui) in the real engine, with stand-ins of
// the native globals in script (page_test_globals.js): the language selector
// over GetLanguages, the page each kernel event leads to, what the buttons
// report and set.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine_fixture.h"
#include "probe_asset.h"

namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the result is an empty string, which the serve callback then treats as "not found".
std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Drives one engine window showing the UI folder's index.html. The probe is published as a global
// asset, and page-test-globals.js is injected ahead of the page's own script. Tests talk to the
// page only through Ask, which invokes the function the probe keeps. They read what the page
// called through Calls. The serve lambda captures this and the callback receives the address of
// host_, so an instance must stay where it was constructed and must not be copied.
class InstallerPage {
 public:
  // config: the stand-ins' answers, as a script object literal.
  explicit InstallerPage(const std::string& config) {
    // The probe is registered before the window exists and before the load, so it is already in
    // place when the page's scripts first run.
    api_ = EngineTable();
    api_->SciterSetGlobalAsset(&probe.record);
    host_.serve = [this, config](const std::wstring& url, std::string& data) {
      const std::wstring prefix = L"this://app/";
      // rfind with position 0 can only match at the start, so this is a starts-with test.
      if (url.rfind(prefix, 0) != 0) return false;
      std::string item(url.begin() + prefix.size(), url.end());
      if (item == "page-test-globals.js") {
        // The config text is pasted verbatim after "var PAGE_TEST = ", so it must be a valid
        // script expression. The file itself follows, and it sees PAGE_TEST already defined.
        data = "var PAGE_TEST = " + config + ";\n" + ReadFile(QUORRA_PAGE_TEST_GLOBALS);
        return true;
      }
      // Any other item is read from the UI folder. A missing file reads as empty and is declined
      // below.
      data = ReadFile(std::string(QUORRA_UI_FOLDER) + "/" + item);
      if (item == "index.html") {
        // The stand-ins come before the page's own script.
        const std::string own = "<script src=\"index.js\"></script>";
        // Only this exact tag is recognised. If the page's markup differs, index.html is declined
        // rather than served without the injected script.
        size_t at = data.find(own);
        if (at == std::string::npos) return false;
        // The insertion happens at the tag's offset, so the injected script comes before the
        // page's own script.
        data.insert(at, "<script src=\"page-test-globals.js\"></script>");
      }
      return !data.empty();
    };
    // A top-level window with a title bar, resizing and controls. No parent, frame or delegate is
    // given.
    hwnd = api_->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE | SW_CONTROLS, nullptr, nullptr, nullptr, nullptr);
    // Every resource request from this window goes through MemoryHost with host_ as its parameter.
    // That is how the serve lambda above gets consulted.
    api_->SciterSetCallback(hwnd, MemoryHost::Callback, &host_);
    // The load result is kept so that each test can assert on it before asking anything.
    loaded = api_->SciterLoadFile(hwnd, L"this://app/index.html");
  }
  // Teardown runs in three steps. The kept function value is cleared first, while the window that
  // loaded the script still exists. Then the window is destroyed, and finally the global asset is
  // released.
  ~InstallerPage() {
    api_->ValueClear(&probe.kept);
    // The page may already have closed its own window (see Closes), so it is destroyed only if it
    // still exists.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    api_->SciterReleaseGlobalAsset(&probe.record);
  }

  // Runs a command of the stand-ins' test function; its answer.
  std::wstring Ask(std::vector<std::wstring> args) {
    // values owns the converted strings and keeps them alive until the invoke returns. argv holds
    // the VALUE structs that are passed in.
    std::vector<Value> values(args.size());
    std::vector<VALUE> argv;
    for (size_t i = 0; i < args.size(); ++i) {
      SetText(&values[i], args[i]);
      argv.push_back(values[i].v);
    }
    Value result;
    // The kept function is called with no "this" and no URL. Any engine failure gives "<not
    // called>", so an expectation fails visibly instead of matching an empty answer.
    if (api_->ValueInvoke(&probe.kept, nullptr, static_cast<UINT>(argv.size()), argv.data(), &result, nullptr) != HV_OK)
      return L"<not called>";
    return Text(&result);
  }

  // The calls recorded since the last look.
  std::vector<std::wstring> Calls() {
    // Returns only the log entries past seen_. For example, with 5 entries logged and seen_ at 3,
    // entries 3 and 4 are returned and seen_ becomes 5. Calling this and ignoring the result
    // therefore skips everything logged so far. The log must only grow.
    std::vector<std::wstring> out(probe.log.begin() + static_cast<std::ptrdiff_t>(seen_), probe.log.end());
    seen_ = probe.log.size();
    return out;
  }

  // The page's language selector, when it shows one.
  HWND Selector() {
    // Walks the window's direct children. It takes the first visible one whose class is ComboBox,
    // compared case-insensitively. Class names are cut at 31 characters.
    for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t name[32] = {};
      GetClassNameW(child, name, 32);
      if (IsWindowVisible(child) && _wcsicmp(name, L"ComboBox") == 0) return child;
    }
    return nullptr;
  }

  // Lets the engine act on what the page asked for; true once the window is gone.
  bool Closes() {
    // Allows at most 500 rounds of draining this thread's messages and sleeping 10 ms, about five
    // seconds plus handling time. It returns early once the window is gone.
    for (int i = 0; i < 500 && IsWindow(hwnd); ++i) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      Sleep(10);
    }
    return !IsWindow(hwnd);
  }

  // As a user's choice in the list.
  void Choose(int index) {
    HWND combo = Selector();
    // Setting the selection this way sends no CBN_SELCHANGE on its own. The notification is
    // therefore sent to the parent by hand, as a user's pick would send it. A selector must be
    // showing, or the messages go to a null handle.
    SendMessageW(combo, CB_SETCURSEL, index, 0);
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }

  // Public so that tests and the destructor can reach the probe's log and its kept function.
  Probe probe;
  HWND hwnd = nullptr;
  // The result of SciterLoadFile from the constructor.
  bool loaded = false;

 private:
  ISciterAPI* api_ = nullptr;
  MemoryHost host_;
  // How many probe.log entries Calls has already handed out.
  size_t seen_ = 0;
};

TEST(InstallerPage, TheLanguageSelectorOffersTheCataloguesAndSwitchesTheTexts) {
  // The refuse list names a language the Localizer will decline. It is used further down, where
  // Klingon is chosen.
  InstallerPage page(R"({language: 'German', languages: ['English', 'German', 'Japanese', 'Klingon'], refuse: ['Klingon']})");
  ASSERT_TRUE(page.loaded);
  // The page shows the window itself, translated, and starts the detection.
  EXPECT_TRUE(IsWindowVisible(page.hwnd));
  EXPECT_FALSE(IsIconic(page.hwnd));
  // Loading alone records these two calls in this order: the saved language is applied first, then
  // detection starts.
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"SetLanguage German", L"ScenarioDetector.Start"}));
  EXPECT_EQ(page.Ask({L"page"}), L"detecting");
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[German] Checking your computer…");
  EXPECT_EQ(page.Ask({L"text", L"#install"}), L"[German/button] Install");
  EXPECT_EQ(page.Ask({L"text", L"#language-label"}), L"[German/label] Language");

  // Each language by its own name, a name without one as it is; the current one chosen.
  ASSERT_NE(page.Selector(), nullptr);
  // In these expected strings, "|" separates entries and "*" marks the chosen one. German appears
  // as Deutsch, and Klingon, which has no own name, appears as it is.
  EXPECT_EQ(ListItems(page.Selector()), L"English|*Deutsch|日本語|Klingon");

  // A choice goes to the Localizer; its event re-translates the page.
  page.Choose(2);
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Language detecting Japanese",
                                                      L"SetCurrentLanguage Japanese", L"SetLanguage Japanese"}));
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[Japanese] Checking your computer…");
  EXPECT_EQ(page.Ask({L"text", L"#install"}), L"[Japanese/button] Install");
  EXPECT_EQ(ListItems(page.Selector()), L"English|Deutsch|*日本語|Klingon");

  // A language the Localizer refuses: the selector goes back, the texts stay.
  page.Choose(3);
  // The refused choice reaches SetCurrentLanguage, but no SetLanguage follows it.
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Language detecting Klingon", L"SetCurrentLanguage Klingon"}));
  EXPECT_EQ(ListItems(page.Selector()), L"English|Deutsch|*日本語|Klingon");
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[Japanese] Checking your computer…");

  // A change made elsewhere moves the selector too.
  page.Ask({L"switch", L"English"});
  EXPECT_EQ(ListItems(page.Selector()), L"*English|Deutsch|日本語|Klingon");
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[English] Checking your computer…");

  // The last page's title, set from script, follows a change too.
  page.Ask({L"fire", L"ScenarioExecutor", L"finished", L"[6]"});
  EXPECT_EQ(page.Ask({L"text", L"#done-title"}), L"[English] Repair complete");
  page.Ask({L"switch", L"German"});
  EXPECT_EQ(page.Ask({L"text", L"#done-title"}), L"[German] Repair complete");
}

TEST(InstallerPage, WithoutLanguagesThereIsNoSelectorAndAMinimizedRunStaysMinimized) {
  // No languages in the config, so the selector never appears.
  InstallerPage page("{minimized: true}");
  ASSERT_TRUE(page.loaded);
  EXPECT_EQ(page.Selector(), nullptr);
  EXPECT_TRUE(IsIconic(page.hwnd));
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[English] Checking your computer…");
}

TEST(InstallerPage, EachKernelEventLeadsToItsPage) {
  // The C++ text D:\\\\Apps becomes the script literal 'D:\\Apps', which is the string D:\Apps
  // checked in the first case.
  InstallerPage page("{installDir: 'D:\\\\Apps', online: false}");
  ASSERT_TRUE(page.loaded);
  // Offline from the start: no detection until the connection comes.
  EXPECT_EQ(page.Ask({L"page"}), L"offline");
  // Offline at load: only the language is set, and ScenarioDetector.Start waits for the online
  // event.
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"SetLanguage English"}));
  page.Ask({L"online", L"true"});
  EXPECT_EQ(page.Ask({L"page"}), L"detecting");
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"ScenarioDetector.Start"}));

  // One event fired at the page, the page it should show, and optionally an element and its
  // expected text. A null element means only the page name is checked.
  struct Case {
    const wchar_t* object;
    const wchar_t* event;
    const wchar_t* args;
    const wchar_t* page;
    const wchar_t* element;  // and its text (or a field's value)
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"ScenarioDetector", L"finished", L"[\"Install\"]", L"welcome", L"#folder", L"D:\\Apps"},
      {L"ScenarioDetector", L"finished", L"[\"Modify\"]", L"modify", nullptr, nullptr},
      {L"ScenarioDetector", L"finished", L"[\"LatestVersion\"]", L"latest", nullptr, nullptr},
      {L"ScenarioDetector", L"finished", L"[\"UnsupportedSystem\"]", L"unsupported", nullptr, nullptr},
      {L"ScenarioDetector", L"finished", L"[\"Unknown\"]", L"error", L"#error-title",
       L"[English] The installer could not find out what to do."},
      {L"ScenarioDetector", L"error", L"[\"no update service\"]", L"error", L"#error-text", L"no update service"},
      {L"ScenarioExecutor", L"another-installation-in-progress", L"[]", L"busy", nullptr, nullptr},
      {L"ScenarioExecutor", L"error", L"[1, \"disk full\"]", L"error", L"#error-text", L"disk full"},
      {L"ScenarioExecutor", L"finished", L"[1]", L"finish", nullptr, nullptr},
      {L"ScenarioExecutor", L"finished", L"[2]", L"done", L"#done-title", L"[English] Tessaly Quorra was removed"},
      {L"ScenarioExecutor", L"finished", L"[6]", L"done", L"#done-title", L"[English] Repair complete"},
      {L"ScenarioExecutor", L"interrupted", L"[1]", L"done", L"#done-title", L"[English] The installation was cancelled"},
  };
  // All cases run on the same page in table order, so each event arrives on whatever page the
  // previous case left.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.object) + L" " + c.event + L" " + c.args);
    page.Ask({L"fire", c.object, c.event, c.args});
    EXPECT_EQ(page.Ask({L"page"}), c.page);
    if (c.element) {
      std::wstring shown = page.Ask({L"text", c.element});
      // #folder is an input field, so its value is compared rather than its text.
      if (std::wstring(c.element) == L"#folder") shown = page.Ask({L"value", c.element});
      EXPECT_EQ(shown, c.text);
    }
  }
  // Connection lost and back: the page it left comes again.
  page.Ask({L"online", L"false"});
  EXPECT_EQ(page.Ask({L"page"}), L"offline");
  page.Ask({L"online", L"true"});
  // After the last case the page was "done", and coming back online returns there without starting
  // detection again, so no calls are recorded.
  EXPECT_EQ(page.Ask({L"page"}), L"done");
  EXPECT_EQ(page.Calls(), std::vector<std::wstring>{});

  // The self-update's request hides the window; a new installer that then
  // fails to start shows it again, with the error.
  EXPECT_TRUE(IsWindowVisible(page.hwnd));
  page.Ask({L"fire", L"ScenarioExecutor", L"hide-window-request"});
  EXPECT_FALSE(IsWindowVisible(page.hwnd));
  EXPECT_TRUE(IsWindow(page.hwnd));
  page.Ask({L"fire", L"ScenarioExecutor", L"error", L"[4, \"failed to launch installer\"]"});
  EXPECT_TRUE(IsWindowVisible(page.hwnd));
  EXPECT_EQ(page.Ask({L"page"}), L"error");
  // Once the new installer runs, this run ends: the hidden window closes.
  page.Ask({L"fire", L"ScenarioExecutor", L"hide-window-request"});
  page.Ask({L"fire", L"ScenarioExecutor", L"finished", L"[4]"});
  // Closes pumps messages, giving the page time to close its hidden window after finished with
  // scenario 4.
  EXPECT_TRUE(page.Closes()) << "the old installer's hidden window stays";
}

TEST(InstallerPage, ButtonsReportTheirClicksAndSetTheJob) {
  InstallerPage page("{}");
  ASSERT_TRUE(page.loaded);
  page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"});
  // Discards the calls made during loading and detection, so the expectations below see only the
  // clicks.
  page.Calls();

  // One translated sentence, its links made by the page.
  EXPECT_EQ(page.Ask({L"text", L"#consent"}),
            L"[English] By installing you accept the licence agreement and the privacy policy.");
  EXPECT_EQ(page.Ask({L"text", L"#licence"}), L"licence agreement");
  EXPECT_EQ(page.Ask({L"text", L"#privacy"}), L"privacy policy");

  // The licence and privacy links open through the Redirector, which reports them.
  page.Ask({L"click", L"#licence"});
  page.Ask({L"click", L"#privacy"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"RedirectTo eula Licence welcome", L"RedirectTo privacy Privacy welcome"}));

  // An untouched default folder is not given again (the executor would append
  // its folders a second time); a typed one is.
  page.Ask({L"check", L"#shortcut", L"false"});
  page.Ask({L"click", L"#install"});
  // Unchecking #shortcut shows up as CreateDesktopShortcut = false. With the folder untouched, no
  // InstallDir line appears.
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Install welcome -",
                                                      L"ScenarioExecutor.CreateDesktopShortcut = false",
                                                      L"ScenarioExecutor.Start"}));
  EXPECT_EQ(page.Ask({L"page"}), L"progress");

  // Progress: the component and the percent.
  page.Ask({L"fire", L"ScenarioExecutor", L"progress-changed",
            L"[{\"component_index\": 0, \"components_count\": 2, \"current_component_type\": \"Application\", "
            L"\"downloading\": true, \"description\": \"\", \"position\": 0.55}]"});
  // position 0.55 is shown as 55%, and component_index 0 of components_count 2 appears as (1/2).
  EXPECT_EQ(page.Ask({L"text", L"#percent"}), L"55%");
  EXPECT_EQ(page.Ask({L"text", L"#progress-step"}), L"[English] Downloading Tessaly Quorra (1/2)");

  // Cancel asks once.
  page.Ask({L"click", L"#cancel"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Cancel progress -", L"ScenarioExecutor.Interrupt"}));
  EXPECT_EQ(page.Ask({L"disabled", L"#cancel"}), L"true");

  // Finish: no start, so no scan (its box goes grey); then a start without a scan.
  page.Ask({L"fire", L"ScenarioExecutor", L"finished", L"[1]"});
  // After finished with scenario 1 the scan box starts enabled. Each #launch click flips it, so
  // two clicks bring it back.
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"false");
  page.Ask({L"click", L"#launch"});
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"true");
  page.Ask({L"click", L"#launch"});
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"false");
  page.Ask({L"check", L"#scan", L"false"});
  page.Ask({L"click", L"#finish-button"});
  // The calls made at finish are LaunchDesktop = true, after two launch clicks, and StartScan =
  // false, from the unchecked box.
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Finish finish -", L"ScenarioExecutor.LaunchDesktop = true",
                                                      L"ScenarioExecutor.StartScan = false"}));
}

TEST(InstallerPage, ATypedFolderIsGivenWithoutTheFoldersTheExecutorAppends) {
  struct Case {
    const wchar_t* typed;
    std::vector<std::wstring> calls;
  };
  // The three calls every case shares. InstallDir is expected between the click and the shortcut
  // only when the folder counts as typed.
  const std::wstring install = L"trackClick Install welcome -", shortcut = L"ScenarioExecutor.CreateDesktopShortcut = true",
                     start = L"ScenarioExecutor.Start";
  // Each expected InstallDir is the typed path with a trailing \Pellworth\Quorra removed, in any
  // letter case and with or without a final backslash. For example, "D:\Apps\Pellworth\Quorra\"
  // gives D:\Apps. The unchanged default gives no InstallDir at all, and "QuorraX" does not match,
  // so it is kept whole.
  const Case cases[] = {
      {L"C:\\Program Files\\Pellworth\\Quorra", {install, shortcut, start}},
      {L"D:\\Apps", {install, L"ScenarioExecutor.InstallDir = D:\\Apps", shortcut, start}},
      {L"D:\\Apps\\Pellworth\\Quorra\\", {install, L"ScenarioExecutor.InstallDir = D:\\Apps", shortcut, start}},
      {L"d:\\apps\\pellworth\\quorra", {install, L"ScenarioExecutor.InstallDir = d:\\apps", shortcut, start}},
      {L"D:\\Pellworth\\QuorraX", {install, L"ScenarioExecutor.InstallDir = D:\\Pellworth\\QuorraX", shortcut, start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // A fresh page for each case, so a folder typed in one case cannot carry over into the next.
    InstallerPage page("{installDir: 'C:\\\\Program Files\\\\Pellworth\\\\Quorra'}");
    ASSERT_TRUE(page.loaded);
    page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"});
    EXPECT_EQ(page.Ask({L"value", L"#folder"}), L"C:\\Program Files\\Pellworth\\Quorra");
    page.Calls();
    page.Ask({L"type", L"#folder", c.typed});
    page.Ask({L"click", L"#install"});
    EXPECT_EQ(page.Calls(), c.calls);
  }
}

TEST(InstallerPage, ModifyOffersRepairAndRemoveWithItsPage) {
  struct Case {
    const char* config;
    const wchar_t* button;
    std::vector<std::wstring> calls;
    const wchar_t* page;
  };
  // skipUninstallPage decides whether Remove stops on the uninstall page or starts the executor at
  // once.
  const Case cases[] = {
      {"{}", L"#repair",
       {L"trackClick Repair modify -", L"ScenarioDetector.Scenario = Repair", L"ScenarioExecutor.Start"}, L"progress"},
      {"{}", L"#remove", {L"trackClick Remove modify -", L"ScenarioDetector.Scenario = Uninstall"}, L"uninstall"},
      {"{skipUninstallPage: true}", L"#remove",
       {L"trackClick Remove modify -", L"ScenarioDetector.Scenario = Uninstall", L"ScenarioExecutor.Start"}, L"progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + std::string(c.button, c.button + wcslen(c.button)));
    InstallerPage page(c.config);
    ASSERT_TRUE(page.loaded);
    page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Modify\"]"});
    page.Calls();
    page.Ask({L"click", c.button});
    EXPECT_EQ(page.Calls(), c.calls);
    EXPECT_EQ(page.Ask({L"page"}), c.page);
  }
}

TEST(InstallerPage, TheProgressTitleNamesTheJobAndKeepsItInAnotherLanguage) {
  struct Case {
    const char* config;
    const wchar_t* detected;
    const wchar_t* button;  // clicked on the page the detection led to, if any
    const wchar_t* title;
  };
  const Case cases[] = {
      {"{}", L"Install", L"#install", L"Installing Tessaly Quorra"},
      {"{}", L"Update", nullptr, L"Updating Tessaly Quorra"},
      {"{}", L"InstallerUpdate", nullptr, L"Updating the installer"},
      {"{}", L"Repair", nullptr, L"Repairing Tessaly Quorra"},
      {"{skipUninstallPage: true}", L"Uninstall", nullptr, L"Removing Tessaly Quorra"},
      {"{}", L"Modify", L"#repair", L"Repairing Tessaly Quorra"},
      {"{skipUninstallPage: true}", L"Modify", L"#remove", L"Removing Tessaly Quorra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.detected) + L" " + (c.button ? c.button : L""));
    // Inserts the languages after the opening brace. For example, "{}" becomes "{languages:
    // ['English', 'German'], }" and "{skipUninstallPage: true}" becomes "{languages: ['English',
    // 'German'], skipUninstallPage: true}".
    InstallerPage page(std::string(c.config).insert(1, "languages: ['English', 'German'], "));
    ASSERT_TRUE(page.loaded);
    page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"" + std::wstring(c.detected) + L"\"]"});
    // Install and Modify lead to a page with a button first. The other detected jobs go straight
    // to progress.
    if (c.button) page.Ask({L"click", c.button});
    EXPECT_EQ(page.Ask({L"page"}), L"progress");
    EXPECT_EQ(page.Ask({L"text", L"#progress-title"}), std::wstring(L"[English] ") + c.title);
    page.Ask({L"switch", L"German"});
    EXPECT_EQ(page.Ask({L"text", L"#progress-title"}), std::wstring(L"[German] ") + c.title);
  }
}

TEST(InstallerPage, TheErrorPageSaysWhatFailedAndWhatToDoWithTheKernelsTextAsADetail) {
  InstallerPage page("{language: 'German', languages: ['English', 'German']}");
  ASSERT_TRUE(page.loaded);
  page.Ask({L"fire", L"ScenarioDetector", L"error", L"[\"failed to get server components info\"]"});
  EXPECT_EQ(page.Ask({L"page"}), L"error");
  EXPECT_EQ(page.Ask({L"text", L"#error-title"}), L"[German] The installer could not find out what to do.");
  EXPECT_EQ(page.Ask({L"text", L"#error-advice"}),
            L"[German] Check that your computer is connected to the internet, then run the installer again. "
            L"If it fails again, restart your computer first.");
  EXPECT_EQ(page.Ask({L"text", L"#error-detail-label"}), L"[German] Technical details");
  // The kernel's own text is shown untranslated, before and after the language switch.
  EXPECT_EQ(page.Ask({L"text", L"#error-text"}), L"failed to get server components info");
  page.Ask({L"switch", L"English"});
  EXPECT_EQ(page.Ask({L"text", L"#error-title"}), L"[English] The installer could not find out what to do.");
  EXPECT_EQ(page.Ask({L"text", L"#error-text"}), L"failed to get server components info");

  // What failed follows the executor's scenario.
  const std::pair<const wchar_t*, const wchar_t*> failures[] = {
      {L"1", L"Tessaly Quorra could not be installed"}, {L"2", L"Tessaly Quorra could not be removed"},
      {L"3", L"Tessaly Quorra could not be updated"}, {L"4", L"The installer could not update itself"},
      {L"6", L"Tessaly Quorra could not be repaired"}};
  for (const auto& [scenario, title] : failures) {
    SCOPED_TRACE(scenario);
    // Each number is the executor's scenario, sent with the same detail. For example, [4, "error
    // 1603"] must give the self-update title.
    page.Ask({L"fire", L"ScenarioExecutor", L"error", L"[" + std::wstring(scenario) + L", \"error 1603\"]"});
    EXPECT_EQ(page.Ask({L"text", L"#error-title"}), std::wstring(L"[English] ") + title);
    EXPECT_EQ(page.Ask({L"text", L"#error-text"}), L"error 1603");
  }
}

TEST(InstallerPage, WithoutAWorkingTranslatorThePageShowsItsOwnWords) {
  // With noLocale set, the page falls back to its own words, which carry no [language] prefix.
  InstallerPage page("{noLocale: true}");
  ASSERT_TRUE(page.loaded);
  EXPECT_EQ(page.Ask({L"page"}), L"detecting");
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"Checking your computer…");
  page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"});
  EXPECT_EQ(page.Ask({L"text", L"#install"}), L"Install");
  EXPECT_EQ(page.Ask({L"text", L"#consent"}), L"By installing you accept the licence agreement and the privacy policy.");
}

TEST(InstallerPage, TheProgressPageShowsTheStepHowFarAndTheTimeLeft) {
  InstallerPage page("{}");
  ASSERT_TRUE(page.loaded);
  page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"});
  page.Ask({L"click", L"#install"});
  // Fires one progress-changed event for a step out of 2. std::to_wstring writes 0.10 as 0.100000,
  // which is still valid JSON.
  auto progress = [&](int index, bool downloading, double position) {
    page.Ask({L"fire", L"ScenarioExecutor", L"progress-changed",
              L"[{\"component_index\": " + std::to_wstring(index) +
                  L", \"components_count\": 2, \"current_component_type\": \"Application\", \"downloading\": " +
                  (downloading ? L"true" : L"false") + L", \"description\": \"\", \"position\": " +
                  std::to_wstring(position) + L"}]"});
  };
  progress(0, true, 0.10);
  EXPECT_EQ(page.Ask({L"text", L"#progress-step"}), L"[English] Downloading Tessaly Quorra (1/2)");
  EXPECT_EQ(page.Ask({L"text", L"#percent"}), L"10%");
  EXPECT_EQ(page.Ask({L"text", L"#time-left"}), L"");  // no pace yet
  // Advances the page's clock by 10000, the 10 seconds the comment below counts with.
  page.Ask({L"clock", L"10000"});
  progress(0, true, 0.20);  // 10 points in 10 s: 80 s to go
  EXPECT_EQ(page.Ask({L"text", L"#time-left"}), L"[English] About 2 min left");
  page.Ask({L"clock", L"10000"});
  progress(0, true, 0.95);
  EXPECT_EQ(page.Ask({L"text", L"#time-left"}), L"[English] Less than a minute left");
  // The next step starts its own pace.
  progress(1, false, 0.05);
  EXPECT_EQ(page.Ask({L"text", L"#progress-step"}), L"[English] Installing Tessaly Quorra (2/2)");
  EXPECT_EQ(page.Ask({L"text", L"#percent"}), L"5%");
  EXPECT_EQ(page.Ask({L"text", L"#time-left"}), L"");
}

TEST(InstallerPage, CancelBeforeAnythingChangedClosesTheWindow) {
  for (const wchar_t* detected : {L"Install", L"Modify"}) {
    SCOPED_TRACE(detected);
    InstallerPage page("{}");
    ASSERT_TRUE(page.loaded);
    page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"" + std::wstring(detected) + L"\"]"});
    const std::wstring shown = page.Ask({L"page"});
    page.Calls();
    // The selector is built from the page's name. For example, "#welcome button.cancel" is used
    // when detection led to welcome.
    page.Ask({L"click", L"#" + shown + L" button.cancel"});
    // Cancel on these pages only reports the click. No Interrupt is sent, because nothing has
    // started yet.
    EXPECT_EQ(page.Calls(), std::vector<std::wstring>{L"trackClick Cancel " + shown + L" -"});
    EXPECT_TRUE(page.Closes());
  }
}

struct Box {
  int left = 0, top = 0, width = 0, height = 0;
  // middle uses integer division. For example, top 20 and height 17 give 28.
  int right() const { return left + width; }
  int bottom() const { return top + height; }
  int middle() const { return top + height / 2; }
};

// Parses "left top width height" groups separated by ";". A group that does not scan as four
// integers is skipped, so "10 20 30 40;bad" yields one box and an empty answer yields none.
std::vector<Box> Boxes(const std::wstring& text) {
  std::vector<Box> out;
  std::wstringstream in(text);
  std::wstring one;
  while (std::getline(in, one, L';')) {
    Box b;
    if (swscanf(one.c_str(), L"%d %d %d %d", &b.left, &b.top, &b.width, &b.height) == 4) out.push_back(b);
  }
  return out;
}

int FontHeight(HWND control) {
  LOGFONTW font{};
  // Reads the font the control reports. If it reports none, GetObjectW fills nothing and the
  // height stays 0.
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font.lfHeight;
}

// Same search as InstallerPage::Selector, but for any class name. It returns the first visible
// direct child of that class, or null.
HWND Child(HWND parent, const wchar_t* cls) {
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[32] = {};
    GetClassNameW(child, name, 32);
    if (IsWindowVisible(child) && _wcsicmp(name, cls) == 0) return child;
  }
  return nullptr;
}

// Every page fills the window: content from the top, the buttons in a bar
// along the bottom, right-aligned in the order of the page (primary first,
// Cancel last); the header's icon, name and language choice on one line; a
// check box on its text's line. Screenshots of the pages stay beside the
// test as page-NAME.bmp.
TEST(InstallerPage, EveryPageFillsTheWindowWithItsButtonsInTheBottomBar) {
  InstallerPage page("{languages: ['English', 'German']}");
  ASSERT_TRUE(page.loaded);
  RECT client{};
  GetClientRect(page.hwnd, &client);
  // The first box the page reports for the selector. An element that is not found gives an
  // all-zero box, so the checks below fail instead of indexing an empty vector.
  auto box = [&](const std::wstring& selector) {
    auto all = Boxes(page.Ask({L"rect", selector}));
    return all.empty() ? Box{} : all[0];
  };

  // The header: one line, the selector's text in the page's font.
  const Box logo = box(L"#logo"), brand = box(L"#brand"), label = box(L"#language-label"), select = box(L"#language");
  // The header checks: the logo is 32 wide and centred near y 28. The brand, label and selector
  // share its centre within 2 pixels.
  EXPECT_EQ(logo.width, 32);
  EXPECT_NEAR(logo.middle(), 28, 2);
  for (const Box& b : {brand, label, select}) EXPECT_NEAR(b.middle(), logo.middle(), 2);
  EXPECT_LT(logo.right(), brand.left);
  // The selector's right edge sits 24 pixels inside the client area, within 1 pixel.
  EXPECT_NEAR(select.right(), client.right - 24, 1);
  EXPECT_LT(label.right(), select.left);

  struct Step {
    std::vector<std::wstring> ask;  // what leads to the page
    const wchar_t* page;
  };
  // Steps run in order on one page, each starting from where the last one left. An empty page
  // name, as after #retry, means the step is only performed, with nothing checked.
  const Step steps[] = {
      {{}, L"detecting"},
      {{L"online", L"false"}, L"offline"},
      {{L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"}, L"welcome"},
      {{L"fire", L"ScenarioDetector", L"finished", L"[\"Modify\"]"}, L"modify"},
      {{L"click", L"#remove"}, L"uninstall"},
      {{L"fire", L"ScenarioDetector", L"finished", L"[\"LatestVersion\"]"}, L"latest"},
      {{L"fire", L"ScenarioDetector", L"finished", L"[\"UnsupportedSystem\"]"}, L"unsupported"},
      {{L"fire", L"ScenarioExecutor", L"another-installation-in-progress"}, L"busy"},
      {{L"click", L"#retry"}, L""},
      {{L"fire", L"ScenarioExecutor", L"progress-changed",
        L"[{\"component_index\": 0, \"components_count\": 1, \"current_component_type\": \"Application\", "
        L"\"downloading\": true, \"description\": \"\", \"position\": 0.4}]"}, L"progress"},
      {{L"fire", L"ScenarioDetector", L"error", L"[\"failed to get server components info\"]"}, L"error"},
      {{L"fire", L"ScenarioExecutor", L"finished", L"[1]"}, L"finish"},
      {{L"fire", L"ScenarioExecutor", L"finished", L"[6]"}, L"done"},
  };
  for (const auto& step : steps) {
    if (!step.ask.empty()) page.Ask(step.ask);
    if (!*step.page) continue;
    SCOPED_TRACE(step.page);
    ASSERT_EQ(page.Ask({L"page"}), step.page);
    const std::wstring at = L"#" + std::wstring(step.page);
    // Asks the page to save a screenshot named page-NAME.bmp, for example page-welcome.bmp.
    page.Ask({L"shot", L"page-" + std::wstring(step.page) + L".bmp"});

    const Box bar = box(at + L" .bar"), content = box(at + L" .content");
    // The bar ends 12 pixels above the window's bottom, within 1 pixel. The content must end at
    // least 12 pixels above the bar.
    EXPECT_NEAR(bar.bottom() + 12, client.bottom, 1) << "the bar is not at the window's bottom";
    EXPECT_GT(bar.top, client.bottom / 2);
    EXPECT_LE(content.bottom(), bar.top - 12) << "the content runs under the bar";
    const auto buttons = Boxes(page.Ask({L"rects", at + L" .bar button"}));
    ASSERT_FALSE(buttons.empty());
    // The last button's right edge plus 21 must land within 2 pixels of the client's right minus
    // 24. For example, with a client right edge of 800, the last button ends near 755.
    EXPECT_NEAR(buttons.back().right() + 21, client.right - 24, 2) << "the buttons are not right-aligned";
    for (size_t i = 0; i < buttons.size(); ++i) {
      EXPECT_GE(buttons[i].top, bar.top);
      EXPECT_LE(buttons[i].bottom(), bar.bottom());
      // Buttons come back in page order and must not overlap, each starting right of the one
      // before.
      if (i > 0) EXPECT_LT(buttons[i - 1].right(), buttons[i].left);
    }
    if (std::wstring(step.page) == L"welcome") {
      // The check box on its text's line; the field's text in the page's font, as the selector's.
      EXPECT_NEAR(box(L"#shortcut").middle(), box(L"#welcome .check span").middle(), 1);
      ASSERT_NE(Child(page.hwnd, L"Edit"), nullptr);
      // The language selector and the folder field must use the same font height.
      EXPECT_EQ(FontHeight(page.Selector()), FontHeight(Child(page.hwnd, L"Edit")));
    }
  }
}

}  // namespace
