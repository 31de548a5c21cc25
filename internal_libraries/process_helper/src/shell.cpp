/*
 * Canonicalises http and https URLs and then hands the file, program or URL to the shell.
 * ShellExecuteHere calls ShellExecuteExW on the caller's thread and can wait on the returned
 * process handle. The desktop-user road runs ShellExecuteOnDesktop on a thread of its own. That
 * path locates the desktop window through IShellWindows and walks from its shell view to the
 * Shell.Application object. It then calls that object's ShellExecute, so the desktop's process
 * starts the program. ComPtr and Variant own the COM references and VARIANTs along the way. Inner
 * failures throw std::runtime_error and are turned into an HRESULT at the thread boundary.
 */
#include "process_helper/shell.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <wininet.h>

#include <future>
#include <stdexcept>
#include <string>

#include "logging/log.h"
#include "network-monitor/com_initializer.h"
#include "network-monitor/scope_guard.h"
#include "string_helper/string_helper.h"

namespace ProcessHelper::Shell {

namespace {

// Capacity in characters for the canonical URL. A longer result makes InternetCanonicalizeUrlW
// fail, and the URL is then used unchanged.
constexpr DWORD kUrlBufferLength = 2084;

// FormatMessageW allocates the text. For a code it cannot describe, the length is 0 and the
// message is empty. Trailing CR, LF and spaces are stripped so the text fits on one log line.
std::string SystemMessage(HRESULT result) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return StringHelper::ToUtf8(message);
}

// Only the system text is included, not the numeric code, and the text is empty for a code the
// system cannot describe.
[[noreturn]] void ThrowComError(const std::string& message, HRESULT result) {
  throw std::runtime_error(fmt::format("{}. result={}", message, SystemMessage(result)));
}

// Releases a COM interface on every way out.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) {
      p_->Release();
    }
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the raw slot to an out-parameter without releasing a held pointer first. Each ComPtr
  // here is filled through it once, while still empty.
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Owns one VARIANT: VariantInit on construction, and VariantClear on destruction, which frees a
// BSTR it holds. operator& is overloaded so that &variant passes a VARIANT* to COM calls.
class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* operator&() { return &v_; }
  VARIANT& get() { return v_; }

  static void SetText(Variant& variant, const std::wstring& text) {
    // Allocated first: a variant marked as text must never hold a stray
    // pointer for the destructor to free.
    BSTR value = AllocText(text);
    variant.v_.vt = VT_BSTR;
    variant.v_.bstrVal = value;
  }
  // Overwrites the type without clearing the old value. Each variant here is set once, straight
  // after construction.
  static void SetInt(Variant& variant, LONG value) {
    variant.v_.vt = VT_I4;
    variant.v_.lVal = value;
  }
  // A failed allocation is a std::exception like every other failure of
  // the desktop-user road.
  static BSTR AllocText(const std::wstring& text) {
    BSTR result = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (result == nullptr) {
      throw std::runtime_error("failed to allocate COM string");
    }
    return result;
  }

 private:
  VARIANT v_;
};

// Throws std::runtime_error at the first failing step, and ShellExecuteOnDesktop catches it. The
// chain runs from the desktop window's dispatch to the top-level browser service, then to its
// IShellBrowser, and then to the active view.
void FindDesktopFolderView(ComPtr<IShellView>& view) {
  ComPtr<IShellWindows> windows;
  HRESULT result = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.put_void());
  if (FAILED(result)) {
    ThrowComError("IShellWindows::CoCreateInstance has failed.", result);
  }
  Variant location;
  Variant::SetInt(location, CSIDL_DESKTOP);
  Variant root;
  long window = 0;
  ComPtr<IDispatch> dispatch;
  result = windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, dispatch.put());
  // S_FALSE is a success code, which FAILED would let through with a null dispatch, so it is
  // checked first.
  if (result == S_FALSE) {
    ThrowComError("IShellWindow::FindWindowSW couldn't find SWC_DESKTOP.", S_FALSE);
  }
  if (FAILED(result) || !dispatch) {
    ThrowComError("IShellWindow::FindWindowSW has failed.", result);
  }
  ComPtr<IServiceProvider> provider;
  if (FAILED(dispatch->QueryInterface(IID_IServiceProvider, provider.put_void())) || !provider) {
    throw std::runtime_error("CComQIPtr<IServiceProvider> has failed.");
  }
  ComPtr<IShellBrowser> browser;
  result = provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.put_void());
  if (FAILED(result)) {
    ThrowComError("IServiceProvider::QueryService has failed.", result);
  }
  ComPtr<IShellView> active;
  result = browser->QueryActiveShellView(active.put());
  if (FAILED(result)) {
    ThrowComError("IShellBrowser::QueryActiveShellView has failed.", result);
  }
  // The out view takes its own reference; active drops its reference on return.
  result = active->QueryInterface(IID_IShellView, view.put_void());
  if (FAILED(result)) {
    ThrowComError("IShellView::QueryInterface has failed.", result);
  }
}

