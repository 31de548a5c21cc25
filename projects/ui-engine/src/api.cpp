// The function table behind the export "SciterAPI".
#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "archive.h"
#include "engine.h"
#include "script.h"

namespace ui_engine {

// Engine state shared by every entry of the table is a function-local static, so it is built on
// first use and has one instance per loaded module.
Engine& TheEngine() {
  static Engine engine;
  return engine;
}

// True only on the thread that last ran SCITER_APP_INIT, which stores its id in thread.
bool OnWindowThread() { return TheEngine().thread == GetCurrentThreadId(); }

namespace {

// Serialises posting with the creation and destruction of message_window, so Shutdown cannot
// destroy the window between a poster reading the handle and posting to it.
std::mutex& PostLock() {
  static std::mutex lock;
  return lock;
}

// Receives the jobs PostToWindowThread allocates: the unique_ptr takes ownership of the heap
// std::function from lParam, so it is deleted after it runs, also when it throws.
LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunPosted) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Atoms: interned ASCII names.
struct Atoms {
  // Guards both maps; interning and lookup can come from any thread.
  std::mutex lock;
  std::unordered_map<std::string, som_atom_t> ids;
  // Index 0 is taken from the start, so in a fresh process the first interned name gets id 1 and
  // AtomText(0) answers the empty string.
  std::vector<std::string> names{""};
};

Atoms& TheAtoms() {
  static Atoms atoms;
  return atoms;
}

}  // namespace

// Without a message window (before SCITER_APP_INIT or after shutdown) the job is dropped unrun.
// When PostMessageW fails the job is freed here; otherwise MessageWindowProc owns and frees it.
void PostToWindowThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(PostLock());
  HWND target = TheEngine().message_window;
  if (!target) return;
  auto* job = new std::function<void()>(std::move(fn));
  if (!PostMessageW(target, kRunPosted, 0, reinterpret_cast<LPARAM>(job))) delete job;
}

// The lambda holds its own copy of the shared_ptr, so the link outlives the caller's until the
// posted drop has run; under the link's lock it checks alive and gives the id back to the script
// of every window sharing that link.
void ReleaseScriptRef(const std::shared_ptr<HeapLink>& link, unsigned id) {
  if (!link) return;
  auto drop = [link, id] {
    std::lock_guard<std::recursive_mutex> g(link->lock);
    if (!link->alive) return;
    for (HtmlWindow* w : HtmlWindow::All())
      if (w->script() && w->script()->link() == link) w->script()->DropRef(id);
  };
  if (GetCurrentThreadId() == link->thread) drop();
  else PostToWindowThread(drop);
}

// The sink is called while debug_lock is held, so SetupDebugOutput and Shutdown cannot clear it
// mid-call; a sink that calls SciterSetupDebugOutput from its output would block on this same
// non-recursive mutex.
void Diagnostic(UINT subsystem, UINT severity, const std::wstring& text) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> g(e.debug_lock);
  if (e.debug_proc) e.debug_proc(e.debug_param, subsystem, severity, text.c_str(), static_cast<UINT>(text.size()));
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and the catches below only recover its message.
void ReportException(UINT subsystem, char* text, size_t size) noexcept {
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();  // lives as long as the caller's catch block
  } catch (...) {
  }
  // The message is cut to size - 1 characters and always terminated; with a null buffer or size 0
  // nothing is written.
  if (text && size) {
    strncpy(text, what, size - 1);
    text[size - 1] = '\0';
  }
  // Building the wide text can itself throw (allocation), and this function is noexcept, so that
  // failure is swallowed.
  try {
    Diagnostic(subsystem, OS_ERROR, L"internal error: " + Widen(what));
  } catch (...) {
  }
}

// An id never handed out by AtomValue gives an empty string, not an error.
std::string AtomText(som_atom_t atom) {
  Atoms& a = TheAtoms();
  std::lock_guard<std::mutex> g(a.lock);
  return atom < a.names.size() ? a.names[atom] : std::string();
}

