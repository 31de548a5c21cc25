/*
 * An in-process replacement for the engine's API table used by the tests. Api returns an
 * ISciterAPI whose value functions implement reference-counted strings, arrays, maps, objects and
 * native functions. Its window functions create plain Win32 windows that route messages to the
 * registered delegate and notify the host callback. Its archive, global-asset, option and exec
 * functions record what they were asked in a shared State, which tests read through GetState and
 * partly clear with Reset. MakeFunction, MakeObject and MakeArchive build inputs, and CallMethod,
 * GetProperty and SetProperty drive an asset through its passport.
 */
#include "fake_engine.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>

namespace FakeEngine {
namespace {

// Content of strings, containers and functions, shared between copies.
struct Node {
  // Starts at 1 for the VALUE that created the node. Retain raises the count, and the Clear that
  // brings it to zero frees the node and its children.
  std::atomic<long> refs{1};
  std::wstring text;
  // Holds the elements of arrays only. Strings use text and functions use function.
  std::vector<VALUE> items;                     // arrays
  // Key/value pairs kept in first-insertion order; there is no hashing, so lookups scan the
  // entries.
  std::vector<std::pair<VALUE, VALUE>> entries;  // maps and objects
  NativeFunction function;
};

// Only these types keep a Node pointer in d. Assets keep a som_asset_t pointer there, and every
// other type keeps its payload inline.
bool HasNode(UINT t) { return t == T_STRING || t == T_ARRAY || t == T_MAP || t == T_OBJECT || t == T_FUNCTION; }
Node* NodeOf(const VALUE* v) { return reinterpret_cast<Node*>(static_cast<uintptr_t>(v->d)); }

UINT Clear(VALUE* v);

// Adds one reference for a value about to be duplicated. Node types bump refs, assets go through
// their own add_ref, and plain values need nothing.
void Retain(const VALUE* v) {
  if (HasNode(v->t)) {
    ++NodeOf(v)->refs;
  } else if (v->t == T_ASSET) {
    auto* a = reinterpret_cast<som_asset_t*>(static_cast<uintptr_t>(v->d));
    a->isa->asset_add_ref(a);
  }
}

UINT Init(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  *v = VALUE{};
  return HV_OK;
}

// Drops this value's reference. When the count reaches zero, nested values are cleared recursively
// before the node is deleted. Any non-null v ends as the empty VALUE, so clearing it again does
// nothing.
UINT Clear(VALUE* v) {
  if (!v) return HV_BAD_PARAMETER;
  if (HasNode(v->t)) {
    Node* n = NodeOf(v);
    if (--n->refs == 0) {
      for (VALUE& item : n->items) Clear(&item);
      for (auto& [k, val] : n->entries) {
        Clear(&k);
        Clear(&val);
      }
      delete n;
    }
  } else if (v->t == T_ASSET) {
    auto* a = reinterpret_cast<som_asset_t*>(static_cast<uintptr_t>(v->d));
    a->isa->asset_release(a);
  }
  *v = VALUE{};
  return HV_OK;
}

// Retains the source before clearing the destination, so copying a value onto one that shares its
// node cannot free that node in between. A self-copy returns at once.
UINT Copy(VALUE* dst, const VALUE* src) {
  if (!dst || !src) return HV_BAD_PARAMETER;
  if (dst == src) return HV_OK;
  VALUE tmp = *src;
  Retain(&tmp);
  Clear(dst);
  *dst = tmp;
  return HV_OK;
}

// Creates a node holding one reference, owned by the returned VALUE. The caller must store that
// VALUE or Clear it.
VALUE MakeNode(UINT t, UINT u = 0) {
  VALUE v{};
  v.t = t;
  v.u = u;
  v.d = reinterpret_cast<uintptr_t>(new Node());
  return v;
}

UINT Type(const VALUE* v, UINT* t, UINT* u) {
  if (!v) return HV_BAD_PARAMETER;
  if (t) *t = v->t;
  if (u) *u = v->u;
  return HV_OK;
}

// The pointer refers to the node's own text and stays valid only while some value keeps that node
// alive.
UINT StringData(const VALUE* v, LPCWSTR* chars, UINT* n) {
  if (!v || v->t != T_STRING) return HV_INCOMPATIBLE_TYPE;
  *chars = NodeOf(v)->text.c_str();
  *n = static_cast<UINT>(NodeOf(v)->text.size());
  return HV_OK;
}

// Always replaces the value with a new node rather than editing a shared one, so other copies keep
// their old text. A null chars gives an empty string whatever n is.
UINT StringDataSet(VALUE* v, LPCWSTR chars, UINT n, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  Clear(v);
  *v = MakeNode(T_STRING, units);
  NodeOf(v)->text.assign(chars ? chars : L"", chars ? n : 0);
  return HV_OK;
}

// Bools read as 0 or 1. Integers are stored sign-extended in d and narrowed back to INT.
UINT IntData(const VALUE* v, INT* out) {
  if (!v || (v->t != T_INT && v->t != T_BOOL)) return HV_INCOMPATIBLE_TYPE;
  *out = static_cast<INT>(static_cast<int64_t>(v->d));
  return HV_OK;
}

// type chooses what is built. T_ARRAY and T_MAP become empty containers and ignore data, and
// T_UNDEFINED and T_NULL only set the type. Other types are refused after v has already been
// cleared.
UINT IntDataSet(VALUE* v, INT data, UINT type, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  Clear(v);
  switch (type) {
    case T_INT: v->t = T_INT; v->d = static_cast<uint64_t>(static_cast<int64_t>(data)); break;
    case T_BOOL: v->t = T_BOOL; v->d = data != 0 ? 1 : 0; break;
    case T_ARRAY: case T_MAP: *v = MakeNode(type); break;
    case T_UNDEFINED: case T_NULL: v->t = type; break;
    default: return HV_BAD_PARAMETER;
  }
  v->u = units;
  return HV_OK;
}

// Integers are converted to double. A float's bits sit in d and are copied out with memcpy, not
// converted numerically.
UINT FloatData(const VALUE* v, double* out) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t == T_FLOAT) {
    std::memcpy(out, &v->d, sizeof(double));
    return HV_OK;
  }
  if (v->t == T_INT) {
    *out = static_cast<double>(static_cast<int64_t>(v->d));
    return HV_OK;
  }
  return HV_INCOMPATIBLE_TYPE;
}

