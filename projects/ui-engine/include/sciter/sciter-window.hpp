#pragma once
// Windows, hosts, event handlers and the diagnostics sink over the engine's
// function table. Everything here runs on the window thread, except
// debug_output::output (see there).

#include <sciter/sciter-api.h>
#include <sciter/sciter-om.hpp>

#include <algorithm>
#include <cwctype>
#include <string>
#include <string_view>

namespace sciter {

// Process-wide state the SDK reads: the module whose resources "res:" URLs
// name. The program sets it first thing; until then the executable's module.
class application {
 public:
  static HINSTANCE hinstance() noexcept { return instance_ ? instance_ : GetModuleHandleW(nullptr); }
  static void set_hinstance(HINSTANCE instance) noexcept { instance_ = instance; }

 private:
  static inline HINSTANCE instance_ = nullptr;
};

// The process-wide archive that "this://app/" URLs are served from. Opening
// closes the one open before. The block must outlive the archive.
class archive {
 public:
  static archive& instance() {
    static archive a;
    return a;
  }
  bool open(const BYTE* data, UINT size) {
    close();
    handle_ = SAPI()->SciterOpenArchive(data, size);
    return handle_ != nullptr;
  }
  void close() {
    if (handle_) SAPI()->SciterCloseArchive(handle_);
    handle_ = nullptr;
  }
  bool is_open() const noexcept { return handle_ != nullptr; }
  HSARCHIVE handle() const noexcept { return handle_; }
  // Borrowed bytes of an item, valid until the archive is closed; false when absent.
  bool get(LPCWSTR path, const BYTE*& data, UINT& size) const {
    data = nullptr;
    size = 0;
    if (!handle_) return false;
    return SAPI()->SciterGetArchiveItem(handle_, path, &data, &size) && size != 0;
  }

 private:
  archive() = default;
  HSARCHIVE handle_ = nullptr;
};

// A "res:" URL split into a resource name and type. An empty type stands for
// RT_HTML: no extension, "html" and "htm" (any case).
struct resource_ref {
  std::wstring name;
  std::wstring type;
};

inline constexpr std::wstring_view kResScheme = L"res:";
inline constexpr std::wstring_view kAppScheme = L"this://app/";

// uri must begin with "res:".
inline resource_ref parse_res_url(std::wstring_view uri) {
  std::wstring_view rest = uri.substr(kResScheme.size());
  if (rest.starts_with(kResScheme)) rest.remove_prefix(kResScheme.size());
  if (rest.starts_with(L"//")) rest.remove_prefix(2);
  rest = rest.substr(0, std::min<size_t>(rest.size(), MAX_PATH));

  resource_ref ref;
  const size_t dot = rest.rfind(L'.');
  if (dot == std::wstring_view::npos) {
    ref.name.assign(rest);
    return ref;
  }
  ref.name.assign(rest.substr(0, dot));
  std::wstring ext(rest.substr(dot + 1));
  std::wstring lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  if (!ext.empty() && lower != L"html" && lower != L"htm") ref.type = std::move(ext);
  return ref;
}

// uri must begin with "this://app/"; a "//" right after the prefix is dropped.
inline std::wstring archive_item_path(std::wstring_view uri) {
  std::wstring_view rest = uri.substr(kAppScheme.size());
  if (rest.starts_with(L"//")) rest.remove_prefix(2);
  return std::wstring(rest);
}

// Answers the engine's notifications for a window. The default load handler
// serves "res:" URLs from the module's resources and "this://app/" URLs from
// the process-wide archive; the engine loads nothing else.
template <class BASE>
class host {
 public:
  virtual ~host() = default;

  void setup_callback(HWND hwnd) { SAPI()->SciterSetCallback(hwnd, &host::callback, static_cast<host*>(this)); }

  virtual UINT on_load_data(SCN_LOAD_DATA* pn) {
    if (!pn || !pn->uri) return LOAD_OK;
    const std::wstring_view uri(pn->uri);
    if (uri.starts_with(kResScheme)) {
      load_resource_data(pn->hwnd, pn->uri);
    } else if (uri.starts_with(kAppScheme)) {
      const std::wstring path = archive_item_path(uri);
      const BYTE* data = nullptr;
      UINT size = 0;
      if (archive::instance().get(path.c_str(), data, size)) SAPI()->SciterDataReady(pn->hwnd, pn->uri, data, size);
    }
    return LOAD_OK;
  }
  virtual UINT on_data_loaded(SCN_DATA_LOADED*) { return 0; }
  virtual UINT on_attach_behavior(SCN_ATTACH_BEHAVIOR*) { return 0; }
  virtual UINT on_engine_destroyed(HWND) { return 0; }
  virtual UINT on_posted_notification(SCN_POSTED_NOTIFICATION*) { return 0; }
  virtual UINT on_graphics_critical_failure(HWND) { return 0; }

  // Hands the engine the resource a "res:" URL names; false when it does not
  // exist, cannot be loaded or is empty.
  bool load_resource_data(HWND hwnd, LPCWSTR uri) {
    const resource_ref ref = parse_res_url(uri);
    const HINSTANCE module = application::hinstance();
    HRSRC res = FindResourceW(module, ref.name.c_str(), ref.type.empty() ? MAKEINTRESOURCEW(23) : ref.type.c_str());
    if (!res) return false;
    const DWORD size = SizeofResource(module, res);
    HGLOBAL loaded = LoadResource(module, res);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data || size == 0) return false;
    return SAPI()->SciterDataReady(hwnd, uri, static_cast<const BYTE*>(data), size) != FALSE;
  }

