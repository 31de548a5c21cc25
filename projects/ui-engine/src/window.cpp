/*
 * Hosts an HTML page in a native Win32 window. litehtml parses, styles, lays out and draws the
 * document through a GDI container, while form fields and scrollable regions are covered by real
 * Win32 controls that SyncControls creates, places, hides and destroys after every layout. The
 * window procedure gives each message to the host's delegate first, then to Handle, which turns
 * paint, size, mouse, wheel, key and control notifications into document calls and script events.
 * LoadUrl fetches the page through the host's load callback, builds a Script, runs the page's
 * scripts in document order and lays out. Script changes call Invalidate, which coalesces into one
 * posted relayout, and each live window sits in a process-wide list that From and All search until
 * the window deletes itself on WM_NCDESTROY.
 */
#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "script.h"

namespace ui_engine {

namespace {

const wchar_t kClassName[] = L"QuorraHtmlWindow";
// Posted by Invalidate; relayout_posted_ keeps at most one in the queue, so many script changes in
// one turn of the message loop cost a single restyle and layout.
constexpr UINT kRelayout = WM_APP + 0x52;
#if defined(QUORRA_UI_TEST_CHANNEL)
// Posted once at the end of LoadUrl, so the test script runs after the page's own scripts and its
// first layout.
constexpr UINT kTestChannel = WM_APP + 0x53;
#endif

// Form fields get a box of their own; the native control is laid over it.
const char kFormCss[] = R"CSS(
input, select, textarea { display: inline-block; }
input { width: 160px; height: 22px; }
input[type=checkbox], input[type=radio] { width: 16px; height: 16px; }
select { width: 160px; height: 24px; }
textarea { width: 300px; height: 80px; overflow: hidden; }
option { display: none; }
)CSS";

#if defined(QUORRA_UI_TEST_CHANNEL)
std::wstring EnvText(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  // On success n is the length without the terminator; when the buffer is too small n is the size
  // needed, terminator included, so n < buffer size tells the two apart and an over-long value
  // reads as empty, like an unset one.
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : std::wstring();
}
#endif

// The program runs elevated: its pages, scripts, styles and images come only
// from the program itself, its archive ("this://app/") and its resources
// ("res:"), both served by the host. Files, shares and every other scheme
// could be written by someone without those rights.
bool FromTheProgram(const std::wstring& url) {
  return url.rfind(L"this://app/", 0) == 0 || url.rfind(L"res:", 0) == 0;
}

std::vector<HtmlWindow*>& Windows() {
  static std::vector<HtmlWindow*> windows;
  return windows;
}

// A missing attribute and an empty one both give "", so Kind treats an input without type as a
// text field.
std::string Attr(const litehtml::element::ptr& el, const char* name) {
  const char* v = el->get_attr(name);
  return v ? v : "";
}

// True when the attribute is present with any value except the marker OnCommand writes for an
// unchecked box, so an empty checked="" counts as on.
bool Flag(const litehtml::element::ptr& el, const char* name) {
  const char* v = el->get_attr(name);
  return v && strcmp(v, "\x01off") != 0;
}

// Chooses the native control that covers an element, or "" when litehtml alone draws it: an input
// of type radio or button gives "", so no control.
std::string Kind(const litehtml::element::ptr& el) {
  const char* tag = el->get_tagName();
  if (!tag) return "";
  if (strcmp(tag, "input") == 0) {
    std::string type = Attr(el, "type");
    if (type == "checkbox") return "checkbox";
    if (type.empty() || type == "text" || type == "password" || type == "email" || type == "search") return "edit";
    return "";
  }
  if (strcmp(tag, "textarea") == 0) return "textarea";
  if (strcmp(tag, "select") == 0) return "select";
  // Inputs, textareas and selects have already returned above, so only other elements with
  // overflow auto or scroll become read-only "scroll" fields.
  if (el->get_overflow() == litehtml::overflow_auto || el->get_overflow() == litehtml::overflow_scroll) return "scroll";
  return "";
}

// Multiline EDIT controls break lines only at CRLF, so each LF gets a CR before it: "a\nb" becomes
// "a\r\nb".
std::wstring WindowsLines(const std::string& text) {
  std::wstring w = Widen(text), out;
  for (wchar_t c : w) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

// The text of a region with its block structure: words joined by single
// blanks, a blank line after each block.
void BlockText(const litehtml::element::ptr& el, std::string& out) {
  // A leaf adds its text unchanged unless it is only whitespace; then it adds at most one blank,
  // and none at the start or after another blank or newline.
  if (el->get_children_count() == 0) {
    std::string t;
    el->get_text(t);
    bool space = t.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!space) out += t;
    else if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    return;
  }
  // After each block child its trailing blanks and newlines are trimmed and one blank line added:
  // <p>a</p><p>b</p> gives "a" then "a\n\n", then "a\n\nb" and finally "a\n\nb\n\n".
  for (size_t i = 0; i < el->get_children_count(); ++i) {
    auto child = el->get_child(static_cast<int>(i));
    auto d = child->get_display();
    bool block = d == litehtml::display_block || d == litehtml::display_list_item;
    BlockText(child, out);
    if (block) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
      if (!out.empty()) out += "\n\n";
    }
  }
}

