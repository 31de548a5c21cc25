#pragma once
// Passports of script objects: the methods and properties script sees, each
// bound to a thunk that turns script values into native arguments, calls the
// member and turns its result (or its exception) back into a script value.
//
//   static const Passport passport(PassportBuilder<MyAsset>("My")
//       .Method<&MyAsset::on>("on")
//       .Property<&MyAsset::GetX, &MyAsset::SetX>("X"));
//
// Parameters may be std::wstring (the value's text: a string as it is, any
// other value through the engine's plain conversion), bool (the value's
// integer data is not zero; a value without integer data is false), int (its
// integer data, else 0) or sciter::value (a copy). Results may be void
// (undefined), std::wstring, bool, int or sciter::value. Arguments the script
// did not pass read as undefined.
//
// Every exception stops at the thunk: a method or getter answers an error
// string holding the exception's text (and still counts as handled); a setter
// leaves the error string in the value it was given and answers false.

#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sciter/sciter-om.hpp>
#include <sciter/sciter-value.hpp>

namespace Installer::Script {

std::wstring ErrorText(const std::exception& error);  // the UTF-8 message as UTF-16
inline constexpr wchar_t kUnknownErrorText[] = L"unknown error";

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t kArity = sizeof...(A);
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};

template <class A>
A ReadArg(const sciter::value& v) {
  if constexpr (std::is_same_v<A, std::wstring>) {
    return v.to_string();
  } else if constexpr (std::is_same_v<A, bool>) {
    const auto i = v.get_int();
    return i.has_value() && *i != 0;
  } else if constexpr (std::is_same_v<A, int>) {
    return v.get_int().value_or(0);
  } else {
    static_assert(std::is_same_v<A, sciter::value>, "unsupported script parameter type");
    return v;
  }
}

template <class R>
sciter::value ToResult(R&& r) {
  return sciter::value(std::forward<R>(r));
}

inline void PutError(VALUE* slot, const std::wstring& text) {
  if (slot) {
    sciter::value error = sciter::value::make_error(text);
    SAPI()->ValueCopy(slot, error.raw());
  }
}

inline void PutResult(VALUE* slot, const sciter::value& v) {
  if (slot) SAPI()->ValueCopy(slot, v.raw());
}

template <class T, auto M, std::size_t... I>
sciter::value Invoke(T* object, UINT argc, const VALUE* argv, std::index_sequence<I...>) {
  using Traits = MemberTraits<decltype(M)>;
  // Every declared parameter is read; one the script did not pass is undefined.
  const sciter::value args[sizeof...(I) + 1] = {
      (I < argc && argv ? sciter::value(&argv[I]) : sciter::value())..., sciter::value()};
  if constexpr (std::is_void_v<typename Traits::Result>) {
    (object->*M)(ReadArg<std::tuple_element_t<I, typename Traits::Args>>(args[I])...);
    return sciter::value();
  } else {
    return ToResult((object->*M)(ReadArg<std::tuple_element_t<I, typename Traits::Args>>(args[I])...));
  }
}

template <class T, auto M>
BOOL MethodThunk(som_asset_t* record, UINT argc, const VALUE* argv, VALUE* result) {
  T* object = sciter::om::iasset<T>::from(record);
  if (!object) return FALSE;
  try {
    PutResult(result, Invoke<T, M>(object, argc, argv, std::make_index_sequence<MemberTraits<decltype(M)>::kArity>()));
  } catch (const std::exception& error) {
    PutError(result, ErrorText(error));
  } catch (...) {
    PutError(result, kUnknownErrorText);
  }
  return TRUE;
}

template <class T, auto G>
BOOL GetterThunk(som_asset_t* record, VALUE* result) {
  return MethodThunk<T, G>(record, 0, nullptr, result);
}

template <class T, auto S>
BOOL SetterThunk(som_asset_t* record, VALUE* slot) {
  T* object = sciter::om::iasset<T>::from(record);
  if (!object) return FALSE;
  try {
    using Arg = std::tuple_element_t<0, typename MemberTraits<decltype(S)>::Args>;
    const sciter::value incoming(slot);
    return (object->*S)(ReadArg<Arg>(incoming)) ? TRUE : FALSE;
  } catch (const std::exception& error) {
    PutError(slot, ErrorText(error));
  } catch (...) {
    PutError(slot, kUnknownErrorText);
  }
  return FALSE;
}

}  // namespace detail

template <class T>
class PassportBuilder {
 public:
  struct MethodEntry {
    const char* name;
    std::size_t params;
    som_method_t* thunk;
  };
  struct PropertyEntry {
    const char* name;
    som_getter_t* getter;
    som_setter_t* setter;
  };

  explicit PassportBuilder(const char* class_name) : class_name_(class_name) {}

  template <auto M>
  PassportBuilder& Method(const char* name) {
    methods_.push_back({name, detail::MemberTraits<decltype(M)>::kArity, &detail::MethodThunk<T, M>});
    return *this;
  }
  template <auto G>
  PassportBuilder& ReadOnly(const char* name) {
    properties_.push_back({name, &detail::GetterThunk<T, G>, nullptr});
    return *this;
  }
  template <auto G, auto S>
  PassportBuilder& Property(const char* name) {
    static_assert(detail::MemberTraits<decltype(S)>::kArity == 1, "a setter takes one value");
    properties_.push_back({name, &detail::GetterThunk<T, G>, &detail::SetterThunk<T, S>});
    return *this;
  }

  const char* class_name_;
  std::vector<MethodEntry> methods_;
  std::vector<PropertyEntry> properties_;
};

// A built passport; names become engine atoms when it is made. Keep it in a
// function-local static so it is made once, on the engine's first request.
class Passport {
 public:
  template <class T>
  explicit Passport(const PassportBuilder<T>& builder) {
    for (const auto& m : builder.methods_) methods_.push_back({SAPI()->SciterAtomValue(m.name), m.params, m.thunk});
    for (const auto& p : builder.properties_)
      properties_.push_back({SAPI()->SciterAtomValue(p.name), p.getter, p.setter});
    passport_.flags = 0;
    passport_.name = SAPI()->SciterAtomValue(builder.class_name_);
    passport_.methods = methods_.data();
    passport_.n_methods = methods_.size();
    passport_.properties = properties_.data();
    passport_.n_properties = properties_.size();
  }
  Passport(const Passport&) = delete;
  Passport& operator=(const Passport&) = delete;

  som_passport_t* get() const { return const_cast<som_passport_t*>(&passport_); }

 private:
  std::vector<som_method_def_t> methods_;
  std::vector<som_property_def_t> properties_;
  som_passport_t passport_{};
};

}  // namespace Installer::Script
