#pragma once
// The installer's one top-level window and its engine host: it loads the
// entry page of the run mode from the user-interface archive, centres itself
// and, when it is asked to close, has the script globals released.

#include <functional>
#include <span>

#include <sciter/sciter-window.hpp>

namespace Installer {

class MainWindow : public sciter::window {
 public:
  // Called once per close request with the crash-handler-mode flag; it
  // withdraws and releases the script globals.
  using ReleaseGlobals = std::function<void(bool crash_handler_mode)>;

  // Creates the (hidden) engine window. ui_archive is the archive block the
  // pages are served from; it must outlive the window.
  MainWindow(bool crash_handler_mode, std::span<const BYTE> ui_archive, ReleaseGlobals release_globals);

  // Loads the page, attaches the callbacks, centres the window; in
  // crash-handler mode shows it too (otherwise the page does). False when
  // the page could not be loaded.
  bool Show();
  // Opens the archive (closing one opened before) and loads the entry page;
  // false when the page could not be loaded.
  bool LoadHtml();

  // Shows the window, as it is, when the page has not shown it within
  // `delay` of this call: a script that fails before its last line must not
  // leave an invisible process behind.
  void ShowLaterUnlessShown(UINT delay_ms);
  // Asked on every close request before the window closes: false holds the
  // window open (whoever said so closes it later).
  void SetCloseGuard(std::function<bool()> guard) { close_guard_ = std::move(guard); }
  bool WasShown() const { return shown_; }

  bool handle_key(HELEMENT element, KEY_PARAMS& params) override;
  LRESULT on_message(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled) override;

  bool IsCrashHandlerMode() const { return crash_handler_mode_; }

  static constexpr UINT kWindowFlags = SW_TITLEBAR | SW_RESIZEABLE | SW_CONTROLS | SW_MAIN | SW_ENABLE_DEBUG;
  static constexpr const wchar_t* kEntryPage = L"index.html";
  static constexpr const wchar_t* kCrashHandlerEntryPage = L"src/common/crash-handler-ui/index.html";

 private:
  const bool crash_handler_mode_;
  const std::span<const BYTE> ui_archive_;
  ReleaseGlobals release_globals_;
  std::function<bool()> close_guard_;
  bool shown_ = false;
};

// Centres the window on the primary screen; answers SetWindowPos's result.
BOOL AdjustWindowPosToScreenCenter(HWND hwnd);

// Copies the engine's diagnostics into the program log. The engine may call
// it until it is shut down, so there is one per process and it is never
// destroyed: Install() registers it (once) and answers it.
class SciterLogger : public sciter::debug_output {
 public:
  static SciterLogger& Install();

  void output(UINT subsystem, UINT severity, LPCWSTR text, UINT text_length) override;

 private:
  SciterLogger();
  ~SciterLogger() override = default;
};

}  // namespace Installer
