// A page rendered on the X display (Xvfb under the test runner), driven
// through the engine's test channel: a click changes a text and the progress
// bar. Screenshots before and after stay in the build tree as artefacts.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "engine_fixture.h"

namespace {

std::string ReadFile(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Shot {
  int width = 0, height = 0;
  std::vector<DWORD> pixels;  // 0x00RRGGBB, top-down
  DWORD At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
};

// What the screen (the X server) shows of the window's client area.
Shot Capture(HWND hwnd, const wchar_t* file) {
  RECT rc;
  GetClientRect(hwnd, &rc);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  Shot shot;
  shot.width = rc.right;
  shot.height = rc.bottom;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = shot.width;
  bi.bmiHeader.biHeight = -shot.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, shot.width, shot.height, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  shot.pixels.assign(static_cast<DWORD*>(bits), static_cast<DWORD*>(bits) + shot.width * shot.height);
  // Kept as an artefact of the run.
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof(BITMAPINFOHEADER);
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(shot.pixels.size() * 4);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof(BITMAPINFOHEADER));
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(shot.pixels.size() * 4));
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return shot;
}

// A 24-bit BMP file as the test channel's screenshot writes it.
Shot ReadBmp(const wchar_t* file) {
  std::string data = ReadFile(file);
  Shot shot;
  if (data.size() < sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)) return shot;
  BITMAPINFOHEADER bh;
  memcpy(&bh, data.data() + sizeof(BITMAPFILEHEADER), sizeof bh);
  if (bh.biBitCount != 24 || bh.biHeight <= 0) return shot;
  const size_t stride = (static_cast<size_t>(bh.biWidth) * 3 + 3) & ~static_cast<size_t>(3);
  const size_t offset = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  if (data.size() < offset + stride * bh.biHeight) return shot;
  shot.width = bh.biWidth;
  shot.height = bh.biHeight;
  for (int y = 0; y < shot.height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(data.data() + offset + stride * (shot.height - 1 - y));
    for (int x = 0; x < shot.width; ++x)
      shot.pixels.push_back(row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16));
  }
  return shot;
}

size_t Colours(const Shot& s, const RECT& r) {
  std::set<DWORD> seen;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) seen.insert(s.At(x, y));
  return seen.size();
}

// Serves this://app/ URLs from an open archive.
std::function<bool(const std::wstring&, std::string&)> ServeArchive(HSARCHIVE archive) {
  return [archive](const std::wstring& url, std::string& out) {
    const std::wstring prefix = L"this://app/";
    const BYTE* data = nullptr;
    UINT size = 0;
    if (url.rfind(prefix, 0) != 0 ||
        !EngineTable()->SciterGetArchiveItem(archive, url.substr(prefix.size()).c_str(), &data, &size))
      return false;
    out.assign(reinterpret_cast<const char*>(data), size);
    return true;
  };
}

// The box of the pixels of one colour: {left, top, right, bottom}, empty when none.
RECT Extent(const Shot& s, DWORD colour) {
  RECT r{s.width, s.height, 0, 0};
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.At(x, y) == colour) {
        r.left = std::min<LONG>(r.left, x);
        r.top = std::min<LONG>(r.top, y);
        r.right = std::max<LONG>(r.right, x + 1);
        r.bottom = std::max<LONG>(r.bottom, y + 1);
      }
  return r;
}

// Rows of the band [top, bottom) holding a pixel of the colour: the ink's height.
int InkRows(const Shot& s, int top, int bottom, DWORD colour) {
  int rows = 0;
  for (int y = std::max(top, 0); y < std::min(bottom, s.height); ++y)
    for (int x = 0; x < s.width; ++x)
      if (s.At(x, y) == colour) {
        ++rows;
        break;
      }
  return rows;
}

