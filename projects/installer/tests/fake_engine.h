#pragma once
// An in-process stand-in for the engine's function table, for tests of the
// native side: real value semantics (strings with units, integers, booleans,
// floats, arrays, maps, native functions), atoms, global objects, windows
// that are plain Win32 windows calling the delegate first, archives in a
// small text format, and the diagnostics sink. Calls are recorded.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sciter/sciter.hpp>

namespace FakeEngine {

struct Window {
  SciterWindowDelegate* delegate = nullptr;
  void* delegate_param = nullptr;
  SciterHostCallback* callback = nullptr;
  void* callback_param = nullptr;
  ElementEventProc* proc = nullptr;
  void* tag = nullptr;
  int set_callback_calls = 0;
  int attach_calls = 0;
  std::vector<std::wstring> loaded_urls;
  std::vector<UINT> exec_states;
};

struct DataReady {
  HWND hwnd;
  std::wstring uri;
  std::string bytes;
};

struct State {
  std::mutex mutex;
  std::map<HWND, Window*> windows;
  std::vector<DataReady> data_ready;
  int archives_opened = 0;
  int archives_closed = 0;
  std::vector<void*> open_archives;
  std::vector<som_asset_t*> globals;
  std::vector<std::pair<UINT, UINT_PTR>> options;
  void* debug_param = nullptr;
  DEBUG_OUTPUT_PROC* debug_proc = nullptr;
  int debug_setups = 0;
  bool shut_down = false;
};

// The table; installed as the program's engine before the tests run.
ISciterAPI* Api();
State& GetState();
void Reset();  // forgets recorded calls (not windows still alive)

using NativeFunction = std::function<sciter::value(const std::vector<sciter::value>& args)>;
sciter::value MakeFunction(NativeFunction function);
sciter::value MakeObject();  // a script object (type T_OBJECT), readable like a map

// An archive block in the fake's format holding the given items.
std::string MakeArchive(const std::map<std::wstring, std::string>& items);

// What the engine does when script calls a member of a published object.
// argc may be smaller than the declared count: the thunks must cope.
struct CallResult {
  BOOL handled;
  sciter::value result;
};
const som_method_def_t* FindMethod(som_asset_t* object, const char* name);
const som_property_def_t* FindProperty(som_asset_t* object, const char* name);
CallResult CallMethod(som_asset_t* object, const char* name, std::vector<sciter::value> args);
CallResult GetProperty(som_asset_t* object, const char* name);
// The setter's answer and the value slot afterwards.
CallResult SetProperty(som_asset_t* object, const char* name, sciter::value v);

}  // namespace FakeEngine
