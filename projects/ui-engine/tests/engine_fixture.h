// Loads the engine DLL built beside the tests and gives its table.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <sciter/sciter-api.h>

#include <chrono>
#include <functional>
#include <string>

inline ISciterAPI* EngineTable() {
  static ISciterAPI* table = [] {
    HMODULE dll = LoadLibraryW(L"sciter.dll");
    if (!dll) return static_cast<ISciterAPI*>(nullptr);
    auto fn = reinterpret_cast<SciterAPI_ptr*>(GetProcAddress(dll, SCITER_API_EXPORT_NAME));
    ISciterAPI* t = fn ? fn() : nullptr;
    if (t) t->SciterExec(SCITER_APP_INIT, 0, 0);
    return t;
  }();
  return table;
}

// Pumps the window thread's messages until done() or the time runs out.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  }
  return true;
}

// A host that serves pages from memory: url -> text.
struct MemoryHost {
  std::function<bool(const std::wstring& url, std::string& data)> serve;
  static UINT Callback(SCITER_CALLBACK_NOTIFICATION* n, void* param) {
    if (n->code != SC_LOAD_DATA) return 0;
    auto* self = static_cast<MemoryHost*>(param);
    auto* load = reinterpret_cast<SCN_LOAD_DATA*>(n);
    std::string data;
    if (!self->serve || !self->serve(load->uri, data)) return LOAD_DISCARD;
    EngineTable()->SciterDataReady(load->hwnd, load->uri, reinterpret_cast<const BYTE*>(data.data()),
                                   static_cast<UINT>(data.size()));
    return LOAD_OK;
  }
};