UINT FloatDataSet(VALUE* v, double data, UINT, UINT units) {
  if (!v) return HV_BAD_PARAMETER;
  Clear(v);
  v->t = T_FLOAT;
  v->u = units;
  std::memcpy(&v->d, &data, sizeof(double));
  return HV_OK;
}

// Keys of different types never match. Strings compare by text; anything else compares by the raw
// d, so two separate container nodes are always different keys.
bool SameKey(const VALUE* a, const VALUE* b) {
  if (a->t != b->t) return false;
  if (a->t == T_STRING) return NodeOf(a)->text == NodeOf(b)->text;
  return a->d == b->d;
}

// Maps and objects report their number of key/value pairs.
UINT ElementsCount(const VALUE* v, INT* n) {
  if (!v) return HV_BAD_PARAMETER;
  if (v->t == T_ARRAY) *n = static_cast<INT>(NodeOf(v)->items.size());
  else if (v->t == T_MAP || v->t == T_OBJECT) *n = static_cast<INT>(NodeOf(v)->entries.size());
  else return HV_INCOMPATIBLE_TYPE;
  return HV_OK;
}

// For maps and objects, n indexes the entries in insertion order and yields the value, not the
// key. An index out of range is a bad parameter, not an empty result.
UINT NthElementValue(const VALUE* v, INT n, VALUE* out) {
  if (!v || !out || n < 0) return HV_BAD_PARAMETER;
  if (v->t == T_ARRAY && n < static_cast<INT>(NodeOf(v)->items.size())) return Copy(out, &NodeOf(v)->items[n]);
  if ((v->t == T_MAP || v->t == T_OBJECT) && n < static_cast<INT>(NodeOf(v)->entries.size()))
    return Copy(out, &NodeOf(v)->entries[n].second);
  return HV_BAD_PARAMETER;
}

