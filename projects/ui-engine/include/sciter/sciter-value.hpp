#pragma once
// sciter::value: an owned script value over the table's value operations.
// It has exactly the layout of VALUE, so an array of them is an argument
// array for ValueInvoke. Like VALUE, it may be read by several threads at
// once and changed by one.

#include <sciter/sciter-api.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sciter {

class value {
 public:
  value() noexcept : v_{} {}
  ~value() { clear(); }

  value(const value& other) : v_{} { SAPI()->ValueCopy(&v_, &other.v_); }
  value(value&& other) noexcept : v_(other.v_) { other.v_ = VALUE{}; }
  value& operator=(const value& other) {
    if (this != &other) SAPI()->ValueCopy(&v_, &other.v_);
    return *this;
  }
  value& operator=(value&& other) noexcept {
    if (this != &other) {
      clear();
      v_ = other.v_;
      other.v_ = VALUE{};
    }
    return *this;
  }

  // A copy of a value the engine lends (an argument, an enumerated element).
  explicit value(const VALUE* raw) : v_{} {
    if (raw) SAPI()->ValueCopy(&v_, raw);
  }

  value(bool b) : v_{} { SAPI()->ValueIntDataSet(&v_, b ? 1 : 0, T_BOOL, 0); }
  value(int i) : v_{} { SAPI()->ValueIntDataSet(&v_, i, T_INT, 0); }
  value(double d) : v_{} { SAPI()->ValueFloatDataSet(&v_, d, T_FLOAT, 0); }
  value(std::wstring_view s) : v_{} { set_string(s, UT_STRING_PLAIN); }
  value(const wchar_t* s) : value(std::wstring_view(s ? s : L"")) {}
  value(const std::wstring& s) : value(std::wstring_view(s)) {}
  value(const char*) = delete;  // narrow text must be converted first, not read as a bool

  static value null() { return typed(T_NULL); }
  static value make_array() { return typed(T_ARRAY); }
  static value make_map() { return typed(T_MAP); }
  static value make_string(std::wstring_view s, UINT units = UT_STRING_PLAIN) {
    value v;
    v.set_string(s, units);
    return v;
  }
  // The answer of a native method that failed: raised in script as an Error.
  static value make_error(std::wstring_view message) { return make_string(message, UT_STRING_ERROR); }

  void clear() noexcept {
    if (v_.t != 0 || v_.u != 0 || v_.d != 0) SAPI()->ValueClear(&v_);
    v_ = VALUE{};
  }

  UINT type() const {
    UINT t = T_UNDEFINED, u = 0;
    SAPI()->ValueType(&v_, &t, &u);
    return t;
  }
  UINT units() const {
    UINT t = T_UNDEFINED, u = 0;
    SAPI()->ValueType(&v_, &t, &u);
    return u;
  }
  bool is_undefined() const { return type() == T_UNDEFINED; }
  bool is_null() const { return type() == T_NULL; }
  bool is_bool() const { return type() == T_BOOL; }
  bool is_int() const { return type() == T_INT; }
  bool is_float() const { return type() == T_FLOAT; }
  bool is_string() const { return type() == T_STRING; }
  bool is_error_string() const { return is_string() && units() == UT_STRING_ERROR; }
  bool is_array() const { return type() == T_ARRAY; }
  bool is_map() const { return type() == T_MAP; }
  bool is_function() const { return type() == T_FUNCTION; }
  bool is_object() const { return type() == T_OBJECT; }
  bool is_asset() const { return type() == T_ASSET; }

  // Integer data of an integer or boolean; nothing for every other type.
  std::optional<int> get_int() const {
    INT i = 0;
    if (SAPI()->ValueIntData(&v_, &i) != HV_OK) return std::nullopt;
    return i;
  }
  // Float data of a float or integer; nothing for every other type.
  std::optional<double> get_float() const {
    double d = 0;
    if (SAPI()->ValueFloatData(&v_, &d) != HV_OK) return std::nullopt;
    return d;
  }
  // The units of a string; empty for any other type.
  std::wstring get_string() const {
    LPCWSTR chars = nullptr;
    UINT n = 0;
    if (SAPI()->ValueStringData(&v_, &chars, &n) != HV_OK || !chars) return {};
    return std::wstring(chars, n);
  }
  // A string unchanged; any other value as the engine's plain conversion gives it.
  std::wstring to_string() const {
    if (is_string()) return get_string();
    value copy(*this);
    SAPI()->ValueToString(&copy.v_, CVT_SIMPLE);
    return copy.get_string();
  }

  int length() const {
    INT n = 0;
    if (SAPI()->ValueElementsCount(&v_, &n) != HV_OK) return 0;
    return n;
  }
  value get_item(int n) const {
    value r;
    SAPI()->ValueNthElementValue(&v_, n, &r.v_);
    return r;
  }
  value get_item(const value& key) const {
    value r;
    SAPI()->ValueGetValueOfKey(&v_, &key.v_, &r.v_);
    return r;
  }
  void set_item(int n, const value& v) { SAPI()->ValueNthElementValueSet(&v_, n, &v.v_); }
  void set_item(const value& key, const value& v) { SAPI()->ValueSetValueToKey(&v_, &key.v_, &v.v_); }
  void append(const value& v) { set_item(length(), v); }

  // Visits the elements (array: index keys; map and object: their keys) until f answers false.
  void each(const std::function<bool(const value& key, const value& val)>& f) const {
    auto cb = [](void* param, const VALUE* key, const VALUE* val) -> BOOL {
      auto& fn = *static_cast<const std::function<bool(const value&, const value&)>*>(param);
      return fn(value(key), value(val)) ? TRUE : FALSE;
    };
    SAPI()->ValueEnumElements(&v_, cb, const_cast<void*>(static_cast<const void*>(&f)));
  }

  // Calls a function value. On another thread than the window's the call is
  // posted and the result is undefined (see ValueInvoke); status tells which.
  value call(const std::vector<value>& args, const value& self = value(), UINT* status = nullptr,
             LPCWSTR url = nullptr) const {
    value r;
    value this_value(self);
    const UINT rc = SAPI()->ValueInvoke(&v_, &this_value.v_, static_cast<UINT>(args.size()),
                                        args.empty() ? nullptr : args.front().raw(), &r.v_, url);
    if (status) *status = rc;
    return r;
  }
  value call(std::initializer_list<value> args) const { return call(std::vector<value>(args)); }

  VALUE* raw() noexcept { return &v_; }
  const VALUE* raw() const noexcept { return &v_; }

 private:
  static value typed(UINT t) {
    value v;
    SAPI()->ValueIntDataSet(&v.v_, 0, t, 0);
    return v;
  }
  void set_string(std::wstring_view s, UINT units) {
    SAPI()->ValueStringDataSet(&v_, s.empty() ? L"" : s.data(), static_cast<UINT>(s.size()), units);
  }

  VALUE v_;
};

static_assert(sizeof(value) == sizeof(VALUE), "sciter::value must be layout-compatible with VALUE");

}  // namespace sciter