// Returns an HRESULT. A failure of get_Application returns that failure, and a missing
// IShellDispatch2 returns E_NOINTERFACE. Any std::exception from the desktop lookup or a string
// allocation is logged and becomes E_UNEXPECTED. Otherwise the result of the shell's ShellExecute
// is returned.
HRESULT ShellExecuteOnDesktop(const CreationOptions& options) {
  try {
    // Declared first, so it is destroyed last, after every ComPtr and Variant below has released
    // its COM object.
    ComInitializer com(COINIT_MULTITHREADED);
    ComPtr<IShellView> view;
    FindDesktopFolderView(view);

    ComPtr<IDispatch> background;
    // The background object of the desktop's view is the dispatch object that exposes
    // IShellFolderViewDual.
    HRESULT result = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put_void());
    if (FAILED(result)) {
      ThrowComError("IShellView::GetItemObject has failed.", result);
    }
    ComPtr<IShellFolderViewDual> folder_view;
    result = background->QueryInterface(IID_IShellFolderViewDual, folder_view.put_void());
    if (FAILED(result)) {
      ThrowComError("QueryInterface has failed.", result);
    }
    ComPtr<IDispatch> application;
    // The Application object belongs to the desktop shell, so the ShellExecute below runs in that
    // process with the logged-on user's rights.
    result = folder_view->get_Application(application.put());
    if (FAILED(result)) {
      LOG_ERROR("IShellFolderViewDual::get_Application has failed. result={}. message={}", static_cast<long>(result),
                SystemMessage(result));
      return result;
    }
    ComPtr<IShellDispatch2> shell;
    if (!application || FAILED(application->QueryInterface(IID_IShellDispatch2, shell.put_void())) || !shell) {
      LOG_ERROR("Failed to query IShellDispatch2 interface.");
      return E_NOINTERFACE;
    }
    // ShellExecute takes the file as a plain BSTR rather than a VARIANT, so Text frees it on every
    // exit. AllocText throws instead of returning null.
    struct Text {
      BSTR text;
      ~Text() { ::SysFreeString(text); }
    } file{Variant::AllocText(options.what)};
    Variant args;
    Variant::SetText(args, options.parameters);
    Variant directory;
    Variant::SetText(directory, options.directory);
    Variant operation;
    Variant::SetText(operation, detail::to_wstring(options.action));
    Variant show;
    Variant::SetInt(show, options.show);
    result = shell->ShellExecute(file.text, args.get(), directory.get(), operation.get(), show.get());
    if (FAILED(result)) {
      LOG_ERROR("IShellDispatch2::ShellExecute has failed. reuslt={}. message={}", static_cast<long>(result),
                SystemMessage(result));
    } else {
      LOG_DEBUG("ShellExecute succeeded. HRESULT={}", static_cast<long>(result));
    }
    return result;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to execute. error={}", e.what());
    return E_UNEXPECTED;
  }
}