// An undefined value becomes an array on the first set. Writing past the end pads with undefined:
// setting index 3 of an empty array gives four items, the first three undefined.
UINT NthElementValueSet(VALUE* v, INT n, const VALUE* item) {
  if (!v || !item || n < 0) return HV_BAD_PARAMETER;
  if (v->t == T_UNDEFINED) *v = MakeNode(T_ARRAY);
  if (v->t != T_ARRAY) return HV_INCOMPATIBLE_TYPE;
  auto& items = NodeOf(v)->items;
  if (static_cast<size_t>(n) >= items.size()) items.resize(n + 1, VALUE{});
  return Copy(&items[n], item);
}

// Array keys are made up as ints 0 to n-1. A callback returning false stops the walk early, and
// HV_OK is still returned.
UINT EnumElements(const VALUE* v, KeyValueCallback* cb, void* param) {
  if (!v || !cb) return HV_BAD_PARAMETER;
  if (v->t == T_ARRAY) {
    const auto& items = NodeOf(v)->items;
    for (size_t i = 0; i < items.size(); ++i) {
      VALUE key{};
      IntDataSet(&key, static_cast<INT>(i), T_INT, 0);
      if (!cb(param, &key, &items[i])) break;
    }
    return HV_OK;
  }
  if (v->t == T_MAP || v->t == T_OBJECT) {
    for (const auto& [k, val] : NodeOf(v)->entries)
      if (!cb(param, &k, &val)) break;
    return HV_OK;
  }
  return HV_INCOMPATIBLE_TYPE;
}

// Overwrites the value of an existing key in place, otherwise appends, so entries stay in
// first-insertion order. An undefined target first becomes a map.
UINT SetValueToKey(VALUE* v, const VALUE* key, const VALUE* item) {
  if (!v || !key || !item) return HV_BAD_PARAMETER;
  if (v->t == T_UNDEFINED) *v = MakeNode(T_MAP);
  if (v->t != T_MAP && v->t != T_OBJECT) return HV_INCOMPATIBLE_TYPE;
  auto& entries = NodeOf(v)->entries;
  for (auto& [k, val] : entries)
    if (SameKey(&k, key)) return Copy(&val, item);
  entries.emplace_back(VALUE{}, VALUE{});
  Copy(&entries.back().first, key);
  return Copy(&entries.back().second, item);
}

// out is cleared first, so a missing key leaves it undefined with HV_OK. Only a v that is not a
// map or object is an error.
UINT GetValueOfKey(const VALUE* v, const VALUE* key, VALUE* out) {
  if (!v || !key || !out) return HV_BAD_PARAMETER;
  Clear(out);
  if (v->t != T_MAP && v->t != T_OBJECT) return HV_INCOMPATIBLE_TYPE;
  for (const auto& [k, val] : NodeOf(v)->entries)
    if (SameKey(&k, key)) return Copy(out, &val);
  return HV_OK;
}

UINT ToString(VALUE* v, UINT) {
  if (!v) return HV_BAD_PARAMETER;
  std::wstring text;
  switch (v->t) {
    case T_STRING: v->u = UT_STRING_PLAIN; return HV_OK;
    case T_UNDEFINED: break;
    case T_NULL: text = L"null"; break;
    case T_BOOL: text = v->d ? L"true" : L"false"; break;
    case T_INT: text = std::to_wstring(static_cast<int64_t>(v->d)); break;
    case T_FLOAT: {
      double d = 0;
      FloatData(v, &d);
      std::wostringstream out;
      out << d;
      text = out.str();
      break;
    }
    case T_ARRAY: case T_MAP: case T_OBJECT: text = L"[object Object]"; break;
    default: text = L"[native]"; break;
  }
  return StringDataSet(v, text.c_str(), static_cast<UINT>(text.size()), UT_STRING_PLAIN);
}