// The window's dots per inch: 96 unless CSS pixels are device-independent.
// Windows 10 gives each window its monitor's; older systems the system's.
int WindowDpi(HWND hwnd) {
  // 96 is the reference scale of this file: DefaultWindowSize's MulDiv by dpi/96 leaves sizes
  // unchanged at 96.
  if (!TheEngine().px_as_dip) return 96;
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up at run time and only once (static), because older systems lack the function; a null
  // pointer means the fallback below.
  static auto get_dpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = hwnd && get_dpi ? get_dpi(hwnd) : 0;
  // With no window or no GetDpiForWindow the DC's LOGPIXELSY is used; GetDC(nullptr) is the screen
  // DC, giving the system's dpi.
  if (!dpi) {
    HDC dc = GetDC(hwnd);
    dpi = dc ? static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY)) : 96;
    if (dc) ReleaseDC(hwnd, dc);
  }
  // Guards against a device context that reports 0.
  return dpi ? static_cast<int>(dpi) : 96;
}

// The outer size of a window whose client area is what an 800x600 window
// has at 96 dpi, scaled to dpi: the page gets the same CSS size at every
// scale, and the frame is the one the system draws at that scale.
SIZE DefaultWindowSize(DWORD style, DWORD ex_style, int dpi) {
  using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  // Resolved once like GetDpiForWindow; the plain AdjustWindowRectEx fallback measures the frame
  // at the system's dpi whatever dpi is asked.
  static auto adjust = reinterpret_cast<AdjustForDpiFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  // The frame's size is what adjusting an empty rectangle adds: outer size minus client size.
  auto frame = [&](int at) {
    RECT r{0, 0, 0, 0};
    if (adjust) adjust(&r, style, FALSE, ex_style, static_cast<UINT>(at));
    else AdjustWindowRectEx(&r, style, FALSE, ex_style);
    return SIZE{r.right - r.left, r.bottom - r.top};
  };
  const SIZE at96 = frame(96), here = frame(dpi);
  // Worked case: a 16x39 frame at 96 leaves a 784x561 client; at 144 dpi with a 24x54 frame,
  // MulDiv gives 1176 and 842 (841.5 rounded), so the window is 1200x896. The max with 1 keeps a
  // huge frame from giving a non-positive client.
  const int client_w = std::max(1, 800 - static_cast<int>(at96.cx)), client_h = std::max(1, 600 - static_cast<int>(at96.cy));
  return SIZE{MulDiv(client_w, dpi, 96) + here.cx, MulDiv(client_h, dpi, 96) + here.cy};
}

// Walks parents up to the root; an element a script detached has a parent chain that ends in null
// first, so it is not in the document. A null document also gives false.
bool InDocument(litehtml::element::ptr el, const litehtml::document::ptr& doc) {
  auto root = doc ? doc->root() : nullptr;
  while (el && el != root) el = el->parent();
  return el && el == root;
}

}  // namespace

// Built once on first call and kept for the life of the process, so no document made with it
// outlives it. kFormCss comes after the master CSS, so its rules win over earlier rules of equal
// specificity.
litehtml::context& Context() {
  static litehtml::context* ctx = [] {
    auto* c = new litehtml::context();
    std::string css =
#include "master.css.inc"
        ;
    css += kFormCss;
    c->load_master_stylesheet(css.c_str());
    return c;
  }();
  return *ctx;
}

const std::vector<HtmlWindow*>& HtmlWindow::All() { return Windows(); }

// Linear search; a handle that was never one of these windows, or whose window was destroyed,
// gives null.
HtmlWindow* HtmlWindow::From(HWND hwnd) {
  for (HtmlWindow* w : Windows())
    if (w->hwnd_ == hwnd) return w;
  return nullptr;
}

