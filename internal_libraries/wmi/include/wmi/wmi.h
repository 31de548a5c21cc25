#pragma once
// WQL queries against the local WMI service ("ROOT\CIMV2"). Each query runs on
// a task of its own with its own COM apartment; failures come back as texts.

#include <windows.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <wrl/client.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace WMI {

using ServicesPtr = Microsoft::WRL::ComPtr<IWbemServices>;
using ObjectPtr = Microsoft::WRL::ComPtr<IWbemClassObject>;

// Empty on success, else the error text.
using QueryResult = std::optional<std::string>;
using QueryFunction = std::function<QueryResult(ServicesPtr&)>;
// Answers true to go on with the next object.
using ObjectVisitor = std::function<bool(ObjectPtr&)>;
using ConnectResult = std::variant<ServicesPtr, std::string>;

// A COM failure that is no std::exception (for example no memory for a COM
// string); the query task reports it as "Unknown exception".
struct ComError {
  HRESULT result;
};

// Owns one VARIANT.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  ~Variant() { VariantClear(&value_); }
  Variant(const Variant& other);
  Variant& operator=(const Variant&) = delete;
  Variant(Variant&& other) noexcept : value_(other.value_) { VariantInit(&other.value_); }

  VARIANT& get() { return value_; }
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

// HRESULTs in error texts: a signed 32-bit number with "{:#x}", so that
// 0x80041003 reads -0x7ffbeffd.
std::string FormatHResult(HRESULT result);

// Runs the function on a new task that initialises COM with the model, sets
// the process's COM security (once) and connects; blocks until it is done.
QueryResult Query(DWORD model, const QueryFunction& function);
ConnectResult Connect(const std::wstring& nameSpace);
// Hands every result object, in delivery order, to the visitor until it
// answers false.
QueryResult ExecQuery(ServicesPtr& services, const std::string& query, const ObjectVisitor& visitor);
// VT_EMPTY when the property cannot be read.
Variant GetProperty(ObjectPtr& object, const std::wstring& name);

// The rules by which result objects become values; each answers whether the
// enumeration goes on.
// A string replaces the value and goes on; anything else stops.
bool TakeStringValue(const VARIANT& property, std::wstring& value);
// Only the first adapter counts: a string that does not start with "None" (in
// any letter case) becomes the value; the enumeration stops either way.
bool TakeMacAddress(const VARIANT& property, std::wstring& value);

// The property of the objects the query returns, taken by the rule `take`,
// else the default; failures are logged and give the default.
template <typename T>
T QueryProperty(DWORD model, const std::string& query, const std::wstring& property, T defaultValue,
                const std::function<bool(const VARIANT&, T&)>& take) {
  T value = std::move(defaultValue);
  const QueryResult result = Query(model, [&](ServicesPtr& services) {
    return ExecQuery(services, query, [&](ObjectPtr& object) {
      const Variant copy(GetProperty(object, property));
      return take(copy.get(), value);
    });
  });
  if (result) {
    LOG_ERROR("WMI:Q<{}>.{} failed. Error={}", query, StringHelper::ToUtf8(property), *result);
  }
  return value;
}

std::wstring QueryStringProperty(DWORD model, const std::string& query, const std::wstring& property,
                                 const std::wstring& defaultValue);

namespace V2 {
// MAC address of the adapter behind the default route (else of the first
// IP-enabled adapter), as WMI writes it; empty when none gives one,
// "INVALID" when the query failed.
std::wstring GetMacAdress(DWORD model);

// The same flow over a stand-in for the service. A reader hands one property
// of every object a query returns to the visitor, in delivery order, until it
// answers false; the task runs the flow with a reader inside one query task
// and answers its result (or its own failure without running it).
using PropertyVisitor = std::function<bool(const VARIANT&)>;
using PropertyReader =
    std::function<QueryResult(const std::string& query, const std::wstring& property, const PropertyVisitor& visitor)>;
using ReaderFlow = std::function<QueryResult(const PropertyReader& read)>;
using ReaderTask = std::function<QueryResult(const ReaderFlow& flow)>;
std::wstring GetMacAdress(const ReaderTask& task);
}  // namespace V2

}  // namespace WMI