// Wraps each argument in a sciter::value, calls the stored function and copies its result into ret
// when one is given. The this-value and the URL are ignored.
UINT Invoke(const VALUE* fn, VALUE*, UINT argc, const VALUE* argv, VALUE* ret, LPCWSTR) {
  if (!fn || fn->t != T_FUNCTION) return HV_BAD_PARAMETER;
  std::vector<sciter::value> args;
  for (UINT i = 0; i < argc; ++i) args.emplace_back(&argv[i]);
  // Keep the function alive for the call even if a callback drops its listener.
  VALUE self{};
  Copy(&self, fn);
  sciter::value result = NodeOf(&self)->function(args);
  Clear(&self);
  if (ret) Copy(ret, result.raw());
  return HV_OK;
}

// Atoms
std::mutex g_atom_mutex;
// An atom is one plus the index of its name here, so atoms start at 1 and 0 never names anything.
// Access is serialised by g_atom_mutex.
std::vector<std::string> g_atoms;

// Interns a name. If "on" comes first it gets 1, "Echo" next gets 2, and "on" again returns 1.
som_atom_t AtomValue(const char* name) {
  std::lock_guard lock(g_atom_mutex);
  for (size_t i = 0; i < g_atoms.size(); ++i)
    if (g_atoms[i] == name) return i + 1;
  g_atoms.emplace_back(name);
  return g_atoms.size();
}

// Atoms that were never issued, 0 among them, give an empty string.
std::string AtomName(som_atom_t atom) {
  std::lock_guard lock(g_atom_mutex);
  return atom >= 1 && atom <= g_atoms.size() ? g_atoms[atom - 1] : std::string();
}

// Record of everything the fake was asked, which tests read through GetState.
State g_state;

// Windows
constexpr wchar_t kClassName[] = L"QuorraFakeEngineWindow";

// WndProc stores the Window record in the window's user data at WM_NCCREATE and sets it back to
// zero at WM_NCDESTROY.
Window* WindowOf(HWND hwnd) { return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Messages before WM_NCCREATE have no record and go straight to DefWindowProcW. The delegate
// claims a message by setting handled, otherwise the default procedure runs. On WM_NCDESTROY,
// after the default handling, the host gets SC_ENGINE_DESTROYED, the attached handler gets
// BEHAVIOR_DETACH, and the record is removed from the state map and deleted, in that order.
LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  Window* w = WindowOf(hwnd);
  if (w && w->delegate) {
    BOOL handled = FALSE;
    LRESULT r = w->delegate(hwnd, msg, wParam, lParam, w->delegate_param, &handled);
    if (handled) return r;
  }
  LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCDESTROY && w) {
    SCITER_CALLBACK_NOTIFICATION n{SC_ENGINE_DESTROYED, hwnd};
    if (w->callback) w->callback(&n, w->callback_param);
    if (w->proc) {
      INITIALIZATION_PARAMS p{BEHAVIOR_DETACH};
      w->proc(w->tag, nullptr, HANDLE_INITIALIZATION, &p);
    }
    {
      std::lock_guard lock(g_state.mutex);
      g_state.windows.erase(hwnd);
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete w;
  }
  return r;
}

HWND CreateWindowFake(UINT, const RECT* frame, SciterWindowDelegate* delegate, void* param, HWND parent) {
  // The window class is registered once per process, on the first call.
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassW(&wc);
  }();
  (void)atom;
  auto* w = new Window{};
  w->delegate = delegate;
  w->delegate_param = param;
  // Without a frame the window is 400 by 300 at (10, 10).
  const int x = frame ? frame->left : 10, y = frame ? frame->top : 10;
  const int cx = frame ? frame->right - frame->left : 400, cy = frame ? frame->bottom - frame->top : 300;
  HWND hwnd = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, x, y, cx, cy, parent, nullptr,
                              GetModuleHandleW(nullptr), w);
  if (!hwnd) {
    delete w;
    return nullptr;
  }
  std::lock_guard lock(g_state.mutex);
  g_state.windows[hwnd] = w;
  return hwnd;
}

// Counts the calls so tests can check how often the host installed its callback. Windows without a
// record are ignored.
void SetCallback(HWND hwnd, SciterHostCallback* cb, void* param) {
  if (Window* w = WindowOf(hwnd)) {
    w->callback = cb;
    w->callback_param = param;
    ++w->set_callback_calls;
  }
}