// Registers the window class once, wires the container's hooks to this window, derives the window
// style from the SW_ flags and creates the window. On failure hwnd_ stays null and the object is
// off the window list, so the caller must check hwnd_ before use.
HtmlWindow::HtmlWindow(UINT flags, const RECT* frame, SciterWindowDelegate* delegate, void* param, HWND parent)
    : flags_(flags), delegate_(delegate), delegate_param_(param) {
  // Runs once per process; if registration fails, CreateWindowExW below fails and the constructor
  // takes its failure path.
  static bool registered = [] {
    WNDCLASSEXW wc{sizeof wc};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = GuardedWindowProc<WndProc>;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  cursor_ = LoadCursorW(nullptr, IDC_ARROW);
  GdiContainer::Hooks hooks;
  // Stylesheets and other container loads take the same path as pages, so they are held to the
  // same URL rule.
  hooks.load = [this](const std::string& url, std::string& data) { return Load(url, data, RT_DATA_STYLE); };
  // The page's title sets the caption only until the host sets one; setting_caption_ lets Handle
  // tell this call's WM_SETTEXT from the host's.
  hooks.set_caption = [this](const std::wstring& caption) {
    if (host_titled_) return;
    setting_caption_ = true;
    SetWindowTextW(hwnd_, caption.c_str());
    setting_caption_ = false;
  };
  // Script elements are gathered as the parser creates them, in document order; LoadUrl runs them
  // once parsing is done.
  hooks.script_created = [this](const litehtml::element::ptr& el) {
    scripts_.push_back(std::static_pointer_cast<ScriptElement>(el));
  };
  hooks.set_cursor = [this](const wchar_t* cursor) { cursor_ = LoadCursorW(nullptr, cursor); };
  // While the window is still being created there is no handle, and layout assumes an 800x600
  // client.
  hooks.client_rect = [this] {
    RECT rc{0, 0, 800, 600};
    if (hwnd_) GetClientRect(hwnd_, &rc);
    return litehtml::position(0, 0, rc.right, rc.bottom);
  };
  container_ = std::make_unique<GdiContainer>(std::move(hooks));

  // WS_CLIPCHILDREN keeps page painting from drawing over the native fields.
  DWORD style = WS_CLIPCHILDREN;
  if (flags & SW_CHILD) style |= WS_CHILD;
  else style |= (flags & SW_TITLEBAR) ? (WS_CAPTION | WS_SYSMENU) : WS_POPUP;
  if (flags & SW_RESIZEABLE) style |= WS_THICKFRAME;
  if (flags & SW_CONTROLS) style |= WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, w = 800, h = 600;
  const DWORD ex_style = WS_EX_CONTROLPARENT;
  // The default size is scaled only when the caller gave no frame; a caller's frame is used as
  // given, in device pixels.
  const bool scaled = TheEngine().px_as_dip && !frame;
  if (scaled) {
    // The system's dpi until the window is on its monitor (checked below).
    SIZE size = DefaultWindowSize(style, ex_style, WindowDpi(nullptr));
    w = size.cx;
    h = size.cy;
  }
  if (frame) {
    x = frame->left;
    y = frame->top;
    w = frame->right - frame->left;
    h = frame->bottom - frame->top;
  }
  // Added before CreateWindowExW, because messages sent during creation may already look the
  // window up through From.
  Windows().push_back(this);
  // While set, Destroyed does not delete the object: the constructor is still running on it.
  creating_ = true;
  HWND made = CreateWindowExW(ex_style, kClassName, L"", style, x, y, w, h, parent, nullptr,
                              GetModuleHandleW(nullptr), this);
  creating_ = false;
  // A window destroyed during creation leaves a stale handle in made; it is treated as a failed
  // creation.
  hwnd_ = destroyed_while_creating_ ? nullptr : made;
  if (!hwnd_) {
    Windows().erase(std::remove(Windows().begin(), Windows().end(), this), Windows().end());
    return;
  }
  // Now the window is on its monitor; if that monitor's dpi differs from the system's, used for
  // the first size, the window is resized so the client keeps 800x600 CSS pixels.
  const int dpi = WindowDpi(hwnd_);
  container_->SetDpi(dpi);
  if (scaled && dpi != WindowDpi(nullptr)) {
    SIZE size = DefaultWindowSize(style, ex_style, dpi);
    SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

HtmlWindow::~HtmlWindow() {
  // Leaving the list first means From never finds a window that is being torn down.
  Windows().erase(std::remove(Windows().begin(), Windows().end(), this), Windows().end());
  script_.reset();
  doc_.reset();
}

// The object pointer comes from lpCreateParams at WM_NCCREATE and is kept in GWLP_USERDATA;
// messages before that, or after WM_NCDESTROY cleared it, find null and go to DefWindowProcW.
LRESULT CALLBACK HtmlWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HtmlWindow* self = nullptr;
  if (msg == WM_NCCREATE) {
    self = static_cast<HtmlWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<HtmlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  // The delegate sees every message first, WM_NCDESTROY included; a message it marks handled skips
  // this window's own handling.
  if (self->delegate_) {
    BOOL handled = FALSE;
    LRESULT r = self->delegate_(hwnd, msg, wp, lp, self->delegate_param_, &handled);
    if (handled) return r;
  }
  if (msg == WM_NCDESTROY) {
    // DefWindowProcW runs and the user data is cleared before Destroyed, which may delete self;
    // nothing of self is touched after that call.
    LRESULT r = DefWindowProcW(hwnd, msg, wp, lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->Destroyed();
    return r;
  }
  return self->Handle(msg, wp, lp);
}

// The order is fixed: notify the host, detach every handler, then delete the object unless
// creation is still under way.
void HtmlWindow::Destroyed() {
  // The host hears of the end first: the detach below may release (and
  // free) the object that is the host.
  if (callback_) {
    SCN_ENGINE_DESTROYED n{SC_ENGINE_DESTROYED, hwnd_};
    callback_(&n, callback_param_);
  }
  // Each attached handler hears BEHAVIOR_DETACH once; clearing the list means none is called
  // again.
  for (const auto& h : handlers_) {
    INITIALIZATION_PARAMS p{BEHAVIOR_DETACH};
    h.proc(h.tag, nullptr, HANDLE_INITIALIZATION, &p);
  }
  handlers_.clear();
  if (creating_) {
    // The creation failed: CreateWin deletes the object and reports no window.
    destroyed_while_creating_ = true;
    hwnd_ = nullptr;
    return;
  }
  // Read before delete this, after which members must not be touched; only the main window ends
  // the message loop.
  bool main = (flags_ & SW_MAIN) != 0;
  delete this;
  if (main) PostQuitMessage(0);
}

// Cases that break fall through to DefWindowProcW; those that return consume the message.
LRESULT HtmlWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND:
      // The whole client is painted from a buffer in Paint, so skipping the erase avoids a flash
      // of background.
      return 1;
    case WM_PAINT:
      Paint();
      return 0;
    case WM_SIZE:
      Layout();
      InvalidateRect(hwnd_, nullptr, FALSE);
      return 0;
    case WM_SETTEXT:
      // Any caption set other than from the page's title marks the host as owner of the caption;
      // break lets DefWindowProcW still store the text.
      if (!setting_caption_) host_titled_ = true;
      break;
    case WM_DPICHANGED:
      // Without px_as_dip the page stays at 96 dpi and the message gets the system's default
      // handling.
      if (!TheEngine().px_as_dip) break;
      // HIWORD(wp) is the new vertical dpi and lp the rectangle the system suggests.
      DpiChanged(HIWORD(wp), reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_SETCURSOR:
      // Only the client area shows the page's cursor; the frame keeps the system's cursors.
      if (LOWORD(lp) == HTCLIENT) {
        SetCursor(cursor_);
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE:
      if (doc_) {
        litehtml::position::vector boxes;
        // Document coordinates: the client point converted to CSS pixels, plus the scroll offset,
        // which is already in CSS pixels.
        int x = container_->ToCss(GET_X_LPARAM(lp)), y = container_->ToCss(GET_Y_LPARAM(lp)) + scroll_y_;
        if (doc_->on_mouse_over(x, y, x, y, boxes)) InvalidateRect(hwnd_, nullptr, FALSE);
      }
      break;
    case WM_LBUTTONDOWN:
      // Clicking the page takes focus from any native field, so keys reach the window and its key
      // handlers.
      SetFocus(hwnd_);
      if (doc_) {
        litehtml::position::vector boxes;
        int x = container_->ToCss(GET_X_LPARAM(lp)), y = container_->ToCss(GET_Y_LPARAM(lp)) + scroll_y_;
        if (doc_->on_lbutton_down(x, y, x, y, boxes)) InvalidateRect(hwnd_, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      // Click events are raised on button-up; OnClick also gives litehtml the release.
      OnClick(container_->ToCss(GET_X_LPARAM(lp)), container_->ToCss(GET_Y_LPARAM(lp)) + scroll_y_);
      return 0;
    case WM_MOUSEWHEEL:
      if (doc_) {
        RECT rc;
        GetClientRect(hwnd_, &rc);
        // scroll_y_ is CSS pixels, as the document is.
        int max_scroll = std::max(0, doc_->height() - container_->ToCss(rc.bottom));
        // One notch (delta 120) moves 60 CSS pixels; wheeling up (positive delta) lowers
        // scroll_y_. From 100, one notch down gives 160, then clamped to max_scroll.
        int next = std::clamp(scroll_y_ - GET_WHEEL_DELTA_WPARAM(wp) / 2, 0, max_scroll);
        if (next != scroll_y_) {
          scroll_y_ = next;
          // The native fields are placed over scrolled boxes, so they must move with every scroll.
          SyncControls();
          InvalidateRect(hwnd_, nullptr, FALSE);
        }
      }
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      // Iterates over a copy, so a handler that attaches another during the call cannot disturb
      // the loop; the first handler returning true consumes the key and DefWindowProcW is skipped.
      for (const auto& h : std::vector<Handler>(handlers_)) {
        if (!(h.groups & HANDLE_KEY)) continue;
        KEY_PARAMS p{};
        p.cmd = msg == WM_KEYDOWN ? KEY_DOWN : msg == WM_KEYUP ? KEY_UP : KEY_CHAR;
        p.key_code = static_cast<UINT>(wp);
        // Bits: 1 Control, 2 Shift, 4 Alt; GetKeyState is negative while a key is down.
        p.alt_state = (GetKeyState(VK_CONTROL) < 0 ? 1 : 0) | (GetKeyState(VK_SHIFT) < 0 ? 2 : 0) |
                      (GetKeyState(VK_MENU) < 0 ? 4 : 0);
        if (h.proc(h.tag, nullptr, HANDLE_KEY, &p)) return 0;
      }
      break;
    case WM_COMMAND:
      OnCommand(wp, lp);
      return 0;
    case WM_CTLCOLORSTATIC:
      // Check boxes sit on the page's own background.
      if (Control* c = nullptr; (c = [&]() -> Control* {
            for (auto& ctl : controls_)
              if (ctl.hwnd == reinterpret_cast<HWND>(lp)) return &ctl;
            return nullptr;
          }()) && c->kind == "checkbox") {
        SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
      }
      break;
    case WM_TIMER:
      // Every timer of this window belongs to the script; wp is the timer id.
      if (script_) script_->OnTimer(wp);
      return 0;
    case kRelayout:
      // Cleared before relayout, so an Invalidate during it posts a new message.
      relayout_posted_ = false;
      RelayoutNow();
      return 0;
#if defined(QUORRA_UI_TEST_CHANNEL)
    case kTestChannel:
      RunTestChannel();
      return 0;
#endif
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

// A null proc is refused; the handler hears BEHAVIOR_ATTACH right after it is added. The same proc
// and tag attached twice are called twice.
bool HtmlWindow::AttachHandler(ElementEventProc* proc, void* tag, UINT groups) {
  if (!proc) return false;
  handlers_.push_back({proc, tag, groups});
  INITIALIZATION_PARAMS p{BEHAVIOR_ATTACH};
  proc(tag, nullptr, HANDLE_INITIALIZATION, &p);
  return true;
}

// The host answers SC_LOAD_DATA through this during the callback; Load reads pending_data_ after
// the callback returns. The URI is not checked, so the data goes to whichever load is in progress.
bool HtmlWindow::DataReady(const std::wstring& uri, const BYTE* data, UINT size) {
  (void)uri;
  pending_data_.assign(reinterpret_cast<const char*>(data), size);
  pending_ready_ = true;
  return true;
}

bool HtmlWindow::Load(const std::string& url, std::string& data, UINT type) {
  std::wstring wurl = Widen(url);
  // Refused before the host is asked, so the host never sees other URLs.
  if (!FromTheProgram(wurl)) {
    Diagnostic(OT_DOM, OS_ERROR, L"refused to load " + wurl + L": only this://app/ and res: are loaded");
    return false;
  }
  if (callback_) {
    // Cleared before notifying, so data left from an earlier load cannot pass for this one's.
    pending_ready_ = false;
    pending_data_.clear();
    SCN_LOAD_DATA n{SC_LOAD_DATA, hwnd_, wurl.c_str(), type};
    UINT answer = callback_(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION*>(&n), callback_param_);
    // Data the host supplied wins whatever the callback returned; LOAD_DISCARD without data fails
    // quietly, and any other answer without data gets the warning below.
    if (pending_ready_) {
      data.swap(pending_data_);
      pending_ready_ = false;
      return true;
    }
    if (answer == LOAD_DISCARD) return false;
  }
  Diagnostic(OT_DOM, OS_WARNING, L"resource not found: " + wurl);
  return false;
}

// The old page is torn down only after the new HTML arrived, so a failed fetch keeps the current
// page; a parse failure after that leaves the window without a document.
bool HtmlWindow::LoadUrl(const std::wstring& url) {
  std::string html;
  std::string u = Narrow(url);
  if (!Load(u, html, RT_DATA_HTML)) return false;
  // Native fields cover the old document's elements and go with it.
  for (auto& c : controls_) DestroyWindow(c.hwnd);
  controls_.clear();
  script_.reset();
  scripts_.clear();
  doc_.reset();
  // Each page starts at the top; controls made for it later use the fresh scroll offset.
  scroll_y_ = 0;
#if defined(QUORRA_UI_TEST_CHANNEL)
  test_channel_done_ = false;
#endif
  // Set before parsing, so relative URLs in the page and its stylesheets resolve against the page.
  container_->SetBaseUrl(u);
  doc_ = litehtml::document::createFromUTF8(html.c_str(), container_.get(), &Context());
  if (!doc_) return false;
  script_ = std::make_unique<Script>(this);
  // Laid out before scripts run, so the page has boxes when scripts ask for them.
  Layout();
  // A copy: scripts that add script elements push onto scripts_, and those are not run by this
  // loop.
  auto scripts = scripts_;
  for (const auto& s : scripts) {
    const char* src = s->get_attr("src");
    if (src) {
      // A src is resolved against the page URL and loaded through Load, under the same URL rule; a
      // failed load skips that script only, and later ones still run.
      std::string url_src = container_->ResolveUrl(src, u), code;
      if (Load(url_src, code, RT_DATA_SCRIPT)) script_->Run(code, url_src);
    } else {
      script_->Run(s->text(), u);
    }
  }
  // Scripts only mark the page dirty; this applies their changes in one relayout.
  RelayoutNow();
#if defined(QUORRA_UI_TEST_CHANNEL)
  // The test build's channel is on only when the environment names a script file.
  test_script_ = EnvText(L"QUORRA_UI_TEST_SCRIPT");
  test_report_ = EnvText(L"QUORRA_UI_TEST_REPORT");
  if (!test_script_.empty()) PostMessageW(hwnd_, kTestChannel, 0, 0);
#endif
  return true;
}

#if defined(QUORRA_UI_TEST_CHANNEL)
void HtmlWindow::RunTestChannel() {
  const std::wstring& path = test_script_;
  // Runs at most once per page, and only when a script path is set and the page has a script.
  if (path.empty() || !script_ || test_channel_done_) return;
  test_channel_done_ = true;
  // Without a report path from the environment the report goes next to the test script, with
  // ".report" appended.
  script_->SetReportFile(test_report_.empty() ? path + L".report" : test_report_);
  std::string code;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) {
    Diagnostic(OT_TIS, OS_ERROR, L"test script not found: " + path);
    return;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) code.append(buf, n);
  fclose(f);
  // What the test sees: report() lines go to the report file, click() and
  // select() act as a user's click and choice, screenshot() writes the window
  // as drawn, box() is an element's box as drawn (device pixels) and dpi()
  // the window's scale, when() waits for the page (polling; on time-out it calls what()
  // or reports what it waited for and closes the window, so that a run never
  // waits for its limit).
  script_->Run(R"JS(var test = (function () {
  function need(sel) { var e = document.querySelector(sel); if (!e) throw new Error('no element ' + sel); return e; }
  return {
    report: function (t) { __dom.report(String(t)); },
    close: __dom.close,
    click: function (sel) { need(sel).click(); },
    select: function (sel, value) { var e = need(sel); e.value = value; __dispatch(e.__h, 'change'); },
    screenshot: function (path) { return __dom.screenshot(String(path)); },
    box: function (el) {
      var b = __dom.box((typeof el === 'string' ? need(el) : el).__h);
      return { left: b[0], top: b[1], width: b[2], height: b[3] };
    },
    dpi: __dom.dpi,
    when: function (cond, then, ms, what) {
      var end = Date.now() + (ms || 30000);
      (function poll() {
        var ok = false;
        try { ok = cond(); } catch (e) { ok = false; }
        if (ok) then();
        else if (Date.now() < end) setTimeout(poll, 100);
        else if (typeof what === 'function') what();
        else { __dom.report('timed out waiting for ' + (what || String(cond))); __dom.close(); }
      })();
    }
  };
})();)JS",
               "test-channel");
  script_->Run(code, Narrow(path));
  RelayoutNow();
}

bool HtmlWindow::Screenshot(const std::wstring& path) {
  // A hidden window has nothing on its surface to read, so the call fails at once.
  if (!hwnd_ || !IsWindowVisible(hwnd_)) return false;
  RelayoutNow();
  // Whatever is pending is drawn first, the native fields included; the
  // window's own surface is read, so other windows on the screen do not matter.
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  RECT rc;
  GetClientRect(hwnd_, &rc);
  const int width = rc.right, height = rc.bottom;
  if (width <= 0 || height <= 0) return false;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  // A positive height makes the rows bottom-up.
  bi.bmiHeader.biHeight = height;  // bottom-up, as BMP files usually are
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  // Each row is padded to a multiple of 4 bytes: a width of 101 gives 303 bytes, stored as 304.
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  bi.bmiHeader.biSizeImage = stride * static_cast<DWORD>(height);
  HDC dc = GetDC(hwnd_);
  HDC mem = CreateCompatibleDC(dc);
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bmp && bits) {
    HGDIOBJ old = SelectObject(mem, bmp);
    // Copies the window's client area from its own DC into the section.
    ok = BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY) != FALSE;
    // GDI may batch drawing; flushing makes the pixels in bits complete before they are written.
    GdiFlush();
    SelectObject(mem, old);
  }
  if (ok) {
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;  // "BM"
    // Pixels start after the 14-byte file header and 40-byte info header, at offset 54; 24-bit
    // pixels need no palette.
    fh.bfOffBits = sizeof fh + sizeof(BITMAPINFOHEADER);
    fh.bfSize = fh.bfOffBits + bi.bmiHeader.biSizeImage;
    FILE* f = _wfopen(path.c_str(), L"wb");
    ok = f && fwrite(&fh, sizeof fh, 1, f) == 1 && fwrite(&bi.bmiHeader, sizeof(BITMAPINFOHEADER), 1, f) == 1 &&
         fwrite(bits, 1, bi.bmiHeader.biSizeImage, f) == bi.bmiHeader.biSizeImage;
    // A failing fclose counts as a failed write, and the partial file is deleted.
    if (f && fclose(f) != 0) ok = false;
    if (!ok) DeleteFileW(path.c_str());
  }
  if (bmp) DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(hwnd_, dc);
  if (!ok) Diagnostic(OT_TIS, OS_ERROR, L"screenshot not written: " + path);
  return ok;
}

#endif  // QUORRA_UI_TEST_CHANNEL

// Marks the page dirty and posts at most one relayout message; the relayout itself happens when
// the message loop reaches it.
void HtmlWindow::Invalidate() {
  dirty_ = true;
  if (!relayout_posted_ && hwnd_) {
    relayout_posted_ = true;
    PostMessageW(hwnd_, kRelayout, 0, 0);
  }
}

void HtmlWindow::RelayoutNow() {
  // Does nothing when nothing changed, so callers may call it freely.
  if (!dirty_ || !doc_) return;
  dirty_ = false;
  // Restyle comes before layout, which works on the new computed styles.
  Restyle();
  Layout();
  InvalidateRect(hwnd_, nullptr, FALSE);
}

// Styles again from scratch: classes and inline styles may have changed.
void HtmlWindow::Restyle() { doc_->restyle(); }

void HtmlWindow::Layout() {
  if (!doc_ || !hwnd_) return;
  RECT rc;
  GetClientRect(hwnd_, &rc);
  // Layout width in CSS pixels, at least 1, so a minimized window with a zero-width client still
  // lays out.
  doc_->render(std::max<int>(container_->ToCss(rc.right), 1));
  SyncControls();
}

// The window moved to a monitor of another scale: it takes the rectangle the
// system suggests, its fonts are made at the new scale and the page is laid
// out again (text widths change with the faces).
void HtmlWindow::DpiChanged(int dpi, const RECT* suggested) {
  // A dpi of zero or less is ignored.
  if (dpi <= 0) return;
  container_->SetDpi(dpi);
  if (suggested)
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  if (doc_) {
    // Forces the relayout, which the new font widths need even when no script changed anything.
    dirty_ = true;
    RelayoutNow();
  }
  // Each field gets its font at the new scale, keeping its choice of fallback face.
  for (auto& c : controls_) SetControlFont(c, c.fallback_face);
  SyncControls();
  // Called only after every field has been given a font of the new scale.
  container_->DropReplacedFaces();
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// The fallback face is used only when asked for and the font has one; asking for the font already
// set sends no message.
void HtmlWindow::SetControlFont(Control& c, bool fallback) {
  auto* f = reinterpret_cast<Font*>(c.element->get_font());
  if (!f) return;
  HFONT font = fallback && f->fallback ? f->fallback : f->primary;
  c.fallback_face = fallback;
  if (font == c.font) return;
  c.font = font;
  SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

RECT HtmlWindow::DeviceBox(const litehtml::element::ptr& el) const {
  // A null element gives a default position; placement is in document CSS pixels, shifted by the
  // scroll offset before conversion to device pixels.
  litehtml::position p = el ? el->get_placement() : litehtml::position();
  p.y -= scroll_y_;
  return container_->DeviceRect(p);
}

Control* HtmlWindow::ControlOf(const litehtml::element::ptr& el) {
  for (auto& c : controls_)
    if (c.element == el) return &c;
  return nullptr;
}

void HtmlWindow::FocusControl(const litehtml::element::ptr& el) {
  if (Control* c = ControlOf(el)) SetFocus(c->hwnd);
}

// Walks the document, creates fields for new elements, places visible ones, hides hidden ones and
// destroys those whose elements left the document; seen marks which existing controls were met.
void HtmlWindow::SyncControls() {
  if (!doc_) return;
  std::vector<bool> seen(controls_.size(), false);
  // Depth-first in document order, so creation order is the Tab order.
  std::vector<std::pair<litehtml::element::ptr, bool>> stack{{doc_->root(), true}};
  while (!stack.empty()) {
    auto [el, visible] = stack.back();
    stack.pop_back();
    // Visibility is inherited: an ancestor with display:none hides every field below it.
    visible = visible && el->get_display() != litehtml::display_none;
    // A hidden element gets a Kind only when it already has a field, so hidden elements never
    // create one, but existing fields are still found and hidden.
    std::string kind = visible || ControlOf(el) ? Kind(el) : "";
    if (!kind.empty()) {
      Control* c = ControlOf(el);
      if (!c) {
        DWORD style = WS_CHILD | WS_TABSTOP | WS_CLIPSIBLINGS;
        const wchar_t* cls = L"EDIT";
        std::wstring text;
        DWORD ex = WS_EX_CLIENTEDGE;
        if (kind == "edit") {
          style |= ES_AUTOHSCROLL | (Attr(el, "type") == "password" ? ES_PASSWORD : 0);
          text = Widen(Attr(el, "value"));
        } else if (kind == "textarea") {
          style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL;
          std::string t;
          el->get_text(t);
          text = WindowsLines(t);
        } else if (kind == "scroll") {
          // Scroll regions are read-only multiline fields; WS_TABSTOP ends up set, as on the other
          // fields.
          style = (style & ~WS_TABSTOP) | ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP;
          std::string t;
          BlockText(el, t);
          text = WindowsLines(t);
        } else if (kind == "checkbox") {
          cls = L"BUTTON";
          style |= BS_AUTOCHECKBOX;
          ex = 0;
        } else if (kind == "select") {
          cls = L"COMBOBOX";
          style |= CBS_DROPDOWNLIST | WS_VSCROLL;
          ex = 0;
        }
        // A field the page gives a border of its own is drawn by the page
        // (border, padding, background); the control fills its content box.
        if ((kind == "edit" || kind == "textarea") && (el->border_left() > 0 || el->border_top() > 0)) ex = 0;
        // Created at a placeholder size and hidden until placed below; each field gets the next
        // id, unique for the window's life.
        HWND h = CreateWindowExW(ex, cls, text.c_str(), style, 0, 0, 10, 10, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(next_control_id_++)),
                                 GetModuleHandleW(nullptr), nullptr);
        // The first check state comes from the page's checked attribute.
        if (kind == "checkbox" && Flag(el, "checked")) SendMessageW(h, BM_SETCHECK, BST_CHECKED, 0);
        controls_.push_back({el, h, kind});
        // seen grows with controls_, so indices keep matching.
        seen.push_back(true);
        // Taken after push_back, which may move the vector's elements.
        c = &controls_.back();
        SetControlFont(*c, false);
      } else {
        seen[c - controls_.data()] = true;
      }
      if (c->kind == "select") SyncSelect(*c);
      if (visible) {
        // The field covers its element's box at the window's scale; a
        // list's height includes its drop-down part.
        RECT box = DeviceBox(el);
        // A list's height adds 200 CSS pixels at the window's scale for its drop-down: a 24-pixel
        // box at 96 dpi becomes 224.
        int height = box.bottom - box.top + (c->kind == "select" ? container_->ToDevice(200) : 0);
        SetWindowPos(c->hwnd, nullptr, box.left, box.top, box.right - box.left, height,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        // The disabled attribute is applied again on every sync.
        EnableWindow(c->hwnd, !Flag(el, "disabled"));
      } else {
        ShowWindow(c->hwnd, SW_HIDE);
      }
    }
    // The contents of these elements are shown by their field, so their children, options
    // included, are not walked.
    if (kind == "select" || kind == "scroll" || kind == "textarea") continue;
    // Children are pushed last to first, so they are popped in document order.
    for (int i = static_cast<int>(el->get_children_count()) - 1; i >= 0; --i) stack.emplace_back(el->get_child(i), visible);
  }
  // Controls of elements the page took out of the document go; those of
  // hidden elements only hide.
  std::vector<Control> kept;
  for (size_t i = 0; i < controls_.size(); ++i) {
    // A control not met in the walk but still in the document belongs to a hidden element and only
    // hides; one whose element left is destroyed.
    if (seen[i] || InDocument(controls_[i].element, doc_)) {
      if (!seen[i]) ShowWindow(controls_[i].hwnd, SW_HIDE);
      kept.push_back(std::move(controls_[i]));
    } else {
      DestroyWindow(controls_[i].hwnd);
    }
  }
  controls_.swap(kept);
}

void HtmlWindow::SyncSelect(Control& c) {
  auto options = SelectOptions(c.element);
  // The list is rebuilt only when its (value, text) pairs changed.
  if (options == c.options) return;
  // The value chosen now stays chosen while it is offered.
  LRESULT cur = SendMessageW(c.hwnd, CB_GETCURSEL, 0, 0);
  std::string previous;
  bool had = cur >= 0 && cur < static_cast<LRESULT>(c.options.size());
  if (had) previous = c.options[cur].first;
  SendMessageW(c.hwnd, CB_RESETCONTENT, 0, 0);
  std::wstring all;
  for (const auto& [value, text] : options) {
    std::wstring w = Widen(text);
    SendMessageW(c.hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    all += w;
  }
  int chosen = -1;
  // The previous choice is kept if an option with the same value is still offered; the first match
  // wins.
  for (size_t i = 0; had && i < options.size() && chosen < 0; ++i)
    if (options[i].first == previous) chosen = static_cast<int>(i);
  // Otherwise the select's value attribute, a selected option or the first option decides.
  if (chosen < 0) chosen = ChosenOption(c.element, options);
  SendMessageW(c.hwnd, CB_SETCURSEL, chosen, 0);
  // The list draws with one face: the fallback one when the page's face
  // lacks glyphs of an option (a language named in its own script).
  if (auto* font = reinterpret_cast<Font*>(c.element->get_font())) {
    HDC dc = GetDC(c.hwnd);
    bool fallback = false;
    // One run needing the fallback face switches the whole list to it.
    for (const auto& run : SplitByGlyphs(dc, *font, all)) fallback = fallback || run.second;
    ReleaseDC(c.hwnd, dc);
    SetControlFont(c, fallback);
  }
  c.options = std::move(options);
}

// Each option's value is its value attribute, or its text when there is none: <option>Fr</option>
// gives ("Fr", "Fr").
std::vector<std::pair<std::string, std::string>> SelectOptions(const litehtml::element::ptr& select) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& opt : select->select_all("option")) {
    std::string text;
    opt->get_text(text);
    const char* value = opt->get_attr("value");
    out.emplace_back(value ? value : text, text);
  }
  return out;
}

// Order of choice: the option whose value equals the select's value attribute, then the first
// option flagged selected, then the first option; an empty list gives -1.
int ChosenOption(const litehtml::element::ptr& select, const std::vector<std::pair<std::string, std::string>>& options) {
  if (const char* value = select->get_attr("value"))
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i].first == value) return static_cast<int>(i);
  auto elements = select->select_all("option");
  for (size_t i = 0; i < elements.size() && i < options.size(); ++i)
    if (Flag(elements[i], "selected")) return static_cast<int>(i);
  return options.empty() ? -1 : 0;
}

void HtmlWindow::OnCommand(WPARAM wp, LPARAM lp) {
  HWND from = reinterpret_cast<HWND>(lp);
  Control* c = nullptr;
  for (auto& ctl : controls_)
    if (ctl.hwnd == from) c = &ctl;
  // Notifications from windows that are not our fields, or arriving when no page script exists,
  // are ignored.
  if (!c || !script_) return;
  auto el = c->element;
  switch (HIWORD(wp)) {
    case EN_CHANGE:
      // Raised only while the field has focus, so text changed while it is unfocused raises no
      // input event.
      if (GetFocus() == from) script_->Dispatch(el, "input");
      break;
    case EN_KILLFOCUS:
      // Leaving a field raises change every time, even when the text is unchanged; read-only
      // scroll regions raise none.
      if (c->kind != "scroll") script_->Dispatch(el, "change");
      break;
    case BN_CLICKED:
      if (c->kind == "checkbox") {
        bool on = SendMessageW(from, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // The state is written back into the attribute so Flag and later syncs see it; unchecking
        // writes the off marker rather than removing the attribute.
        el->set_attr("checked", on ? "checked" : "\x01off");
        script_->Dispatch(el, "click");
        script_->Dispatch(el, "change");
      }
      break;
    case CBN_SELCHANGE:
      script_->Dispatch(el, "change");
      break;
    default:
      break;
  }
}

void HtmlWindow::OnClick(int x, int y) {
  if (!doc_) return;
  litehtml::position::vector boxes;
  if (doc_->on_lbutton_up(x, y, x, y, boxes)) InvalidateRect(hwnd_, nullptr, FALSE);
  // The element under the release point gets the click, whichever element the press was on.
  auto el = doc_->root()->get_element_by_point(x, y, x, y);
  if (el && script_) script_->Dispatch(el, "click");
}

// Draws into an off-screen bitmap and copies it in one step, so the page is never seen half drawn.
void HtmlWindow::Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  RECT rc;
  GetClientRect(hwnd_, &rc);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, std::max<int>(rc.right, 1), std::max<int>(rc.bottom, 1));
  HGDIOBJ old = SelectObject(mem, bmp);
  // Areas past the document stay white, the same brush check boxes use.
  FillRect(mem, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  if (doc_) {
    // litehtml draws in CSS pixels; the container scales each call.
    litehtml::position clip(0, scroll_y_, container_->ToCss(rc.right) + 1, container_->ToCss(rc.bottom) + 1);
    doc_->draw(reinterpret_cast<litehtml::uint_ptr>(mem), 0, -scroll_y_, &clip);
  }
  BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd_, &ps);
}

