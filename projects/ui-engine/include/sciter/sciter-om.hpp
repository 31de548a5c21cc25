#pragma once
// The object protocol on the C++ side: native objects the engine can hold.
//
// iasset<T> is the record the engine sees (som_asset_t) with a class table
// whose four entry points forward to virtual operations; asset<T> adds the
// atomic reference count, the interface query and self-deletion; hasset<T>
// holds one reference.

#include <sciter/sciter-api.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace sciter::om {

template <class T>
class iasset : public som_asset_t {
 public:
  iasset() noexcept { isa = &class_table_; }
  iasset(const iasset&) = delete;
  iasset& operator=(const iasset&) = delete;

  virtual long asset_add_ref() = 0;
  virtual long asset_release() = 0;
  virtual bool asset_get_interface(const char* name, void** out) = 0;
  virtual som_passport_t* asset_get_passport() const = 0;

  // The engine record of this object, and back (null gives null).
  som_asset_t* as_asset() noexcept { return this; }
  static T* from(som_asset_t* record) noexcept {
    return record ? static_cast<T*>(static_cast<iasset*>(record)) : nullptr;
  }

 protected:
  virtual ~iasset() = default;

 private:
  static iasset* self(som_asset_t* p) noexcept { return static_cast<iasset*>(p); }
  static long add_ref_entry(som_asset_t* p) { return self(p)->asset_add_ref(); }
  static long release_entry(som_asset_t* p) { return self(p)->asset_release(); }
  static long get_interface_entry(som_asset_t* p, const char* name, void** out) {
    return self(p)->asset_get_interface(name, out) ? TRUE : FALSE;
  }
  static som_passport_t* get_passport_entry(som_asset_t* p) { return self(p)->asset_get_passport(); }

  static inline const som_asset_class_t class_table_ = {&add_ref_entry, &release_entry,
                                                        &get_interface_entry, &get_passport_entry};
};

template <class T>
class asset : public iasset<T> {
 public:
  long asset_add_ref() override { return ++ref_count_; }
  long asset_release() override {
    const long n = --ref_count_;
    if (n == 0) finalize();
    return n;
  }
  bool asset_get_interface(const char* name, void** out) override {
    if (!name || std::strcmp(name, SOM_ASSET_INTERFACE_NAME) != 0) return false;
    if (out) {
      asset_add_ref();
      *out = this->as_asset();
    }
    return true;
  }
  // No script-visible members unless a class says otherwise.
  som_passport_t* asset_get_passport() const override { return nullptr; }

  // Called when the last reference goes.
  virtual void finalize() { delete this; }

  long ref_count() const noexcept { return ref_count_.load(); }

 private:
  std::atomic<long> ref_count_{0};
};

// One reference to a native object.
template <class T>
class hasset {
 public:
  hasset() noexcept = default;
  hasset(T* p) noexcept : p_(p) {
    if (p_) p_->asset_add_ref();
  }
  hasset(const hasset& o) noexcept : hasset(o.p_) {}
  hasset(hasset&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  hasset& operator=(hasset o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~hasset() { reset(); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->asset_release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace sciter::om