// Attaching at once sends BEHAVIOR_ATTACH to the handler with no element, matching the detach sent
// at WM_NCDESTROY.
BOOL AttachEventHandler(HWND hwnd, ElementEventProc* proc, void* tag, UINT) {
  Window* w = WindowOf(hwnd);
  if (!w) return FALSE;
  w->proc = proc;
  w->tag = tag;
  ++w->attach_calls;
  INITIALIZATION_PARAMS p{BEHAVIOR_ATTACH};
  proc(tag, nullptr, HANDLE_INITIALIZATION, &p);
  return TRUE;
}

// Only records the data. LoadFile later scans these records to decide whether a load succeeded.
BOOL DataReadyFake(HWND hwnd, LPCWSTR uri, const BYTE* data, UINT size) {
  std::lock_guard lock(g_state.mutex);
  g_state.data_ready.push_back({hwnd, uri, std::string(reinterpret_cast<const char*>(data), size)});
  return TRUE;
}

// Loading asks the host callback for the URL through SC_LOAD_DATA. It succeeds only if some
// DataReady call stored data for this same window and URL, and records stay until Reset, so an
// earlier call also counts. Without a callback it fails right after recording the URL.
BOOL LoadFile(HWND hwnd, LPCWSTR url) {
  Window* w = WindowOf(hwnd);
  if (!w) return FALSE;
  w->loaded_urls.emplace_back(url);
  if (!w->callback) return FALSE;
  SCN_LOAD_DATA n{SC_LOAD_DATA, hwnd, url, RT_DATA_HTML};
  w->callback(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION*>(&n), w->callback_param);
  std::lock_guard lock(g_state.mutex);
  for (const auto& d : g_state.data_ready)
    if (d.hwnd == hwnd && d.uri == url) return TRUE;
  return FALSE;
}

// Always reports 96 dots per inch on both axes.
void GetPPI(HWND, UINT* px, UINT* py) {
  if (px) *px = 96;
  if (py) *py = 96;
}

// Only SCITER_WINDOW_SET_STATE is accepted. Every requested state is recorded, but only the shown
// state actually shows the window.
BOOL WindowExec(HWND hwnd, UINT command, UINT_PTR p1, UINT_PTR) {
  Window* w = WindowOf(hwnd);
  if (!w || command != SCITER_WINDOW_SET_STATE) return FALSE;
  w->exec_states.push_back(static_cast<UINT>(p1));
  if (p1 == SCITER_WINDOW_STATE_SHOWN) ShowWindow(hwnd, SW_SHOW);
  return TRUE;
}

void SetupDebugOutput(HWND, void* param, DEBUG_OUTPUT_PROC* proc) {
  std::lock_guard lock(g_state.mutex);
  g_state.debug_param = param;
  g_state.debug_proc = proc;
  ++g_state.debug_setups;
}

// Archives: "FAKEARCHIVE\n" then "path\tsize\n" and the bytes, repeated.
struct Archive {
  // Items keyed by wide path. Paths are widened byte by byte, so only ASCII paths round-trip with
  // MakeArchive.
  std::map<std::wstring, std::string> items;
};

// Parses the format described above; data that does not start with the magic gives null.
// "FAKEARCHIVE\nindex.htm\t2\nhi" yields one item, index.htm, holding "hi". Each archive opened
// here is tracked in open_archives until CloseArchive.
HSARCHIVE OpenArchive(const BYTE* data, UINT size) {
  std::string block(reinterpret_cast<const char*>(data), size);
  const std::string magic = "FAKEARCHIVE\n";
  if (block.rfind(magic, 0) != 0) return nullptr;
  auto* archive = new Archive();
  size_t pos = magic.size();
  while (pos < block.size()) {
    const size_t tab = block.find('\t', pos), nl = block.find('\n', tab);
    const std::string path = block.substr(pos, tab - pos);
    const size_t n = std::stoul(block.substr(tab + 1, nl - tab - 1));
    archive->items[std::wstring(path.begin(), path.end())] = block.substr(nl + 1, n);
    pos = nl + 1 + n;
  }
  std::lock_guard lock(g_state.mutex);
  ++g_state.archives_opened;
  g_state.open_archives.push_back(archive);
  return archive;
}

