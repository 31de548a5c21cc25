#pragma once
// One JSON settings file: typed reads with the caller's default, typed writes,
// written back after every change or when the object goes.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

struct SettingsStorageOptions {
  bool saveOnEveryChange = true;
  std::string key;  // AES key of an encrypted file
  std::string iv;   // AES initialisation vector of an encrypted file
  bool encrypt = false;
};

class SettingsStorage {
 public:
  // Reads the file; a missing file gives an empty document, a damaged one is
  // logged and deleted. Never throws for file trouble.
  SettingsStorage(std::filesystem::path path, const SettingsStorageOptions& options);
  // Writes the document when it is not saved on every change.
  ~SettingsStorage();
  SettingsStorage(const SettingsStorage&) = delete;
  SettingsStorage& operator=(const SettingsStorage&) = delete;

  // The value of the top-level key when it has T's JSON type (no conversion:
  // the number 1 is no boolean), else the default.
  template <typename T>
  T Get(const std::string& key, T defaultValue) {
    std::lock_guard lock(mutex_);
    if (!document_) {
      return defaultValue;
    }
    try {
      if (!document_->is_object()) {
        return defaultValue;
      }
      auto it = document_->find(key);
      if (it == document_->end() || !HasTypeOf<T>(*it)) {
        return defaultValue;
      }
      return it->template get<T>();
    } catch (const std::exception&) {
      return defaultValue;
    }
  }

  // Stores the value under the top-level key and, when saving on every
  // change, writes the file. A document that is no object refuses the key and
  // the set has no effect.
  template <typename T>
  void Set(const std::string& key, const T& value) {
    std::lock_guard lock(mutex_);
    try {
      if (!document_) {
        document_ = nlohmann::json::object();
      }
      (*document_)[key] = nlohmann::json(value);
      if (saveOnEveryChange_) {
        Serialize();
      }
    } catch (const std::exception&) {
      // Dropped: the caller's value just does not stick.
    }
  }

 private:
  template <typename T>
  static bool HasTypeOf(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value.is_boolean();
    } else if constexpr (std::is_convertible_v<T, std::string> && std::is_constructible_v<std::string, T>) {
      return value.is_string();
    } else if constexpr (std::is_integral_v<T>) {
      return value.is_number_integer();
    } else if constexpr (std::is_floating_point_v<T>) {
      return value.is_number();
    } else {
      return true;  // records convert themselves and throw when they cannot
    }
  }

  void Serialize();
  void Deserialize();

  std::filesystem::path path_;
  bool saveOnEveryChange_;
  std::optional<std::pair<std::string, std::string>> keyAndIv_;
  std::mutex mutex_;
  std::optional<nlohmann::json> document_;
};