bool HtmlWindow::Exec(UINT cmd, UINT_PTR p1) {
  // Only window-state commands are handled; any other command reports false.
  if (cmd != SCITER_WINDOW_SET_STATE) return false;
  switch (p1) {
    case SCITER_WINDOW_STATE_SHOWN:
      ShowWindow(hwnd_, SW_SHOW);
      UpdateWindow(hwnd_);
      return true;
    case SCITER_WINDOW_STATE_MINIMIZED:
      ShowWindow(hwnd_, SW_MINIMIZE);
      return true;
    case SCITER_WINDOW_STATE_MAXIMIZED:
      ShowWindow(hwnd_, SW_MAXIMIZE);
      return true;
    case SCITER_WINDOW_STATE_HIDDEN:
      ShowWindow(hwnd_, SW_HIDE);
      return true;
    case SCITER_WINDOW_STATE_CLOSED:
      // Posted, so the close takes the normal WM_CLOSE path later, where the delegate can still
      // see it.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return true;
    default:
      return false;
  }
}

void HtmlWindow::PublishGlobal(som_asset_t* asset) {
  // Ignored while no page is loaded.
  if (script_) script_->AddGlobal(asset);
}

void HtmlWindow::WithdrawGlobal(som_asset_t* asset) {
  if (script_) script_->RemoveGlobal(asset);
}

}  // namespace ui_engine
