/*
 * Runs WQL queries, each on a task of its own. Query starts an async task whose RunQueryTask
 * initialises COM with the requested model, sets process COM security and connects to ROOT\CIMV2
 * through Connect. It then hands the services to the caller's function, which typically calls
 * ExecQuery to visit result objects and GetProperty to read one property of each. RunQueryTask and
 * Query turn failures into text in a QueryResult. The take rules turn visited properties into
 * values for QueryProperty. V2::GetMacAdress builds a default-route lookup with a fallback on top
 * of these pieces, with its flow kept apart from the service so it can run over any reader.
 */
#include "wmi/wmi.h"

#include <cwctype>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "network-monitor/com_initializer.h"

namespace WMI {
namespace {

// A COM string from narrow text in the thread's ANSI code page.
class Bstr {
 public:
  // Converts in two passes: the first call only measures the wide length, and SysAllocStringLen
  // with a null source reserves that many characters plus a terminator for the second call to
  // fill. An empty text gives a zero-length string.
  explicit Bstr(const std::string& text) {
    const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    value_ = SysAllocStringLen(nullptr, static_cast<UINT>(length));
    if (value_ == nullptr) {
      // ComError is not a std::exception, so RunQueryTask reports it as "Unknown exception".
      throw ComError{E_OUTOFMEMORY};
    }
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), value_, length);
  }
  explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
    if (value_ == nullptr) {
      throw ComError{E_OUTOFMEMORY};
    }
  }
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_ = nullptr;
};

QueryResult RunQueryTask(DWORD model, const QueryFunction& function) {
  try {
    // COM is initialised for the requested model on this task's thread, which never shares the
    // caller's apartment.
    ComInitializer com(model);
    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // RPC_E_TOO_LATE means an earlier query or other code already set process security; every
    // later query in the process meets it, so it is not an error.
    if (FAILED(security) && security != RPC_E_TOO_LATE) {
      return fmt::format("failed to initialize COM security. error={}", FormatHResult(security));
    }
    ConnectResult connection = Connect(L"ROOT\\CIMV2");
    if (auto* error = std::get_if<std::string>(&connection)) {
      return *error;
    }
    auto services = std::get<ServicesPtr>(std::move(connection));
    QueryResult result = function(services);
    services.Reset();
    return result;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("Unknown exception");
  }
}

}  // namespace

Variant::Variant(const Variant& other) {
  VariantInit(&value_);
  // VariantCopy takes a non-const source pointer, hence the cast. A failed copy, such as no memory
  // for a BSTR, throws ComError with the variant left VT_EMPTY.
  const HRESULT result = VariantCopy(&value_, const_cast<VARIANT*>(&other.value_));
  if (FAILED(result)) {
    throw ComError{result};
  }
}

// Casting to int32_t makes failures negative: 0x80041003 is -2147217405, which "{:#x}" prints as
// -0x7ffbeffd.
std::string FormatHResult(HRESULT result) { return fmt::format("{:#x}", static_cast<int32_t>(result)); }

QueryResult Query(DWORD model, const QueryFunction& function) {
  try {
    // The function is captured by reference; the reference stays valid because get() waits for the
    // task before Query returns.
    auto task = std::async(std::launch::async, [model, &function] { return RunQueryTask(model, function); });
    return task.get();
  } catch (const std::exception& e) {
    // No thread for the task: a failure like any other, never an exception.
    return std::string(e.what());
  }
}

ConnectResult Connect(const std::wstring& nameSpace) {
  Microsoft::WRL::ComPtr<IWbemLocator> locator;
  HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                    reinterpret_cast<void**>(locator.GetAddressOf()));
  if (FAILED(result)) {
    return fmt::format("failed to create WbemLocator instance. error={}", FormatHResult(result));
  }
  const Bstr name(nameSpace);
  ServicesPtr services;
  result = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  services.GetAddressOf());
  if (FAILED(result)) {
    return fmt::format("failed to connect to ROOT\\CIMV2. error={}", FormatHResult(result));
  }
  // Sets call-level authentication and impersonation on the services proxy itself, on top of the
  // process defaults set by CoInitializeSecurity.
  result = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(result)) {
    return fmt::format("failed to set proxy blanket. error={}", FormatHResult(result));
  }
  return services;
}