// data points into the archive's own storage and stays valid until CloseArchive. A missing path
// returns FALSE with size 0.
BOOL GetArchiveItem(HSARCHIVE handle, LPCWSTR path, const BYTE** data, UINT* size) {
  *size = 0;
  auto* archive = static_cast<Archive*>(handle);
  const auto it = archive->items.find(path);
  if (it == archive->items.end()) return FALSE;
  *data = reinterpret_cast<const BYTE*>(it->second.data());
  *size = static_cast<UINT>(it->second.size());
  return TRUE;
}

// Removes the handle from open_archives and counts the close before freeing the archive.
BOOL CloseArchive(HSARCHIVE handle) {
  std::lock_guard lock(g_state.mutex);
  std::erase(g_state.open_archives, handle);
  ++g_state.archives_closed;
  delete static_cast<Archive*>(handle);
  return TRUE;
}

// The fake keeps its own reference for each registration, and the same asset may be registered
// more than once.
BOOL SetGlobalAsset(som_asset_t* object) {
  object->isa->asset_add_ref(object);
  std::lock_guard lock(g_state.mutex);
  g_state.globals.push_back(object);
  return TRUE;
}

// An asset that was never registered gets FALSE and no release. The release runs after the lock is
// dropped, so teardown code it triggers cannot run while g_state.mutex is held.
BOOL ReleaseGlobalAsset(som_asset_t* object) {
  {
    std::lock_guard lock(g_state.mutex);
    if (std::erase(g_state.globals, object) == 0) return FALSE;
  }
  object->isa->asset_release(object);
  return TRUE;
}

// Records every option with its value; nothing is applied.
BOOL SetOption(HWND, UINT option, UINT_PTR value) {
  std::lock_guard lock(g_state.mutex);
  g_state.options.emplace_back(option, value);
  return TRUE;
}

// Every command returns 1 and only shutdown has an effect. It sends a last message through the
// installed debug output, then sets shut_down.
INT_PTR Exec(UINT command, UINT_PTR, UINT_PTR) {
  if (command == SCITER_APP_SHUTDOWN) {
    // Like the engine: a last diagnostic while it shuts down.
    if (g_state.debug_proc) {
      const wchar_t text[] = L"engine shut down";
      g_state.debug_proc(g_state.debug_param, OT_DOM, OS_INFO, text, static_cast<UINT>(wcslen(text)));
    }
    g_state.shut_down = true;
  }
  return 1;
}

// Only the entries assigned here are filled; the rest stay null from value-initialisation.
ISciterAPI g_api = [] {
  ISciterAPI api{};
  api.size = sizeof(ISciterAPI);
  api.version = SCITER_API_VERSION;
  api.SciterSetOption = &SetOption;
  api.SciterExec = &Exec;
  api.SciterCreateWindow = &CreateWindowFake;
  api.SciterSetCallback = &SetCallback;
  api.SciterWindowAttachEventHandler = &AttachEventHandler;
  api.SciterLoadFile = &LoadFile;
  api.SciterDataReady = &DataReadyFake;
  api.SciterGetPPI = &GetPPI;
  api.SciterWindowExec = &WindowExec;
  api.SciterSetupDebugOutput = &SetupDebugOutput;
  api.SciterOpenArchive = &OpenArchive;
  api.SciterGetArchiveItem = &GetArchiveItem;
  api.SciterCloseArchive = &CloseArchive;
  api.SciterSetGlobalAsset = &SetGlobalAsset;
  api.SciterReleaseGlobalAsset = &ReleaseGlobalAsset;
  api.SciterAtomValue = &AtomValue;
  api.ValueInit = &Init;
  api.ValueClear = &Clear;
  api.ValueCopy = &Copy;
  api.ValueType = &Type;
  api.ValueStringData = &StringData;
  api.ValueStringDataSet = &StringDataSet;
  api.ValueIntData = &IntData;
  api.ValueIntDataSet = &IntDataSet;
  api.ValueFloatData = &FloatData;
  api.ValueFloatDataSet = &FloatDataSet;
  api.ValueElementsCount = &ElementsCount;
  api.ValueNthElementValue = &NthElementValue;
  api.ValueNthElementValueSet = &NthElementValueSet;
  api.ValueEnumElements = &EnumElements;
  api.ValueSetValueToKey = &SetValueToKey;
  api.ValueGetValueOfKey = &GetValueOfKey;
  api.ValueToString = &ToString;
  api.ValueInvoke = &Invoke;
  return api;
}();

}  // namespace

