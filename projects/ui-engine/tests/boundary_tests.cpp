// What a page may load and what it may do. The program runs elevated, so its
// pages come only from itself, and only the test build's engine has the test
// channel. Built twice: against the test build's engine and against one built
// as the product's is (QUORRA_ENGINE_HAS_TEST_CHANNEL unset), each program
// beside its own sciter.dll.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "probe_asset.h"

#ifndef QUORRA_ENGINE_SUITE
#error QUORRA_ENGINE_SUITE names the test suite of this build
#endif

namespace {

std::filesystem::path ProgramFolder() {
  wchar_t module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  return std::filesystem::path(module).parent_path();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

[[maybe_unused]] std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A host like the program's: it serves its archive's pages from memory,
// leaves what it does not serve to the engine (LOAD_OK without data) and
// records every URL it is asked for.
struct RecordingHost {
  std::map<std::wstring, std::string> pages;
  std::vector<std::wstring> asked;
  static UINT Callback(SCITER_CALLBACK_NOTIFICATION* n, void* param) {
    if (n->code != SC_LOAD_DATA) return 0;
    auto* self = static_cast<RecordingHost*>(param);
    auto* load = reinterpret_cast<SCN_LOAD_DATA*>(n);
    self->asked.push_back(load->uri);
    auto it = self->pages.find(load->uri);
    if (it == self->pages.end()) return LOAD_OK;
    EngineTable()->SciterDataReady(load->hwnd, load->uri, reinterpret_cast<const BYTE*>(it->second.data()),
                                   static_cast<UINT>(it->second.size()));
    return LOAD_OK;
  }
};

struct Diagnostics {
  std::vector<std::wstring> lines;
  Diagnostics() {
    EngineTable()->SciterSetupDebugOutput(nullptr, this, [](void* p, UINT, UINT, LPCWSTR text, UINT n) {
      static_cast<Diagnostics*>(p)->lines.emplace_back(text, n);
    });
  }
  ~Diagnostics() { EngineTable()->SciterSetupDebugOutput(nullptr, nullptr, nullptr); }
  bool Refused(const std::wstring& url) const {
    for (const auto& line : lines)
      if (line.find(L"refused") != std::wstring::npos && line.find(url) != std::wstring::npos) return true;
    return false;
  }
};

struct Window {
  HWND hwnd = nullptr;
  explicit Window(RecordingHost* host) {
    hwnd = EngineTable()->SciterCreateWindow(SW_TITLEBAR, nullptr, nullptr, nullptr, nullptr);
    EngineTable()->SciterSetCallback(hwnd, RecordingHost::Callback, host);
  }
  ~Window() {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
  }
};

// Files, shares and other schemes are refused with a log line, before the
// host is asked and whether or not the file exists; nothing of theirs runs.
TEST(QUORRA_ENGINE_SUITE, PagesComeOnlyFromTheProgramsArchiveAndResources) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  const std::filesystem::path folder = ProgramFolder();
  const std::wstring page = (folder / L"boundary-disk.html").wstring();
  const std::wstring script = (folder / L"boundary-disk.js").wstring();
  const std::wstring style = (folder / L"boundary-disk.css").wstring();
  WriteFile(page, "<html><body><script>Probe.record('disk page ran');</script></body></html>");
  WriteFile(script, "Probe.record('disk script ran');");
  WriteFile(style, "body { margin: 7px; }");
  std::wstring forward = page;
  for (auto& c : forward)
    if (c == L'\\') c = L'/';

  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  RecordingHost host;
  const std::wstring refused_pages[] = {
      page,                                   // a plain path
      L"file://" + page,                      // file URLs, both spellings
      L"file:///" + forward,
      L"\\\\?\\" + page,                      // the long-path form
      L"\\\\localhost\\share\\index.html",    // a share
      L"//localhost/share/index.html",
      L"http://127.0.0.1:9/index.html",      // another scheme
      L"THIS://APP/index.html",               // not the program's spelling
      L"this://application/index.html",
  };
  {
    Diagnostics diagnostics;
    for (const auto& url : refused_pages) {
      Window window(&host);
      EXPECT_FALSE(api->SciterLoadFile(window.hwnd, url.c_str())) << url;
      EXPECT_TRUE(diagnostics.Refused(url)) << url;
    }
  }
  EXPECT_TRUE(host.asked.empty()) << host.asked.front();
  EXPECT_TRUE(probe.log.empty()) << probe.log.front();

  // A page of the archive gets its own scripts and nothing from disk; a
  // share's name in a relative link stays a name in the archive.
  host.pages[L"this://app/index.html"] =
      "<html><head><link rel=\"stylesheet\" href=\"file:///" + std::string(forward.begin(), forward.end() - 4) +
      "css\"></head><body><img src=\"res:logo.png\">"
      "<script src=\"file://" + std::string(script.begin(), script.end()) + "\"></script>"
      "<script src=\"\\\\localhost\\share\\boundary.js\"></script>"
      "<script src=\"ok.js\"></script>"
      "<script>Probe.record('inline ran');</script></body></html>";
  host.pages[L"this://app/ok.js"] = "Probe.record('archive script ran');";
  {
    Diagnostics diagnostics;
    Window window(&host);
    ASSERT_TRUE(api->SciterLoadFile(window.hwnd, L"this://app/index.html"));
    EXPECT_TRUE(diagnostics.Refused(L"file://" + script));
    EXPECT_TRUE(diagnostics.Refused(L"boundary-disk.css"));
  }
  EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"archive script ran", L"inline ran"}));
  for (const auto& url : host.asked)
    EXPECT_TRUE(url.starts_with(L"this://app/") || url.starts_with(L"res:")) << url;
  for (const wchar_t* url : {L"this://app/ok.js", L"res:logo.png"})
    EXPECT_NE(std::find(host.asked.begin(), host.asked.end(), url), host.asked.end()) << url;
  api->SciterReleaseGlobalAsset(&probe.record);
}