QueryResult ExecQuery(ServicesPtr& services, const std::string& query, const ObjectVisitor& visitor) {
  const Bstr language(std::string("WQL"));
  const Bstr text(query);
  Microsoft::WRL::ComPtr<IEnumWbemClassObject> enumerator;
  // Forward-only, return-immediately mode lets Next deliver objects as WMI produces them, and the
  // enumerator cannot be rewound.
  const HRESULT result = services->ExecQuery(language.get(), text.get(),
                                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                             enumerator.GetAddressOf());
  if (FAILED(result)) {
    return fmt::format("failed to execute query. error={}", FormatHResult(result));
  }
  for (;;) {
    ObjectPtr object;
    ULONG returned = 0;
    // The loop ends on returned == 0, which covers both the end of the results and a failed Next;
    // each object is released when object leaves scope at the end of its iteration.
    enumerator->Next(WBEM_INFINITE, 1, object.GetAddressOf(), &returned);
    if (returned == 0) {
      break;
    }
    if (!visitor(object)) {
      break;
    }
  }
  // Only a failed ExecQuery is an error: no objects, or a visitor that stops early, still counts
  // as success.
  return std::nullopt;
}

Variant GetProperty(ObjectPtr& object, const std::wstring& name) {
  Variant value;
  // When Get fails, the Variant stays as VariantInit left it, VT_EMPTY, which the take rules treat
  // as no string.
  object->Get(name.c_str(), 0, &value.get(), nullptr, nullptr);
  return value;
}

bool TakeStringValue(const VARIANT& property, std::wstring& value) {
  if (property.vt != VT_BSTR) {
    return false;
  }
  // SysStringLen gives the full length, embedded nulls included. Answering true lets enumeration
  // go on, so with several string objects the last one wins, until a non-string stops it.
  value.assign(property.bstrVal, SysStringLen(property.bstrVal));
  return true;
}

bool TakeMacAddress(const VARIANT& property, std::wstring& value) {
  if (property.vt == VT_BSTR) {
    std::wstring text(property.bstrVal, SysStringLen(property.bstrVal));
    // substr clamps at the text's end, so "Non" stays "non", is not "none", and is taken as the
    // value.
    std::wstring prefix = text.substr(0, 4);
    for (auto& c : prefix) {
      c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    if (prefix != L"none") {
      value = std::move(text);
    }
  }
  // Always false, so only the first object is ever looked at, whether or not it gave an address.
  return false;
}

std::wstring QueryStringProperty(DWORD model, const std::string& query, const std::wstring& property,
                                 const std::wstring& defaultValue) {
  // With no string among the objects, or a failed query, the default comes back unchanged.
  return QueryProperty<std::wstring>(model, query, property, defaultValue, &TakeStringValue);
}

namespace V2 {

// Both reads inside the flow run ExecQuery on the one services connection of a single Query task,
// so the route and adapter queries share one COM setup.
std::wstring GetMacAdress(DWORD model) {
  return GetMacAdress([model](const ReaderFlow& flow) {
    return Query(model, [&flow](ServicesPtr& services) {
      return flow([&services](const std::string& query, const std::wstring& property, const PropertyVisitor& visitor) {
        return ExecQuery(services, query, [&](ObjectPtr& object) {
          const Variant copy(GetProperty(object, property));
          return visitor(copy.get());
        });
      });
    });
  });
}

std::wstring GetMacAdress(const ReaderTask& task) {
  std::wstring value;
  const PropertyVisitor takeAddress = [&value](const VARIANT& address) { return TakeMacAddress(address, value); };
  const QueryResult result = task([&](const PropertyReader& read) {
    // Only the first route object is used, since the visitor answers false. An adapter query runs
    // only when its InterfaceIndex is a VT_I4. That nested read's own result is not kept, so last
    // reflects only the route query.
    QueryResult last = read("SELECT * FROM Win32_IP4RouteTable WHERE Destination = '0.0.0.0' AND Type=4",
                            L"InterfaceIndex", [&](const VARIANT& index) {
                              if (index.vt == VT_I4) {
                                read(fmt::format("SELECT * FROM Win32_NetworkAdapterConfiguration WHERE "
                                                 "IPEnabled=TRUE AND InterfaceIndex={}",
                                                 index.lVal),
                                     L"MACAddress", takeAddress);
                              }
                              return false;
                            });
    // The value is still empty when there is no route, no integer index, or the route's adapter
    // gave no usable address. Each case falls back to the first IP-enabled adapter.
    if (value.empty()) {
      LOG_WARN(
          "Failed to get MAC address using Win32_NetworkAdapterConfiguration and current IP InterfaceIndex. Trying "
          "to get MAC address using Win32_NetworkAdapterConfiguration. Error={}",
          last.value_or("NONE"));
      // Assigning last replaces any route-query failure, so a failed route query followed by a
      // working fallback counts as success.
      last = read("SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled=TRUE", L"MACAddress", takeAddress);
      LOG_DEBUG("MAC address={}", StringHelper::ToUtf8(value));
    }
    return last;
  });
  // INVALID comes only from a failed final query or task; a successful run that found nothing
  // returns the empty value.
  if (result) {
    LOG_ERROR("WMI query failed. Error={}", *result);
    return L"INVALID";
  }
  return value;
}

}  // namespace V2
}  // namespace WMI
