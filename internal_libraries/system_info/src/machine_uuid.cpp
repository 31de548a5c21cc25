/*
 * Reads the UUID property of the first Win32_ComputerSystemProduct object from WMI. Get runs
 * QueryUuid on its own boost thread, so COM is set up there as multithreaded whatever the caller's
 * thread uses. QueryUuid goes from locator to ROOT\CIMV2 services, sets proxy security, runs the
 * WQL query and reads the first object. Each failing step returns early and leaves the text empty,
 * and the worker swallows exceptions, so Get returns an empty string instead of failing. The text
 * lives in a shared_ptr, so a detached worker still writes into live memory.
 */
#include "system_info/machine_uuid.h"

#include <windows.h>

#include <oleauto.h>
#include <wbemcli.h>
#include <wrl/client.h>

#include <boost/thread/thread.hpp>
#include <exception>
#include <memory>
#include <string>

#include "network-monitor/com_initializer.h"

namespace SystemHelper::MachineUUID {
namespace {

using Microsoft::WRL::ComPtr;

// Frees a BSTR on every way out.
struct Bstr {
  // Converts narrow text with the thread's ANSI code page; value stays null if sizing, allocation
  // or conversion setup fails, and every user checks it.
  explicit Bstr(const char* text) {
    const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (length > 0) {
      // length counts the terminator and SysAllocStringLen adds its own, so "WQL" gives length 4
      // and a 3-character BSTR.
      value = SysAllocStringLen(nullptr, static_cast<UINT>(length - 1));
      if (value != nullptr) {
        MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, value, length);
      }
    }
  }
  explicit Bstr(const wchar_t* text) : value(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(value); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR value = nullptr;
};

void QueryUuid(std::wstring& result) {
  ComInitializer com(COINIT_MULTITHREADED);
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(locator.GetAddressOf())))) {
    return;
  }
  Bstr ns(L"ROOT\\CIMV2");
  ComPtr<IWbemServices> services;
  if (ns.value == nullptr ||
      FAILED(locator->ConnectServer(ns.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.GetAddressOf()))) {
    return;
  }
  // Applies to later calls made through services, so it must come before ExecQuery.
  if (FAILED(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    return;
  }
  Bstr language("WQL");
  Bstr query("SELECT * FROM Win32_ComputerSystemProduct");
  if (language.value == nullptr || query.value == nullptr) {
    return;
  }
  ComPtr<IEnumWbemClassObject> enumerator;
  if (FAILED(services->ExecQuery(language.value, query.value,
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 enumerator.GetAddressOf()))) {
    return;
  }
  ComPtr<IWbemClassObject> object;
  ULONG returned = 0;
  // Blocks until one object arrives or the enumeration ends; the HRESULT is ignored and
  // returned/object decide instead.
  enumerator->Next(WBEM_INFINITE, 1, object.GetAddressOf(), &returned);
  if (returned == 0 || !object) {
    return;
  }
  VARIANT value;
  VariantInit(&value);
  // Only a non-null BSTR is copied, with SysStringLen so the stored length is used rather than a
  // terminator search.
  if (SUCCEEDED(object->Get(L"UUID", 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
      value.bstrVal != nullptr) {
    result.assign(value.bstrVal, SysStringLen(value.bstrVal));
  }
  // VariantInit made the variant empty, so clearing is valid even when Get failed.
  VariantClear(&value);
}

}  // namespace

std::wstring Get() {
  // Shared with the query thread, which may outlive an interrupted caller.
  auto result = std::make_shared<std::wstring>();
  // The lambda holds its own reference to result, keeping the string alive after an interrupted
  // caller returns.
  boost::thread worker([result] {
    try {
      QueryUuid(*result);
    } catch (...) {
      // Any failure leaves the text empty.
    }
  });
  try {
    // join is a boost interruption point; an interrupt lands here while the query may still be
    // running.
    worker.join();
  } catch (const boost::thread_interrupted&) {
    // Detaching lets the thread object be destroyed while the query continues; the interrupt is
    // then passed on to the caller.
    worker.detach();
    throw;
  }
  return *result;
}

}  // namespace SystemHelper::MachineUUID