namespace {

// Only process-wide options are accepted: any non-null hwnd answers FALSE. The three options below
// are accepted and ignored; unknown options answer FALSE.
BOOL SetOption(HWND hwnd, UINT option, UINT_PTR value) {
  if (hwnd) return FALSE;
  switch (option) {
    case SCITER_SET_PX_AS_DIP:
      // Read by each window as it is made.
      TheEngine().px_as_dip = value != 0;
      return TRUE;
    case SCITER_SET_SCRIPT_RUNTIME_FEATURES:
    case SCITER_SET_GFX_LAYER:
    case SCITER_SET_UX_THEMING:
      (void)value;
      return TRUE;
    default:
      return FALSE;
  }
}

// The window list and globals are copied before iterating because destroying a window removes it
// from HtmlWindow::All() and releasing an asset may run arbitrary code.
void Shutdown() {
  Engine& e = TheEngine();
  for (HtmlWindow* w : std::vector<HtmlWindow*>(HtmlWindow::All())) DestroyWindow(w->hwnd());
  for (som_asset_t* a : std::vector<som_asset_t*>(e.globals)) a->isa->asset_release(a);
  e.globals.clear();
  {
    std::lock_guard<std::mutex> g(PostLock());
    // Done under PostLock so later posts see a null message_window and drop their jobs instead of
    // posting to a dead handle.
    if (e.message_window) DestroyWindow(e.message_window);
    e.message_window = nullptr;
  }
  std::lock_guard<std::mutex> g(e.debug_lock);
  e.debug_proc = nullptr;
  e.debug_param = nullptr;
  // OLE is per thread, so it is only undone on the window thread that set it up; a shutdown from
  // another thread leaves it initialised.
  if (e.ole_initialized && OnWindowThread()) {
    e.ole_initialized = false;
    OleUninitialize();
  }
}

// GetMessageW answers -1 on error, which also ends the loop; the exit code is WM_QUIT's wParam,
// else 0.
int RunLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab and the dialog keys move the focus between a page's form fields.
    HWND top = GetAncestor(msg.hwnd, GA_ROOT);
    // Only top-level windows that are engine windows get dialog-key handling; other windows'
    // messages are dispatched normally.
    if (top && HtmlWindow::From(top) && IsDialogMessageW(top, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
}

INT_PTR Exec(UINT command, UINT_PTR p1, UINT_PTR p2) {
  Engine& e = TheEngine();
  switch (command) {
    // Records the window thread, copies the arguments and makes a message-only window
    // (HWND_MESSAGE) that runs jobs posted from other threads; answers whether that window exists.
    case SCITER_APP_INIT: {
      e.thread = GetCurrentThreadId();
      // The window thread is an OLE apartment, as window hosts expect: the
      // host's objects (network list, shell) are created on it without their
      // own COM set-up.
      if (!e.ole_initialized) e.ole_initialized = SUCCEEDED(OleInitialize(nullptr));
      e.args.clear();
      auto argv = reinterpret_cast<const WCHAR* const*>(p2);
      // p1 is the count, p2 the argv array; a null array gives no arguments and a null entry an
      // empty one. Example: p1 = 2, argv = {L"app.exe", nullptr} gives args {L"app.exe", L""}.
      for (UINT_PTR i = 0; argv && i < p1; ++i) e.args.emplace_back(argv[i] ? argv[i] : L"");
      WNDCLASSEXW wc{sizeof wc};
      wc.lpfnWndProc = GuardedWindowProc<MessageWindowProc>;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuorraEngineMessages";
      // A repeated init fails to register the class again, but the class from the first call still
      // exists and the message window is created only once.
      RegisterClassExW(&wc);
      std::lock_guard<std::mutex> g(PostLock());
      if (!e.message_window)
        e.message_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           wc.hInstance, nullptr);
      return e.message_window != nullptr;
    }
    case SCITER_APP_RUN:
      return RunLoop();
    case SCITER_APP_STOP:
      // PostQuitMessage posts to the calling thread's queue, so this ends RunLoop only when called
      // on the thread running it.
      PostQuitMessage(static_cast<int>(p1));
      return 1;
    case SCITER_APP_SHUTDOWN:
      Shutdown();
      return 1;
    default:
      return 0;
  }
}

// A window whose native creation failed is deleted and null is answered; otherwise the object
// stays alive and is found again through HtmlWindow::From.
HWND CreateWin(UINT flags, const RECT* frame, SciterWindowDelegate* delegate, void* param, HWND parent) {
  auto* w = new HtmlWindow(flags, frame, delegate, param, parent);
  HWND h = w->hwnd();
  if (!h) delete w;
  return h;
}

void SetCallback(HWND hwnd, SciterHostCallback* cb, void* param) {
  if (HtmlWindow* w = HtmlWindow::From(hwnd)) w->SetCallback(cb, param);
}

BOOL AttachEventHandler(HWND hwnd, ElementEventProc* proc, void* tag, UINT groups) {
  HtmlWindow* w = HtmlWindow::From(hwnd);
  return w && w->AttachHandler(proc, tag, groups);
}

BOOL LoadFile(HWND hwnd, LPCWSTR url) {
  HtmlWindow* w = HtmlWindow::From(hwnd);
  return w && url && w->LoadUrl(url);
}

BOOL DataReady(HWND hwnd, LPCWSTR uri, const BYTE* data, UINT size) {
  HtmlWindow* w = HtmlWindow::From(hwnd);
  return w && w->DataReady(uri ? uri : L"", data, size);
}

// Without a device context both axes fall back to 96.
void GetPPI(HWND hwnd, UINT* px, UINT* py) {
  HDC dc = GetDC(hwnd);
  if (px) *px = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (py) *py = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(hwnd, dc);
}

BOOL WindowExec(HWND hwnd, UINT cmd, UINT_PTR p1, UINT_PTR) {
  HtmlWindow* w = HtmlWindow::From(hwnd);
  return w && w->Exec(cmd, p1);
}

// Passing a null proc clears the sink; the parameter is only kept together with a proc.
void SetupDebugOutput(HWND, void* param, DEBUG_OUTPUT_PROC* proc) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> g(e.debug_lock);
  e.debug_proc = proc;
  e.debug_param = proc ? param : nullptr;
}

