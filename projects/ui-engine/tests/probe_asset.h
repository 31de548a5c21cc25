// A native object for tests of script: it records what the page passes it
// and keeps a function of the page for the test to call; what a native list
// of the page shows.
#pragma once

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"

struct Value {
  VALUE v{};
  ~Value() { EngineTable()->ValueClear(&v); }
  VALUE* operator&() { return &v; }
};

inline std::wstring Text(VALUE* v) {
  LPCWSTR chars = nullptr;
  UINT n = 0;
  if (EngineTable()->ValueStringData(v, &chars, &n) != HV_OK) return L"<not a string>";
  return std::wstring(chars, n);
}

inline void SetText(VALUE* v, const std::wstring& s, UINT units = UT_STRING_PLAIN) {
  EngineTable()->ValueStringDataSet(v, s.c_str(), static_cast<UINT>(s.size()), units);
}

// A native object with a method, a failing method, a throwing one, a
// property with a refusing setter and a recorder, counting its references.
struct Probe {
  som_asset_t record{};
  std::atomic<long> refs{0};
  std::atomic<bool> finalized{false};
  std::vector<std::wstring> log;
  std::vector<DWORD> threads;
  VALUE kept{};
  static Probe* Of(som_asset_t* a) { return reinterpret_cast<Probe*>(a); }

  static long AddRef(som_asset_t* a) { return ++Of(a)->refs; }
  static long Release(som_asset_t* a) {
    long n = --Of(a)->refs;
    if (n == 0) Of(a)->finalized = true;
    return n;
  }
  static long GetInterface(som_asset_t* a, const char* name, void** out) {
    if (strcmp(name, SOM_ASSET_INTERFACE_NAME) != 0) return FALSE;
    if (out) {
      AddRef(a);
      *out = a;
    }
    return TRUE;
  }
  static BOOL Add(som_asset_t*, UINT argc, const VALUE* argv, VALUE* result) {
    INT a = 0, b = 0;
    if (EngineTable()->ValueIntData(&argv[0], &a) != HV_OK || EngineTable()->ValueIntData(&argv[1], &b) != HV_OK) {
      SetText(result, L"undefined argument");
      return TRUE;
    }
    EngineTable()->ValueIntDataSet(result, a + b, T_INT, 0);
    return argc == 2;
  }
  static BOOL Fail(som_asset_t*, UINT, const VALUE*, VALUE* result) {
    SetText(result, L"probe failed on purpose", UT_STRING_ERROR);
    return TRUE;
  }
  static BOOL Record(som_asset_t* a, UINT, const VALUE* argv, VALUE*) {
    Value copy;
    EngineTable()->ValueCopy(&copy, &argv[0]);
    EngineTable()->ValueToString(&copy, CVT_SIMPLE);
    Of(a)->log.push_back(Text(&copy));
    Of(a)->threads.push_back(GetCurrentThreadId());
    return TRUE;
  }
  static BOOL Keep(som_asset_t* a, UINT, const VALUE* argv, VALUE*) {
    EngineTable()->ValueCopy(&Of(a)->kept, &argv[0]);
    return TRUE;
  }
  // A host method whose C++ code throws.
  static BOOL Throw(som_asset_t*, UINT, const VALUE*, VALUE*) { throw std::runtime_error("probe threw"); }
  static BOOL GetName(som_asset_t*, VALUE* result) {
    SetText(result, L"probe");
    return TRUE;
  }
  static BOOL SetName(som_asset_t*, VALUE* value) {
    SetText(value, L"name is read-only here", UT_STRING_ERROR);
    return FALSE;
  }
  static som_passport_t* Passport(som_asset_t*) {
    static som_method_def_t methods[] = {
        {EngineTable()->SciterAtomValue("add"), 2, Add},
        {EngineTable()->SciterAtomValue("fail"), 0, Fail},
        {EngineTable()->SciterAtomValue("record"), 1, Record},
        {EngineTable()->SciterAtomValue("keep"), 1, Keep},
        {EngineTable()->SciterAtomValue("throws"), 1, Throw},
    };
    static som_property_def_t props[] = {{EngineTable()->SciterAtomValue("name"), GetName, SetName}};
    static som_passport_t pp{0, EngineTable()->SciterAtomValue("Probe"), methods, 5, props, 1};
    return &pp;
  }
  static constexpr som_asset_class_t kClass{AddRef, Release, GetInterface, Passport};
  Probe() { record.isa = &kClass; }
};

// What a native list shows: its items, the chosen one marked with '*'.
inline std::wstring ListItems(HWND combo) {
  std::wstring out;
  LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0), cur = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    wchar_t text[64] = {};
    SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
    out += (i ? L"|" : L"") + std::wstring(i == cur ? L"*" : L"") + text;
  }
  return out;
}