ISciterAPI* Api() { return &g_api; }
State& GetState() { return g_state; }

// Clears only data_ready, options and shut_down. Windows, globals, archive counters and the debug
// setup carry over between tests.
void Reset() {
  std::lock_guard lock(g_state.mutex);
  g_state.data_ready.clear();
  g_state.options.clear();
  g_state.shut_down = false;
}

// Builds a T_FUNCTION node owned by the returned value; Invoke later calls the stored function.
sciter::value MakeFunction(NativeFunction function) {
  sciter::value v;
  *v.raw() = MakeNode(T_FUNCTION);
  NodeOf(v.raw())->function = std::move(function);
  return v;
}

sciter::value MakeObject() {
  sciter::value v;
  *v.raw() = MakeNode(T_OBJECT);
  return v;
}

// Writes the format OpenArchive parses. Map order sorts the items by path, and each body is
// length-counted, so it may contain tabs or newlines.
std::string MakeArchive(const std::map<std::wstring, std::string>& items) {
  std::string block = "FAKEARCHIVE\n";
  for (const auto& [path, bytes] : items) {
    block += std::string(path.begin(), path.end()) + "\t" + std::to_string(bytes.size()) + "\n" + bytes;
  }
  return block;
}

// Matches names through AtomName, so the passport's atoms must have come from this fake's
// AtomValue.
const som_method_def_t* FindMethod(som_asset_t* object, const char* name) {
  const som_passport_t* p = object->isa->asset_get_passport(object);
  for (size_t i = 0; p && i < p->n_methods; ++i)
    if (AtomName(p->methods[i].name) == name) return &p->methods[i];
  return nullptr;
}

const som_property_def_t* FindProperty(som_asset_t* object, const char* name) {
  const som_passport_t* p = object->isa->asset_get_passport(object);
  for (size_t i = 0; p && i < p->n_properties; ++i)
    if (AtomName(p->properties[i].name) == name) return &p->properties[i];
  return nullptr;
}

// The arguments are passed as one block starting at the first value. handled stays FALSE when no
// method has that name.
CallResult CallMethod(som_asset_t* object, const char* name, std::vector<sciter::value> args) {
  CallResult r{FALSE, {}};
  if (const som_method_def_t* m = FindMethod(object, name)) {
    r.handled = m->func(object, static_cast<UINT>(args.size()), args.empty() ? nullptr : args.front().raw(),
                        r.result.raw());
  }
  return r;
}

CallResult GetProperty(som_asset_t* object, const char* name) {
  CallResult r{FALSE, {}};
  if (const som_property_def_t* p = FindProperty(object, name)) r.handled = p->getter(object, r.result.raw());
  return r;
}

// The value is moved into the result and handed to the setter. An unknown name or a property
// without a setter leaves handled FALSE and the value unchanged in the result.
CallResult SetProperty(som_asset_t* object, const char* name, sciter::value v) {
  CallResult r{FALSE, std::move(v)};
  if (const som_property_def_t* p = FindProperty(object, name); p && p->setter)
    r.handled = p->setter(object, r.result.raw());
  return r;
}

}  // namespace FakeEngine

#include "installer/engine.h"

namespace {
// The tests' engine is this table; installed before any SAPI() call.
const bool g_fake_installed = (Installer::Engine::SetApi(FakeEngine::Api()), true);
}  // namespace