HSARCHIVE OpenArchive(const BYTE* data, UINT size) { return Archive::Open(data, size); }

// size is zeroed first, so a failed lookup leaves it 0 whenever the caller passed one.
BOOL GetArchiveItem(HSARCHIVE archive, LPCWSTR path, const BYTE** data, UINT* size) {
  if (size) *size = 0;
  if (!archive || !path) return FALSE;
  return static_cast<Archive*>(archive)->Get(path, data, size);
}

// Deleting null is a no-op, so a null handle answers FALSE and any other TRUE.
BOOL CloseArchive(HSARCHIVE archive) {
  delete static_cast<Archive*>(archive);
  return archive != nullptr;
}

// Only objects with a passport can be global. Registering the same object twice answers TRUE
// without a second reference; otherwise the engine takes one reference and publishes the object to
// every open window.
BOOL SetGlobalAsset(som_asset_t* object) {
  if (!object || !object->isa || !object->isa->asset_get_passport(object)) return FALSE;
  Engine& e = TheEngine();
  if (std::find(e.globals.begin(), e.globals.end(), object) != e.globals.end()) return TRUE;
  object->isa->asset_add_ref(object);
  e.globals.push_back(object);
  for (HtmlWindow* w : HtmlWindow::All()) w->PublishGlobal(object);
  return TRUE;
}

BOOL ReleaseGlobalAsset(som_asset_t* object) {
  Engine& e = TheEngine();
  auto it = std::find(e.globals.begin(), e.globals.end(), object);
  if (it == e.globals.end()) return FALSE;
  e.globals.erase(it);
  // Windows withdraw the object before the engine's reference goes, since that release may delete
  // it.
  for (HtmlWindow* w : HtmlWindow::All()) w->WithdrawGlobal(object);
  object->isa->asset_release(object);
  return TRUE;
}

