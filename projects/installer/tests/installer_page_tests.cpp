// The installer's page (resources/ui) in the real engine, with stand-ins of
// the native globals in script (page_test_globals.js): the language selector
// over GetLanguages, the page each kernel event leads to, what the buttons
// report and set.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine_fixture.h"
#include "probe_asset.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InstallerPage {
 public:
  // config: the stand-ins' answers, as a script object literal.
  explicit InstallerPage(const std::string& config) {
    api_ = EngineTable();
    api_->SciterSetGlobalAsset(&probe.record);
    host_.serve = [this, config](const std::wstring& url, std::string& data) {
      const std::wstring prefix = L"this://app/";
      if (url.rfind(prefix, 0) != 0) return false;
      std::string item(url.begin() + prefix.size(), url.end());
      if (item == "page-test-globals.js") {
        data = "var PAGE_TEST = " + config + ";\n" + ReadFile(QUORRA_PAGE_TEST_GLOBALS);
        return true;
      }
      data = ReadFile(std::string(QUORRA_UI_FOLDER) + "/" + item);
      if (item == "index.html") {
        // The stand-ins come before the page's own script.
        const std::string own = "<script src=\"index.js\"></script>";
        size_t at = data.find(own);
        if (at == std::string::npos) return false;
        data.insert(at, "<script src=\"page-test-globals.js\"></script>");
      }
      return !data.empty();
    };
    hwnd = api_->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE | SW_CONTROLS, nullptr, nullptr, nullptr, nullptr);
    api_->SciterSetCallback(hwnd, MemoryHost::Callback, &host_);
    loaded = api_->SciterLoadFile(hwnd, L"this://app/index.html");
  }
  ~InstallerPage() {
    api_->ValueClear(&probe.kept);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    api_->SciterReleaseGlobalAsset(&probe.record);
  }

  // Runs a command of the stand-ins' test function; its answer.
  std::wstring Ask(std::vector<std::wstring> args) {
    std::vector<Value> values(args.size());
    std::vector<VALUE> argv;
    for (size_t i = 0; i < args.size(); ++i) {
      SetText(&values[i], args[i]);
      argv.push_back(values[i].v);
    }
    Value result;
    if (api_->ValueInvoke(&probe.kept, nullptr, static_cast<UINT>(argv.size()), argv.data(), &result, nullptr) != HV_OK)
      return L"<not called>";
    return Text(&result);
  }

  // The calls recorded since the last look.
  std::vector<std::wstring> Calls() {
    std::vector<std::wstring> out(probe.log.begin() + static_cast<std::ptrdiff_t>(seen_), probe.log.end());
    seen_ = probe.log.size();
    return out;
  }

  // The page's language selector, when it shows one.
  HWND Selector() {
    for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t name[32] = {};
      GetClassNameW(child, name, 32);
      if (IsWindowVisible(child) && _wcsicmp(name, L"ComboBox") == 0) return child;
    }
    return nullptr;
  }

  // As a user's choice in the list.
  void Choose(int index) {
    HWND combo = Selector();
    SendMessageW(combo, CB_SETCURSEL, index, 0);
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }

  Probe probe;
  HWND hwnd = nullptr;
  bool loaded = false;

 private:
  ISciterAPI* api_ = nullptr;
  MemoryHost host_;
  size_t seen_ = 0;
};

TEST(InstallerPage, TheLanguageSelectorOffersTheCataloguesAndSwitchesTheTexts) {
  InstallerPage page(R"({language: 'German', languages: ['English', 'German', 'Japanese', 'Klingon'], refuse: ['Klingon']})");
  ASSERT_TRUE(page.loaded);
  // The page shows the window itself, translated, and starts the detection.
  EXPECT_TRUE(IsWindowVisible(page.hwnd));
  EXPECT_FALSE(IsIconic(page.hwnd));
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"SetLanguage German", L"ScenarioDetector.Start"}));
  EXPECT_EQ(page.Ask({L"page"}), L"detecting");
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[German] Checking your computer…");
  EXPECT_EQ(page.Ask({L"text", L"#install"}), L"[German/button] Install");
  EXPECT_EQ(page.Ask({L"text", L"#language-label"}), L"[German/label] Language");

  // Each language by its own name, a name without one as it is; the current one chosen.
  ASSERT_NE(page.Selector(), nullptr);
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
  InstallerPage page("{minimized: true}");
  ASSERT_TRUE(page.loaded);
  EXPECT_EQ(page.Selector(), nullptr);
  EXPECT_TRUE(IsIconic(page.hwnd));
  EXPECT_EQ(page.Ask({L"text", L"#detecting h1"}), L"[English] Checking your computer…");
}