// The environment names a script and a report file: the test build's engine
// runs the script in the page and appends its report lines there; the
// product's engine reads neither and its pages have no report, screenshot or
// close.
TEST(QUORRA_ENGINE_SUITE, TheTestChannelIsOnlyInTheTestBuild) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  // The engine is the one beside this program.
  wchar_t engine[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"sciter.dll"), engine, MAX_PATH), 0u);
  ASSERT_EQ(std::filesystem::path(engine).parent_path(), ProgramFolder());

  const std::filesystem::path folder = ProgramFolder();
  const std::filesystem::path script = folder / L"boundary-channel.js";
  const std::filesystem::path report = folder / L"boundary-channel.report";
  WriteFile(script, "test.report('channel ran'); Probe.record('channel ran');");
  std::filesystem::remove(report);
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_SCRIPT", script.c_str());
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_REPORT", report.c_str());

  Probe probe;
  ASSERT_TRUE(api->SciterSetGlobalAsset(&probe.record));
  RecordingHost host;
  host.pages[L"this://app/index.html"] =
      "<html><body><script>"
      "Probe.record([typeof __dom.report, typeof __dom.screenshot, typeof __dom.close].join(' '));"
      "setTimeout(function () { Probe.record('later'); }, 300);"
      "</script></body></html>";
  {
    Window window(&host);
    ASSERT_TRUE(api->SciterLoadFile(window.hwnd, L"this://app/index.html"));
    // The channel's script is posted at the load; the page's timer comes after it.
    EXPECT_TRUE(PumpUntil([&] { return !probe.log.empty() && probe.log.back() == L"later"; }, 10000));
  }
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_SCRIPT", nullptr);
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_REPORT", nullptr);
  api->SciterReleaseGlobalAsset(&probe.record);

#if defined(QUORRA_ENGINE_HAS_TEST_CHANNEL)
  EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"function function function", L"channel ran", L"later"}));
  EXPECT_EQ(ReadFile(report), "channel ran\n");
#else
  EXPECT_EQ(probe.log, (std::vector<std::wstring>{L"undefined undefined undefined", L"later"}));
  EXPECT_FALSE(std::filesystem::exists(report));
#endif
}

}  // namespace