 private:
  static UINT callback(SCITER_CALLBACK_NOTIFICATION* pn, void* param) {
    if (!pn || !param) return 0;
    host* self = static_cast<host*>(param);
    switch (pn->code) {
      case SC_LOAD_DATA: return self->on_load_data(reinterpret_cast<SCN_LOAD_DATA*>(pn));
      case SC_DATA_LOADED: return self->on_data_loaded(reinterpret_cast<SCN_DATA_LOADED*>(pn));
      case SC_ATTACH_BEHAVIOR: return self->on_attach_behavior(reinterpret_cast<SCN_ATTACH_BEHAVIOR*>(pn));
      case SC_ENGINE_DESTROYED: return self->on_engine_destroyed(pn->hwnd);
      case SC_POSTED_NOTIFICATION:
        return self->on_posted_notification(reinterpret_cast<SCN_POSTED_NOTIFICATION*>(pn));
      case SC_GRAPHICS_CRITICAL_FAILURE: return self->on_graphics_critical_failure(pn->hwnd);
      default: return 0;
    }
  }
};

// An element procedure target: the tag given to the engine is this object.
class event_handler_raw {
 public:
  virtual ~event_handler_raw() = default;
  virtual bool handle_event(HELEMENT he, UINT evtg, void* prms) = 0;

  static BOOL element_proc(void* tag, HELEMENT he, UINT evtg, void* prms) {
    return tag && static_cast<event_handler_raw*>(tag)->handle_event(he, evtg, prms) ? TRUE : FALSE;
  }
};

// A reference-counted handler: the engine holds a reference from attach to
// detach, so the last detach of a handler nobody else holds deletes it.
class event_handler : public event_handler_raw, public om::asset<event_handler> {
 public:
  virtual void attached(HELEMENT) {}
  virtual void detached(HELEMENT) {}
  // Answer true to consume the key.
  virtual bool handle_key(HELEMENT, KEY_PARAMS&) { return false; }

  bool handle_event(HELEMENT he, UINT evtg, void* prms) override {
    if (evtg == HANDLE_INITIALIZATION && prms) {
      const auto* p = static_cast<INITIALIZATION_PARAMS*>(prms);
      if (p->cmd == BEHAVIOR_ATTACH) {
        asset_add_ref();
        attached(he);
      } else if (p->cmd == BEHAVIOR_DETACH) {
        detached(he);
        asset_release();  // may delete this: nothing after it
      }
      return true;
    }
    if (evtg == HANDLE_KEY && prms) return handle_key(he, *static_cast<KEY_PARAMS*>(prms));
    return false;
  }
};

// A top-level engine window; the object is its delegate, host and root
// event handler. The creator holds a reference (om::hasset) until
// setup_callback has attached it; from then on the engine holds it until
// the window is destroyed.
class window : public event_handler, public host<window> {
 public:
  explicit window(UINT flags, const RECT* frame = nullptr, HWND parent = nullptr) {
    hwnd_ = SAPI()->SciterCreateWindow(flags, frame, &window::delegate, static_cast<window*>(this), parent);
  }

  HWND get_hwnd() const noexcept { return hwnd_; }
  bool callbacks_attached() const noexcept { return callbacks_attached_; }

  // Attaches the host callback and the event handler, once per window.
  void setup_callback() {
    if (!hwnd_ || callbacks_attached_) return;
    callbacks_attached_ = true;
    host<window>::setup_callback(hwnd_);
    SAPI()->SciterWindowAttachEventHandler(hwnd_, &event_handler_raw::element_proc,
                                           static_cast<event_handler_raw*>(this), HANDLE_ALL);
  }

  bool load_file(LPCWSTR url) { return SAPI()->SciterLoadFile(hwnd_, url) != FALSE; }
  void expand() { SAPI()->SciterWindowExec(hwnd_, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_SHOWN, 0); }
  void collapse() { SAPI()->SciterWindowExec(hwnd_, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_MINIMIZED, 0); }
  void dismiss() { SAPI()->SciterWindowExec(hwnd_, SCITER_WINDOW_SET_STATE, SCITER_WINDOW_STATE_CLOSED, 0); }

  // Every message of the window, before the engine. Set handled to make the
  // answer final.
  virtual LRESULT on_message(HWND, UINT, WPARAM, LPARAM, BOOL& /*handled*/) { return 0; }

  UINT on_engine_destroyed(HWND) override {
    hwnd_ = nullptr;
    return 0;
  }

 private:
  static LRESULT delegate(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, void* param, BOOL* handled) {
    BOOL local = FALSE;
    return static_cast<window*>(param)->on_message(hwnd, msg, wParam, lParam, handled ? *handled : local);
  }

  HWND hwnd_ = nullptr;
  bool callbacks_attached_ = false;
};

// A sink for the engine's diagnostics of all windows. Registered from its
// construction; the engine calls output on whatever thread produced the
// diagnostic until it is shut down, so a sink lives until after
// SCITER_APP_SHUTDOWN or unregisters first. The destructor does not touch the
// engine (the library may be gone by then).
class debug_output {
 public:
  debug_output() { SAPI()->SciterSetupDebugOutput(nullptr, this, &debug_output::proc); }
  virtual ~debug_output() = default;
  debug_output(const debug_output&) = delete;
  debug_output& operator=(const debug_output&) = delete;

  virtual void output(UINT subsystem, UINT severity, LPCWSTR text, UINT text_length) {
    (void)subsystem;
    (void)severity;
    OutputDebugStringW(std::wstring(text ? text : L"", text ? text_length : 0).c_str());
  }

  void unregister() { SAPI()->SciterSetupDebugOutput(nullptr, nullptr, nullptr); }

 private:
  static void proc(void* param, UINT subsystem, UINT severity, LPCWSTR text, UINT text_length) {
    if (param) static_cast<debug_output*>(param)->output(subsystem, severity, text, text_length);
  }
};

}  // namespace sciter