TEST(InstallerPage, EachKernelEventLeadsToItsPage) {
  InstallerPage page("{installDir: 'D:\\\\Apps', online: false}");
  ASSERT_TRUE(page.loaded);
  // Offline from the start: no detection until the connection comes.
  EXPECT_EQ(page.Ask({L"page"}), L"offline");
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"SetLanguage English"}));
  page.Ask({L"online", L"true"});
  EXPECT_EQ(page.Ask({L"page"}), L"detecting");
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"ScenarioDetector.Start"}));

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
      {L"ScenarioDetector", L"finished", L"[\"Unknown\"]", L"error", L"#error-text",
       L"[English] The installer could not find out what to do."},
      {L"ScenarioDetector", L"error", L"[\"no update service\"]", L"error", L"#error-text", L"no update service"},
      {L"ScenarioExecutor", L"another-installation-in-progress", L"[]", L"busy", nullptr, nullptr},
      {L"ScenarioExecutor", L"error", L"[1, \"disk full\"]", L"error", L"#error-text", L"disk full"},
      {L"ScenarioExecutor", L"finished", L"[1]", L"finish", nullptr, nullptr},
      {L"ScenarioExecutor", L"finished", L"[2]", L"done", L"#done-title", L"[English] Tessaly Quorra was removed"},
      {L"ScenarioExecutor", L"finished", L"[6]", L"done", L"#done-title", L"[English] Repair complete"},
      {L"ScenarioExecutor", L"interrupted", L"[1]", L"done", L"#done-title", L"[English] The installation was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.object) + L" " + c.event + L" " + c.args);
    page.Ask({L"fire", c.object, c.event, c.args});
    EXPECT_EQ(page.Ask({L"page"}), c.page);
    if (c.element) {
      std::wstring shown = page.Ask({L"text", c.element});
      if (std::wstring(c.element) == L"#folder") shown = page.Ask({L"value", c.element});
      EXPECT_EQ(shown, c.text);
    }
  }
  // Connection lost and back: the page it left comes again.
  page.Ask({L"online", L"false"});
  EXPECT_EQ(page.Ask({L"page"}), L"offline");
  page.Ask({L"online", L"true"});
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
  for (int i = 0; i < 500 && IsWindow(page.hwnd); ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
  EXPECT_FALSE(IsWindow(page.hwnd)) << "the old installer's hidden window stays";
}

TEST(InstallerPage, ButtonsReportTheirClicksAndSetTheJob) {
  InstallerPage page("{}");
  ASSERT_TRUE(page.loaded);
  page.Ask({L"fire", L"ScenarioDetector", L"finished", L"[\"Install\"]"});
  page.Calls();

  // The licence and privacy links open through the Redirector, which reports them.
  page.Ask({L"click", L"#licence"});
  page.Ask({L"click", L"#privacy"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"RedirectTo eula Licence welcome", L"RedirectTo privacy Privacy welcome"}));

  // An untouched default folder is not given again (the executor would append
  // its folders a second time); a typed one is.
  page.Ask({L"check", L"#shortcut", L"false"});
  page.Ask({L"click", L"#install"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Install welcome -",
                                                      L"ScenarioExecutor.CreateDesktopShortcut = false",
                                                      L"ScenarioExecutor.Start"}));
  EXPECT_EQ(page.Ask({L"page"}), L"progress");

  // Progress: the component and the percent.
  page.Ask({L"fire", L"ScenarioExecutor", L"progress-changed",
            L"[{\"component_index\": 0, \"components_count\": 2, \"current_component_type\": \"Application\", "
            L"\"downloading\": true, \"description\": \"\", \"position\": 0.55}]"});
  EXPECT_EQ(page.Ask({L"text", L"#percent"}), L"55%");
  EXPECT_EQ(page.Ask({L"text", L"#progress-step"}), L"[English] Downloading Tessaly Quorra (1/2)");

  // Cancel asks once.
  page.Ask({L"click", L"#cancel"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Cancel progress -", L"ScenarioExecutor.Interrupt"}));
  EXPECT_EQ(page.Ask({L"disabled", L"#cancel"}), L"true");

  // Finish: no start, so no scan (its box goes grey); then a start without a scan.
  page.Ask({L"fire", L"ScenarioExecutor", L"finished", L"[1]"});
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"false");
  page.Ask({L"click", L"#launch"});
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"true");
  page.Ask({L"click", L"#launch"});
  EXPECT_EQ(page.Ask({L"disabled", L"#scan"}), L"false");
  page.Ask({L"check", L"#scan", L"false"});
  page.Ask({L"click", L"#finish-button"});
  EXPECT_EQ(page.Calls(), (std::vector<std::wstring>{L"trackClick Finish finish -", L"ScenarioExecutor.LaunchDesktop = true",
                                                      L"ScenarioExecutor.StartScan = false"}));
}

TEST(InstallerPage, ATypedFolderIsGivenWithoutTheFoldersTheExecutorAppends) {
  struct Case {
    const wchar_t* typed;
    std::vector<std::wstring> calls;
  };
  const std::wstring install = L"trackClick Install welcome -", shortcut = L"ScenarioExecutor.CreateDesktopShortcut = true",
                     start = L"ScenarioExecutor.Start";
  const Case cases[] = {
      {L"C:\\Program Files\\Pellworth\\Quorra", {install, shortcut, start}},
      {L"D:\\Apps", {install, L"ScenarioExecutor.InstallDir = D:\\Apps", shortcut, start}},
      {L"D:\\Apps\\Pellworth\\Quorra\\", {install, L"ScenarioExecutor.InstallDir = D:\\Apps", shortcut, start}},
      {L"d:\\apps\\pellworth\\quorra", {install, L"ScenarioExecutor.InstallDir = d:\\apps", shortcut, start}},
      {L"D:\\Pellworth\\QuorraX", {install, L"ScenarioExecutor.InstallDir = D:\\Pellworth\\QuorraX", shortcut, start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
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

}  // namespace