// A null name interns as the empty string. Example in a fresh process: "foo" gets 1, "foo" again
// answers 1, then "bar" gets 2.
som_atom_t AtomValue(const char* name) {
  Atoms& a = TheAtoms();
  std::string key = name ? name : "";
  std::lock_guard<std::mutex> g(a.lock);
  auto it = a.ids.find(key);
  if (it != a.ids.end()) return it->second;
  som_atom_t id = a.names.size();
  a.names.push_back(key);
  a.ids[key] = id;
  return id;
}

// Values ----------------------------------------------------------------------

UINT VInit(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  *v = VALUE{};
  return HV_OK;
}

UINT VClear(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  ValueReset(v);
  return HV_OK;
}

UINT VCopy(VALUE* dst, const VALUE* src) {
  if (!dst || !src) return HV_BAD_PARAMETER;
  ValueAssign(dst, src);
  return HV_OK;
}

UINT VType(const VALUE* v, UINT* type, UINT* units) {
  if (!v) return HV_BAD_PARAMETER;
  if (type) *type = v->t;
  if (units) *units = v->u;
  return HV_OK;
}

// The pointer borrows the text of the string node; it stays valid only while v keeps holding that
// string.
UINT VStringData(const VALUE* v, LPCWSTR* chars, UINT* n) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t != T_STRING) return HV_INCOMPATIBLE_TYPE;
  const std::wstring& s = AsString(v)->text;
  if (chars) *chars = s.c_str();
  if (n) *n = static_cast<UINT>(s.size());
  return HV_OK;
}

UINT VStringDataSet(VALUE* v, LPCWSTR chars, UINT n, UINT units) {
  // A null pointer is accepted only with n = 0 and gives an empty string.
  if (!v || (!chars && n)) return HV_BAD_PARAMETER;
  MakeString(v, chars ? std::wstring(chars, n) : std::wstring(), units);
  return HV_OK;
}

UINT VIntData(const VALUE* v, INT* data) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t != T_INT && v->t != T_BOOL) return HV_INCOMPATIBLE_TYPE;
  if (data) *data = static_cast<INT>(static_cast<int64_t>(v->d));
  return HV_OK;
}

// Units are ignored. Arrays and maps start empty; null and undefined carry no data; any other
// type, such as T_STRING or T_FLOAT, answers HV_INCOMPATIBLE_TYPE.
UINT VIntDataSet(VALUE* v, INT data, UINT type, UINT) {
  if (!v) return HV_BAD_PARAMETER;
  switch (type) {
    case T_INT:
    case T_BOOL:
      MakeInt(v, data, type);
      return HV_OK;
    case T_ARRAY:
    case T_MAP:
      MakeList(v, type);
      return HV_OK;
    case T_UNDEFINED:
    case T_NULL:
      ValueReset(v);
      v->t = type;
      return HV_OK;
    default:
      return HV_INCOMPATIBLE_TYPE;
  }
}

UINT VFloatData(const VALUE* v, double* data) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t == T_FLOAT) {
    // A float's bits are copied bytewise out of d, not converted; an integer is converted by value
    // below.
    if (data) memcpy(data, &v->d, sizeof *data);
    return HV_OK;
  }
  if (v->t == T_INT) {
    if (data) *data = static_cast<INT>(static_cast<int64_t>(v->d));
    return HV_OK;
  }
  return HV_INCOMPATIBLE_TYPE;
}

UINT VFloatDataSet(VALUE* v, double data, UINT type, UINT) {
  if (!v) return HV_BAD_PARAMETER;
  if (type != T_FLOAT) return HV_INCOMPATIBLE_TYPE;
  MakeFloat(v, data);
  return HV_OK;
}

// Objects share the list node of maps, so counting, indexing and enumeration treat them like maps.
bool IsList(const VALUE* v) { return v->t == T_ARRAY || v->t == T_MAP || v->t == T_OBJECT; }