// Runs on the caller's thread with this process's rights. The info struct only points into verb
// and options, which both outlive the call. Without wait, the mask asks for no process handle.
bool ShellExecuteHere(const CreationOptions& options) {
  const std::wstring verb = detail::to_wstring(options.action);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = options.wait ? SEE_MASK_NOCLOSEPROCESS : 0;
  info.hwnd = nullptr;
  info.lpVerb = verb.c_str();
  info.lpFile = options.what.c_str();
  info.lpParameters = options.parameters.c_str();
  info.lpDirectory = options.directory.c_str();
  info.nShow = options.show;

  // The COM apartment is set up on this thread for the duration of the call, since ShellExecuteExW
  // may rely on COM.
  ComInitializer com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (!::ShellExecuteExW(&info)) {
    throw std::runtime_error(fmt::format("failed to ShellExecuteEx. error={}", ::GetLastError()));
  }
  if (options.wait) {
    // The shell may hand the request to a program that already runs (as it
    // often does with URLs): then there is no process to wait for.
    if (info.hProcess == nullptr) {
      throw std::runtime_error("failed to get process handle while ShellExecuteEx");
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hProcess);
  }
  return true;
}

}  // namespace

// Used by the fmt formatter. A value outside the enum, e.g. static_cast<ShellAction>(9), gives "".
std::string_view ShellActionName(ShellAction action) {
  switch (action) {
    case ShellAction::Edit:
      return "Edit";
    case ShellAction::Explore:
      return "Explore";
    case ShellAction::Find:
      return "Find";
    case ShellAction::Open:
      return "Open";
    case ShellAction::Print:
      return "Print";
    case ShellAction::RunAs:
      return "RunAs";
  }
  return "";
}

// A copy, so the target can be canonicalised without touching the caller's options.
bool Execute(const CreationOptions& options) {
  CreationOptions copy = options;
  copy.what = detail::EscapeUrl(options.what);
  if (copy.asDesktopUser) {
    return SpawnAsUser::Execute(copy);
  }
  return ShellExecuteHere(copy);
}

namespace SpawnAsUser {

bool Execute(const CreationOptions& options) {
  LOG_DEBUG("execute. what={}. param={}", StringHelper::ToUtf8(options.what), StringHelper::ToUtf8(options.parameters));
  // COM for the desktop shell runs on a thread of its own, whatever the
  // caller's apartment is.
  auto task = std::async(std::launch::async, [options] { return ShellExecuteOnDesktop(options); });
  // get() blocks until the thread ends. ShellExecuteOnDesktop catches std::exception itself, so
  // get() receives an HRESULT. Only S_OK counts as success; S_FALSE and every failure give false.
  return task.get() == S_OK;
}

}  // namespace SpawnAsUser

namespace detail {

std::wstring EscapeUrl(const std::wstring& text) {
  if (text.rfind(L"https://", 0) != 0 && text.rfind(L"http://", 0) != 0) {
    return text;
  }
  std::wstring buffer(kUrlBufferLength, L'\0');
  DWORD length = kUrlBufferLength;
  // length goes in as the capacity and, on success, comes back as the number of characters written
  // without the terminator, so the resize trims the buffer to the URL.
  if (!::InternetCanonicalizeUrlW(text.c_str(), buffer.data(), &length, ICU_BROWSER_MODE)) {
    const DWORD error = ::GetLastError();
    LOG_ERROR("Error canonicalizing URL ({}) Error code: {}", StringHelper::ToUtf8(text), error);
    return text;
  }
  buffer.resize(length);
  return buffer;
}

// The lower-case verb for the shell calls. Each conversion is also logged at debug level.
std::wstring to_wstring(const ShellAction& action) {
  LOG_DEBUG("convert action to wstring. action = {}", action);
  switch (action) {
    case ShellAction::Edit:
      return L"edit";
    case ShellAction::Explore:
      return L"explore";
    case ShellAction::Find:
      return L"find";
    case ShellAction::Open:
      return L"open";
    case ShellAction::Print:
      return L"print";
    case ShellAction::RunAs:
      return L"runas";
  }
  LOG_ERROR("unknown action={}", static_cast<int32_t>(action));
  return L"unknown";
}

}  // namespace detail
}  // namespace ProcessHelper::Shell