TEST(EngineRendering, TestChannelClickChangesTextAndBar) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  std::string block = ReadFile(L"test-pages.sar");
  HSARCHIVE archive = api->SciterOpenArchive(reinterpret_cast<const BYTE*>(block.data()), static_cast<UINT>(block.size()));
  ASSERT_NE(archive, nullptr);

  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring script = std::wstring(cwd) + L"\\render-click.js";
  std::wstring report = std::wstring(cwd) + L"\\render-click.report";
  {
    const BYTE* data = nullptr;
    UINT size = 0;
    ASSERT_TRUE(api->SciterGetArchiveItem(archive, L"click.js", &data, &size));
    std::ofstream(std::filesystem::path(script), std::ios::binary).write(reinterpret_cast<const char*>(data), size);
  }
  DeleteFileW(report.c_str());
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_SCRIPT", script.c_str());
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_REPORT", report.c_str());

  MemoryHost host;
  host.serve = ServeArchive(archive);
  RECT frame{40, 40, 40 + 640, 40 + 640};
  HWND hwnd = api->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE | SW_CONTROLS, &frame, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  api->SciterSetCallback(hwnd, MemoryHost::Callback, &host);
  ASSERT_TRUE(api->SciterLoadFile(hwnd, L"this://app/index.html"));
  api->SciterWindowExec(hwnd, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_SHOWN, 0);
  // The screenshots read the screen: other tests' windows must not cover this one.
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetEnvironmentVariableW(L"QUORRA_UI_TEST_SCRIPT", nullptr);

  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Engine test page");
  // The form fields are native controls: a check box and an edit, a
  // read-only scrolling edit for the licence text.
  std::vector<std::wstring> classes;
  for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (IsWindowVisible(child)) classes.push_back(cls);
  }
  ASSERT_EQ(classes, (std::vector<std::wstring>{L"Button", L"Edit", L"Edit"}));
  // Tab goes through them in the page's order.
  HWND box = GetWindow(hwnd, GW_CHILD);
  HWND field = GetNextDlgTabItem(hwnd, box, FALSE);
  HWND licence = GetNextDlgTabItem(hwnd, field, FALSE);
  EXPECT_EQ(field, GetWindow(box, GW_HWNDNEXT));
  EXPECT_EQ(licence, GetWindow(field, GW_HWNDNEXT));
  EXPECT_EQ(GetNextDlgTabItem(hwnd, licence, FALSE), box);

  auto reported = [&](const char* line) { return ReadFile(report).find(line) != std::string::npos; };
  ASSERT_TRUE(PumpUntil([&] { return reported("before\n"); })) << ReadFile(report);
  PumpUntil([] { return false; }, 200);
  Shot before = Capture(hwnd, L"ui-render-before.bmp");
  // The page's own screenshot is what the screen shows (a blinking caret aside).
  Shot channel = ReadBmp(L"ui-render-channel.bmp");
  ASSERT_EQ(channel.width, before.width);
  ASSERT_EQ(channel.height, before.height);
  size_t differing = 0;
  for (size_t i = 0; i < before.pixels.size(); ++i) differing += (before.pixels[i] & 0xFFFFFF) != channel.pixels[i];
  EXPECT_LT(differing, 40u);
  ASSERT_TRUE(PumpUntil([&] { return reported("after\n"); })) << ReadFile(report);
  PumpUntil([] { return false; }, 200);
  Shot after = Capture(hwnd, L"ui-render-after.bmp");

  // A click on the check box reaches the page as its change event.
  ASSERT_TRUE(PumpUntil([&] { return reported("agree="); })) << ReadFile(report);
  EXPECT_EQ(ReadFile(report),
            "status=Waiting\nheading=Quorra engine test\nname=Quorra\nlogo=24\nshot=true\nbefore\n"
            "status=Installing 1\nclass=done\nfill=80%\nafter\nagree=true Agreed true\n");

  // The page is drawn (headings, text in four scripts, the button): not blank.
  RECT whole{0, 0, before.width, before.height};
  EXPECT_GT(Colours(before, whole), 8u);
  // The logo, a 24x24 PNG from the archive, is on the screen.
  size_t logo = 0;
  for (DWORD px : before.pixels) logo += (px & 0xFFFFFF) == 0xC62828;
  EXPECT_GE(logo, 24u * 24u);
  // The click changed part of the window, and what is there now is drawn.
  RECT changed{before.width, before.height, 0, 0};
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x)
      if (before.At(x, y) != after.At(x, y)) {
        changed.left = std::min<LONG>(changed.left, x);
        changed.top = std::min<LONG>(changed.top, y);
        changed.right = std::max<LONG>(changed.right, x + 1);
        changed.bottom = std::max<LONG>(changed.bottom, y + 1);
      }
  ASSERT_LT(changed.left, changed.right) << "nothing changed on the screen";
  EXPECT_GT(Colours(after, changed), 2u);
  // The bar's fill colour now spans most of the bar.
  size_t fill = 0;
  for (int y = changed.top; y < changed.bottom; ++y)
    for (int x = changed.left; x < changed.right; ++x) fill += after.At(x, y) == 0x3A7BD5;
  EXPECT_GT(fill, 300u);

  DestroyWindow(hwnd);
  api->SciterCloseArchive(archive);
}

}  // namespace