UINT VElementsCount(const VALUE* v, INT* n) {
  if (!v || !n) return HV_BAD_PARAMETER;
  if (!IsList(v)) return HV_INCOMPATIBLE_TYPE;
  ListNode* l = AsList(v);
  std::lock_guard<std::mutex> g(l->lock);
  *n = static_cast<INT>(v->t == T_ARRAY ? l->items.size() : l->pairs.size());
  return HV_OK;
}

// Maps and objects are indexed by their pairs' insertion order. An index out of range answers
// HV_BAD_PARAMETER and leaves out untouched; otherwise out is replaced only after the element is
// copied and the lock released.
UINT VNthElementValue(const VALUE* v, INT n, VALUE* out) {
  if (!v || !out) return HV_BAD_PARAMETER;
  if (!IsList(v)) return HV_INCOMPATIBLE_TYPE;
  ListNode* l = AsList(v);
  VALUE copy{};
  {
    std::lock_guard<std::mutex> g(l->lock);
    size_t count = v->t == T_ARRAY ? l->items.size() : l->pairs.size();
    if (n < 0 || static_cast<size_t>(n) >= count) return HV_BAD_PARAMETER;
    ValueAssign(&copy, v->t == T_ARRAY ? &l->items[n] : &l->pairs[n].second);
  }
  ValueReset(out);
  *out = copy;
  return HV_OK;
}

UINT VNthElementValueSet(VALUE* v, INT n, const VALUE* item) {
  if (!v || !item || n < 0) return HV_BAD_PARAMETER;
  // An undefined target becomes an empty array, so set_item or append on a fresh value builds an
  // array.
  if (v->t == T_UNDEFINED) MakeList(v, T_ARRAY);
  if (v->t != T_ARRAY) return HV_INCOMPATIBLE_TYPE;
  ListNode* l = AsList(v);
  VALUE copy{};
  ValueAssign(&copy, item);
  std::lock_guard<std::mutex> g(l->lock);
  // Writing past the end grows the array with empty values. Example: two items, n = 5 gives six
  // items, where indexes 2 to 4 are undefined.
  if (static_cast<size_t>(n) >= l->items.size()) l->items.resize(n + 1);
  ValueReset(&l->items[n]);
  l->items[n] = copy;
  return HV_OK;
}

// Array keys are the integer indexes. The callback sees a snapshot taken under the lock, so it may
// change the container without deadlocking.
UINT VEnumElements(const VALUE* v, KeyValueCallback* cb, void* param) {
  if (!v || !cb) return HV_BAD_PARAMETER;
  if (!IsList(v)) return HV_INCOMPATIBLE_TYPE;
  // The callback works on a snapshot: it may change the container.
  ListNode* l = AsList(v);
  std::vector<std::pair<VALUE, VALUE>> snapshot;
  {
    std::lock_guard<std::mutex> g(l->lock);
    if (v->t == T_ARRAY) {
      for (size_t i = 0; i < l->items.size(); ++i) {
        snapshot.emplace_back(VALUE{}, VALUE{});
        MakeInt(&snapshot.back().first, static_cast<int>(i));
        ValueAssign(&snapshot.back().second, &l->items[i]);
      }
    } else {
      for (auto& [k, val] : l->pairs) {
        snapshot.emplace_back(VALUE{}, VALUE{});
        ValueAssign(&snapshot.back().first, &k);
        ValueAssign(&snapshot.back().second, &val);
      }
    }
  }
  bool go = true;
  for (auto& [k, val] : snapshot) {
    // After the callback answers FALSE the loop keeps going only to release the remaining snapshot
    // copies.
    if (go) go = cb(param, &k, &val) != FALSE;
    ValueReset(&k);
    ValueReset(&val);
  }
  return HV_OK;
}

