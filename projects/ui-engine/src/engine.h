// The engine's process-wide state and its HTML window.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <litehtml.h>
#include <sciter/sciter-api.h>

#include "gdi_container.h"
#include "values.h"

namespace ui_engine {

class Script;

// Messages of the engine's hidden message window (window thread).
constexpr UINT kRunPosted = WM_APP + 0x51;

struct Engine {
  DWORD thread = 0;                 // the window thread (SCITER_APP_INIT)
  HWND message_window = nullptr;    // runs posted calls on the window thread
  bool running = false;
  bool ole_initialized = false;   // OleInitialize on the window thread succeeded
  int quit_code = 0;
  // SCITER_SET_PX_AS_DIP: one CSS pixel is dpi/96 device pixels.
  bool px_as_dip = false;
  std::vector<std::wstring> args;
  std::vector<som_asset_t*> globals;  // published native objects (one reference each)
  void* debug_param = nullptr;
  DEBUG_OUTPUT_PROC* debug_proc = nullptr;
  std::mutex debug_lock;
};

Engine& TheEngine();
bool OnWindowThread();
// Runs fn on the window thread later (from any thread); dropped at shut-down.
void PostToWindowThread(std::function<void()> fn);
void Diagnostic(UINT subsystem, UINT severity, const std::wstring& text);
// Called inside a catch block at one of the engine's entry points: reports
// the caught exception through the diagnostics and copies its text into
// text (when given). Never throws.
void ReportException(UINT subsystem, char* text = nullptr, size_t size = 0) noexcept;

// No C++ exception unwinds through user32: a throw is reported and the
// message gets the default handling.
template <WNDPROC Proc>
LRESULT CALLBACK GuardedWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
  try {
    return Proc(hwnd, msg, wp, lp);
  } catch (...) {
    ReportException(OT_DOM);
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A native control that stands for a form element.
struct Control {
  litehtml::element::ptr element;
  HWND hwnd = nullptr;
  std::string kind;  // "edit", "textarea", "checkbox", "select", "scroll"
  HFONT font = nullptr;  // the face it was given last
  bool fallback_face = false;  // a list whose options need the fallback face
  // A <select>: the options its list shows now (value, text).
  std::vector<std::pair<std::string, std::string>> options;
};

// The options of a <select> in document order: value (its text when it has
// no value attribute) and text.
std::vector<std::pair<std::string, std::string>> SelectOptions(const litehtml::element::ptr& select);
// The option a <select> without a list of its own shows: the one its value
// names, else the first marked selected, else the first; -1 when it has none.
int ChosenOption(const litehtml::element::ptr& select, const std::vector<std::pair<std::string, std::string>>& options);

class HtmlWindow {
 public:
  HtmlWindow(UINT flags, const RECT* frame, SciterWindowDelegate* delegate, void* param, HWND parent);
  ~HtmlWindow();

  HWND hwnd() const { return hwnd_; }
  static HtmlWindow* From(HWND hwnd);
  static const std::vector<HtmlWindow*>& All();

  void SetCallback(SciterHostCallback* cb, void* param) {
    callback_ = cb;
    callback_param_ = param;
  }
  bool AttachHandler(ElementEventProc* proc, void* tag, UINT groups);
  bool LoadUrl(const std::wstring& url);
  bool DataReady(const std::wstring& uri, const BYTE* data, UINT size);
  bool Exec(UINT cmd, UINT_PTR p1);

  // Fetches a page resource from the host; only the program's own URLs
  // (this://app/, res:) are asked for, anything else is refused and logged.
  bool Load(const std::string& url, std::string& data, UINT type);

  // DOM changes from script: styles, layout and controls are brought up to
  // date once the current batch of script has returned.
  void Invalidate();
  void RelayoutNow();
  litehtml::document::ptr document() const { return doc_; }
  Script* script() const { return script_.get(); }
  Control* ControlOf(const litehtml::element::ptr& el);
  // Brings a <select>'s list up to date with its option elements, keeping
  // the chosen value where it is still offered.
  void SyncSelect(Control& c);
  void FocusControl(const litehtml::element::ptr& el);
  // An element's border box on the client area, in device pixels.
  RECT DeviceBox(const litehtml::element::ptr& el) const;
  int dpi() const { return container_->dpi(); }
  void PublishGlobal(som_asset_t* asset);
  void WithdrawGlobal(som_asset_t* asset);
#if defined(QUORRA_UI_TEST_CHANNEL)
  // The test channel: the client area as it is drawn now, as a 24-bit BMP file.
  bool Screenshot(const std::wstring& path);
#endif

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void Paint();
  void Layout();
  void SyncControls();
  void Restyle();
  void OnClick(int x, int y);
  void OnCommand(WPARAM wp, LPARAM lp);
  void Destroyed();
  void DpiChanged(int dpi, const RECT* suggested);
  void SetControlFont(Control& c, bool fallback);
#if defined(QUORRA_UI_TEST_CHANNEL)
  void RunTestChannel();
#endif

  HWND hwnd_ = nullptr;
  // While CreateWindowExW runs, a failed creation destroys the window inside
  // it; the object then stays for its creator to delete.
  bool creating_ = false;
  bool destroyed_while_creating_ = false;
  // A title the host gave the window stays: the page's <title> names only
  // a window whose host left it untitled.
  bool setting_caption_ = false;
  bool host_titled_ = false;
  UINT flags_ = 0;
  SciterWindowDelegate* delegate_ = nullptr;
  void* delegate_param_ = nullptr;
  SciterHostCallback* callback_ = nullptr;
  void* callback_param_ = nullptr;
  struct Handler {
    ElementEventProc* proc;
    void* tag;
    UINT groups;
  };
  std::vector<Handler> handlers_;

  std::unique_ptr<GdiContainer> container_;
  litehtml::document::ptr doc_;
  std::unique_ptr<Script> script_;
  std::vector<std::shared_ptr<ScriptElement>> scripts_;
  std::vector<Control> controls_;
  int next_control_id_ = 1000;
  std::wstring pending_uri_;
  std::string pending_data_;
  bool pending_ready_ = false;
  bool dirty_ = false;
  bool relayout_posted_ = false;
  int scroll_y_ = 0;
  HCURSOR cursor_ = nullptr;
#if defined(QUORRA_UI_TEST_CHANNEL)
  bool test_channel_done_ = false;
  std::wstring test_script_, test_report_;
#endif
};

litehtml::context& Context();

}  // namespace ui_engine