namespace {

// What the screen shows of the scale page: the extents of its parts and its field.
struct Measured {
  RECT block, rule, logo, field, window, client;
  int text_rows = 0;
  LONG field_font = 0;
};

Measured Measure(HWND hwnd, const wchar_t* file) {
  PumpUntil([] { return false; }, 400);
  Shot shot = Capture(hwnd, file);
  Measured m;
  m.block = Extent(shot, 0xC00000);
  m.rule = Extent(shot, 0x00A000);
  m.logo = Extent(shot, 0xC62828);
  m.text_rows = InkRows(shot, m.block.bottom, m.rule.top, 0x000000);
  GetWindowRect(hwnd, &m.window);
  GetClientRect(hwnd, &m.client);
  HWND field = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
  m.field = RECT{};
  if (field) {
    GetWindowRect(field, &m.field);
    LOGFONTW lf{};
    if (GetObjectW(reinterpret_cast<HFONT>(SendMessageW(field, WM_GETFONT, 0, 0)), sizeof lf, &lf)) m.field_font = lf.lfHeight;
  }
  return m;
}

int Height(const RECT& r) { return r.bottom - r.top; }
int Width(const RECT& r) { return r.right - r.left; }

// With CSS pixels as device-independent pixels, a window that moves to a
// 144 dpi monitor takes the suggested rectangle and draws everything half as
// large again: boxes, text, borders, images and the native field with its
// face. The page's own (CSS) layout does not change.
TEST(EngineRendering, CssPixelsFollowTheWindowsScale) {
  ISciterAPI* api = EngineTable();
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->SciterSetOption(nullptr, SCITER_SET_PX_AS_DIP, 1));
  std::string block = ReadFile(L"test-pages.sar");
  HSARCHIVE archive = api->SciterOpenArchive(reinterpret_cast<const BYTE*>(block.data()), static_cast<UINT>(block.size()));
  ASSERT_NE(archive, nullptr);
  MemoryHost host;
  auto from_archive = ServeArchive(archive);
  host.serve = [&](const std::wstring& url, std::string& out) {
    if (url != L"this://app/scale.html") return from_archive(url, out);
    out = R"(<html><body style="margin:0; background:#ffffff; font-family:Tahoma">
      <div style="width:100px; height:40px; background:#c00000"></div>
      <div id="text" style="font-size:30px; line-height:40px; color:#000000">HHH</div>
      <div style="width:80px; border-top:4px solid #00a000"></div>
      <img src="logo.png"><br><input type="text" value="field">
      </body></html>)";
    return true;
  };
  HWND hwnd = api->SciterCreateWindow(SW_TITLEBAR | SW_RESIZEABLE, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  api->SciterSetCallback(hwnd, MemoryHost::Callback, &host);
  ASSERT_TRUE(api->SciterLoadFile(hwnd, L"this://app/scale.html"));
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE);
  api->SciterWindowExec(hwnd, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_SHOWN, 0);

  UINT px = 0, py = 0;
  api->SciterGetPPI(hwnd, &px, &py);
  ASSERT_EQ(py, 96u) << "the test prefix runs at 96 dpi";
  const Measured at96 = Measure(hwnd, L"ui-scale-96.bmp");
  EXPECT_EQ(Width(at96.block), 100);
  EXPECT_EQ(Height(at96.block), 40);
  EXPECT_EQ(Height(at96.rule), 4);
  EXPECT_EQ(Width(at96.logo), 24);
  EXPECT_EQ(Height(at96.field), 22);

  // The client area of the suggested rectangle is half as large again.
  const int frame_w = Width(at96.window) - at96.client.right, frame_h = Height(at96.window) - at96.client.bottom;
  RECT suggested{10, 10, 10 + at96.client.right * 3 / 2 + frame_w, 10 + at96.client.bottom * 3 / 2 + frame_h};
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  const Measured at144 = Measure(hwnd, L"ui-scale-144.bmp");
  EXPECT_TRUE(EqualRect(&at144.window, &suggested));
  EXPECT_EQ(Width(at144.block), 150);
  EXPECT_EQ(Height(at144.block), 60);
  EXPECT_EQ(Height(at144.rule), 6);
  // The image is resampled: its edge pixels blend with the page.
  EXPECT_NEAR(Width(at144.logo), 36, 2);
  EXPECT_NEAR(Height(at144.logo), 36, 2);
  EXPECT_NEAR(at144.logo.top + at144.logo.bottom, 1.5 * (at96.logo.top + at96.logo.bottom), 2.0)
      << "the logo's place scales too";
  EXPECT_EQ(Height(at144.field), 33);
  // Text is drawn with faces of the new size: its ink grows by the ratio.
  ASSERT_GT(at96.text_rows, 10);
  EXPECT_NEAR(at144.text_rows, at96.text_rows * 1.5, 2.0);
  EXPECT_NEAR(static_cast<double>(at144.field_font), at96.field_font * 1.5, 1.0);
  ASSERT_NE(at96.field_font, 0);

  DestroyWindow(hwnd);
  api->SciterCloseArchive(archive);
}

}  // namespace