UINT VSetValueToKey(VALUE* v, const VALUE* key, const VALUE* item) {
  if (!v || !key || !item) return HV_BAD_PARAMETER;
  // An undefined target becomes an empty map. Keys are compared one by one; an existing key keeps
  // its place and only its value is replaced, and a new key is appended.
  if (v->t == T_UNDEFINED) MakeList(v, T_MAP);
  if (v->t != T_MAP && v->t != T_OBJECT) return HV_INCOMPATIBLE_TYPE;
  ListNode* l = AsList(v);
  VALUE k{}, copy{};
  ValueAssign(&k, key);
  ValueAssign(&copy, item);
  std::lock_guard<std::mutex> g(l->lock);
  for (auto& [pk, pv] : l->pairs) {
    if (ValuesEqual(&pk, &k)) {
      ValueReset(&pv);
      pv = copy;
      ValueReset(&k);
      return HV_OK;
    }
  }
  l->pairs.emplace_back(k, copy);
  return HV_OK;
}

UINT VGetValueOfKey(const VALUE* v, const VALUE* key, VALUE* out) {
  if (!v || !key || !out) return HV_BAD_PARAMETER;
  if (v->t != T_MAP && v->t != T_OBJECT) return HV_INCOMPATIBLE_TYPE;
  ListNode* l = AsList(v);
  VALUE copy{};
  {
    std::lock_guard<std::mutex> g(l->lock);
    for (auto& [pk, pv] : l->pairs) {
      // Objects also match a string key by text alone. A missing key still answers HV_OK, with out
      // left undefined.
      bool match = ValuesEqual(&pk, key) ||
                   (v->t == T_OBJECT && pk.t == T_STRING && key->t == T_STRING && AsString(&pk)->text == AsString(key)->text);
      if (match) {
        ValueAssign(&copy, &pv);
        break;
      }
    }
  }
  ValueReset(out);
  *out = copy;
  return HV_OK;
}

// Only CVT_SIMPLE is supported. A string with other units, such as an error string, becomes a
// plain string of the same text; other types are converted by ValueText.
UINT VToString(VALUE* v, UINT how) {
  if (!v || how != CVT_SIMPLE) return HV_BAD_PARAMETER;
  if (v->t == T_STRING) {
    if (v->u != UT_STRING_PLAIN) MakeString(v, std::wstring(AsString(v)->text));
    return HV_OK;
  }
  MakeString(v, ValueText(v));
  return HV_OK;
}

// fn may be a function or a script object tied to a heap link; anything else answers
// HV_BAD_PARAMETER. ret is reset before any call, so a posted call leaves it undefined.
UINT VInvoke(const VALUE* fn, VALUE* pthis, UINT argc, const VALUE* argv, VALUE* ret, LPCWSTR) {
  if (!fn || (argc && !argv)) return HV_BAD_PARAMETER;
  std::shared_ptr<HeapLink> link;
  unsigned id = 0;
  if (fn->t == T_FUNCTION) {
    link = AsFunction(fn)->link;
    id = AsFunction(fn)->id;
  } else if (fn->t == T_OBJECT && AsList(fn)->link) {
    link = AsList(fn)->link;
    id = AsList(fn)->id;
  } else {
    return HV_BAD_PARAMETER;
  }
  if (ret) ValueReset(ret);
  if (GetCurrentThreadId() != link->thread) {
    // Never run script here and never wait for the window thread: the call
    // is queued with copies of everything it needs.
    struct Call {
      VALUE fn{}, self{};
      std::vector<VALUE> args;
      ~Call() {
        ValueReset(&fn);
        ValueReset(&self);
        for (auto& a : args) ValueReset(&a);
      }
    };
    auto call = std::make_shared<Call>();
    ValueAssign(&call->fn, fn);
    if (pthis) ValueAssign(&call->self, pthis);
    call->args.resize(argc);
    for (UINT i = 0; i < argc; ++i) ValueAssign(&call->args[i], &argv[i]);
    bool has_this = pthis != nullptr;
    // The posted call runs with no result slot, so its answer is discarded.
    PostToWindowThread([call, has_this] {
      VInvoke(&call->fn, has_this ? &call->self : nullptr, static_cast<UINT>(call->args.size()), call->args.data(),
              nullptr, nullptr);
    });
    return HV_POSTED;
  }
  std::lock_guard<std::recursive_mutex> g(link->lock);
  // A heap whose script has ended answers HV_BAD_PARAMETER, as does a link that no open window's
  // script owns.
  if (!link->alive) return HV_BAD_PARAMETER;
  for (HtmlWindow* w : HtmlWindow::All())
    if (w->script() && w->script()->link() == link) return w->script()->Invoke(id, pthis, argc, argv, ret);
  return HV_BAD_PARAMETER;
}

