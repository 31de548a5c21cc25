/*
 * Hosts the installer's web-engine window. The constructor stores the mode and the packed page
 * archive, and Show loads the entry page from that archive and centres the window. on_message
 * watches showing, the watchdog timer and closing. The page is expected to show the window itself;
 * ShowLaterUnlessShown arms a timer that shows it anyway if it has not. A close can be vetoed by
 * close_guard_; otherwise release_globals_ runs with the mode before the engine closes the window.
 * SciterLogger forwards the engine's own messages into the process's default log.
 */
#include "installer/main_window.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer {

MainWindow::MainWindow(bool crash_handler_mode, std::span<const BYTE> ui_archive, ReleaseGlobals release_globals)
    : sciter::window(kWindowFlags),
      crash_handler_mode_(crash_handler_mode),
      ui_archive_(ui_archive),
      release_globals_(std::move(release_globals)) {
  LOG_DEBUG("ctor");
}

namespace {
// Identifies the watchdog among this window's WM_TIMER messages.
constexpr UINT_PTR kShowWatchdogTimer = 0x5157;
}  // namespace

bool MainWindow::Show() {
  LOG_DEBUG("show");
  // The load result is returned, but the window is still centred when loading fails.
  const bool loaded = LoadHtml();
  setup_callback();
  AdjustWindowPosToScreenCenter(get_hwnd());
  if (crash_handler_mode_) {
    setup_callback();
    expand();
  }
  return loaded;
}

bool MainWindow::LoadHtml() {
  LOG_DEBUG("load html");
  const wchar_t* page = crash_handler_mode_ ? kCrashHandlerEntryPage : kEntryPage;
  sciter::archive::instance().open(ui_archive_.data(), static_cast<UINT>(ui_archive_.size()));
  const std::wstring url = fmt::format(L"this://app/{}", page);
  setup_callback();
  if (!load_file(url.c_str())) {
    LOG_ERROR("failed to load the page. url={}", StringHelper::ToUtf8(url));
    return false;
  }
  return true;
}

void MainWindow::ShowLaterUnlessShown(UINT delay_ms) {
  if (get_hwnd() != nullptr) {
    // Setting a timer again with the same id restarts the countdown rather than adding a second
    // timer.
    SetTimer(get_hwnd(), kShowWatchdogTimer, delay_ms, nullptr);
  }
}

bool MainWindow::handle_key(HELEMENT element, KEY_PARAMS& params) {
  LOG_DEBUG("handle key");
  return sciter::window::handle_key(element, params);
}

LRESULT MainWindow::on_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM, BOOL& handled) {
  if (msg == WM_SHOWWINDOW && wparam != FALSE) {
    shown_ = true;
  }
  if (msg == WM_TIMER && wparam == kShowWatchdogTimer) {
    KillTimer(hwnd, kShowWatchdogTimer);
    // shown_ is set by any earlier WM_SHOWWINDOW with a true wparam; the window is forced visible
    // only when none came.
    if (!shown_) {
      LOG_ERROR("the page did not show the window; it is shown as it is");
      ShowWindow(hwnd, SW_SHOW);
    }
    handled = TRUE;
    return 0;
  }
  if (msg == WM_CLOSE) {
    // A guard that returns false swallows WM_CLOSE, so the window stays open and release_globals_
    // does not run.
    if (close_guard_ && !close_guard_()) {
      handled = TRUE;
      return 0;
    }
    if (release_globals_) {
      release_globals_(crash_handler_mode_);
    }
    LOG_DEBUG("window closed");
  }
  // Left unhandled: the engine closes the window and ends the loop.
  return 0;
}

BOOL AdjustWindowPosToScreenCenter(HWND hwnd) {
  RECT rect{};
  GetWindowRect(hwnd, &rect);
  UINT px = 96, py = 96;
  SAPI()->SciterGetPPI(hwnd, &px, &py);
  // A PPI of zero falls back to a ratio of 1, and the ratios only go to the log; at 144 PPI, xr is
  // 96/144, about 0.67.
  const float xr = px ? 96.0f / static_cast<float>(px) : 1.0f;
  const float yr = py ? 96.0f / static_cast<float>(py) : 1.0f;
  const int screen_w = GetSystemMetrics(SM_CXSCREEN);
  const int screen_h = GetSystemMetrics(SM_CYSCREEN);
  LOG_DEBUG("SciterGetPPI(px:{}, py:{}), xr:{}; yr:{}, screenW:{}, screenH:{}", px, py, xr, yr, screen_w, screen_h);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // A window larger than the screen (a large scale on a small screen) keeps
  // its title bar and its left edge on the screen.
  const int x = std::max(0, (screen_w - width) / 2);
  // The same clamp applies on both axes. With a 1920-pixel screen and an 800-pixel window, x is
  // 560; a 2000-pixel window gives -40, clamped to 0. Likewise, a 1080-pixel screen with a
  // 600-pixel window gives y = 240.
  const int y = std::max(0, (screen_h - height) / 2);
  LOG_DEBUG("DPI window rect x:{}, y:{}, w:{}, h:{}", x, y, width, height);
  return SetWindowPos(hwnd, nullptr, x, y, width, height, 0);
}

namespace {

constexpr const char* kSubsystems[] = {"DOM", "CSSS", "CSS", "SCRIPT", "UNKNOWN-SUBSYSTEM"};
constexpr const char* kSeverities[] = {"INFO", "WARNING", "ERROR", "UNKNOWN-SEVERITY"};
// Indexed by the clamped severity: info, warning and error map to their spdlog levels, and an
// unknown severity is logged as an error.
constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::info, spdlog::level::warn, spdlog::level::err,
                                                 spdlog::level::err};

}  // namespace

SciterLogger::SciterLogger() { LOG_DEBUG("created"); }

SciterLogger& SciterLogger::Install() {
  // Never destroyed: the engine keeps calling it until its shutdown, which
  // comes after every window-run object is gone.
  static SciterLogger* const logger = new SciterLogger();
  return *logger;
}

void SciterLogger::output(UINT subsystem, UINT severity, LPCWSTR text, UINT text_length) {
  // Out-of-range codes are clamped onto the tables' last entries. Severity 7 becomes 3 and is
  // logged as UNKNOWN-SEVERITY at error level; subsystem 9 becomes UNKNOWN-SUBSYSTEM.
  subsystem = std::min<UINT>(subsystem, 4);
  severity = std::min<UINT>(severity, 3);
  // A null text is logged as an empty message, and text_length is then ignored.
  const std::string message =
      StringHelper::ToUtf8(std::wstring_view(text ? text : L"", text ? text_length : 0));
  // Nothing is written when there is no default logger or when its level filters this severity
  // out.
  if (auto logger = spdlog::default_logger(); logger && logger->should_log(kLevels[severity])) {
    logger->log(spdlog::source_loc{QUORRA_LOG_SOURCE_FILE, __LINE__, "SciterLogger::output"}, kLevels[severity],
                "{}: {}: {}", kSeverities[severity], kSubsystems[subsystem], message);
  }
}

}  // namespace Installer