// The table's callers are C (or C++ built with another runtime): no C++
// exception leaves it. A throw is reported and the call answers its failure
// value, Fail when given, else the empty one (FALSE, null, 0).
template <auto Fn, auto... Fail>
struct Guard;

// R(Fail...) builds the failure answer: with no Fail, a BOOL gives 0, a pointer null and void
// nothing. ReportException runs inside the catch, as it requires.
template <typename R, typename... A, R (*Fn)(A...), auto... Fail>
struct Guard<Fn, Fail...> {
  static R Call(A... a) noexcept {
    try {
      return Fn(a...);
    } catch (...) {
      ReportException(OT_DOM);
    }
    return R(Fail...);
  }
};

// Value operations answer HV_OK (0) on success.
template <auto Fn>
constexpr auto ValueCall = Guard<Fn, HV_BAD_PARAMETER>::Call;

// Entries not assigned here stay null; size and version let callers check the table they got.
ISciterAPI MakeTable() {
  ISciterAPI t{};
  t.size = sizeof(ISciterAPI);
  t.version = SCITER_API_VERSION;
  t.SciterSetOption = Guard<SetOption>::Call;
  t.SciterExec = Guard<Exec>::Call;
  t.SciterCreateWindow = Guard<CreateWin>::Call;
  t.SciterSetCallback = Guard<SetCallback>::Call;
  t.SciterWindowAttachEventHandler = Guard<AttachEventHandler>::Call;
  t.SciterLoadFile = Guard<LoadFile>::Call;
  t.SciterDataReady = Guard<DataReady>::Call;
  t.SciterGetPPI = Guard<GetPPI>::Call;
  t.SciterWindowExec = Guard<WindowExec>::Call;
  t.SciterSetupDebugOutput = Guard<SetupDebugOutput>::Call;
  t.SciterOpenArchive = Guard<OpenArchive>::Call;
  t.SciterGetArchiveItem = Guard<GetArchiveItem>::Call;
  t.SciterCloseArchive = Guard<CloseArchive>::Call;
  t.SciterSetGlobalAsset = Guard<SetGlobalAsset>::Call;
  t.SciterReleaseGlobalAsset = Guard<ReleaseGlobalAsset>::Call;
  t.SciterAtomValue = Guard<AtomValue>::Call;
  t.ValueInit = ValueCall<VInit>;
  t.ValueClear = ValueCall<VClear>;
  t.ValueCopy = ValueCall<VCopy>;
  t.ValueType = ValueCall<VType>;
  t.ValueStringData = ValueCall<VStringData>;
  t.ValueStringDataSet = ValueCall<VStringDataSet>;
  t.ValueIntData = ValueCall<VIntData>;
  t.ValueIntDataSet = ValueCall<VIntDataSet>;
  t.ValueFloatData = ValueCall<VFloatData>;
  t.ValueFloatDataSet = ValueCall<VFloatDataSet>;
  t.ValueElementsCount = ValueCall<VElementsCount>;
  t.ValueNthElementValue = ValueCall<VNthElementValue>;
  t.ValueNthElementValueSet = ValueCall<VNthElementValueSet>;
  t.ValueEnumElements = ValueCall<VEnumElements>;
  t.ValueSetValueToKey = ValueCall<VSetValueToKey>;
  t.ValueGetValueOfKey = ValueCall<VGetValueOfKey>;
  t.ValueToString = ValueCall<VToString>;
  t.ValueInvoke = ValueCall<VInvoke>;
  return t;
}

}  // namespace

}  // namespace ui_engine

// The table is built once, on the first call, and every call answers the same pointer.
extern "C" __declspec(dllexport) ISciterAPI* SciterAPI() {
  static ISciterAPI table = ui_engine::MakeTable();
  return &table;
}
