#pragma once
// The partner-tracking parameters of the installation: the original ones of
// the first acquisition and the current ones, each kept as a compact JSON
// object in the settings directory. A provider is asked only when no current
// parameters are stored.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "logging/log.h"
#include "modules_common/partner_params_provider.h"
#include "string_helper/string_helper.h"

namespace ModulesCommon {

inline std::filesystem::path GetCurrentPartnerParamsFilePath() {
  return GetAppDataDir() / "settings" / "current-partner-params";
}

inline std::filesystem::path GetOriginalPartnerParamsFilePath() {
  return GetAppDataDir() / "settings" / "original-partner-params";
}

class PartnerParams {
 public:
  explicit PartnerParams(std::unique_ptr<IPartnerParamsProvider> provider) : provider_(std::move(provider)) {
    LOG_DEBUG("");
    LoadParams();
  }
  ~PartnerParams() { LOG_DEBUG(""); }
  PartnerParams(const PartnerParams&) = delete;
  PartnerParams& operator=(const PartnerParams&) = delete;

  PartnerParamsMap GetCurrentParams() const {
    LOG_DEBUG("");
    std::lock_guard lock(mutex_);
    return current_;
  }

  PartnerParamsMap GetOriginalParams() const {
    LOG_DEBUG("");
    std::lock_guard lock(mutex_);
    return original_;
  }

  // "partner" of the current parameters, else of the original ones.
  std::string GetPartner() const {
    LOG_DEBUG("");
    std::lock_guard lock(mutex_);
    for (const auto* params : {&current_, &original_}) {
      if (auto it = params->find("partner"); it != params->end()) {
        return it->second;
      }
    }
    LOG_WARN("no partner param");
    return {};
  }

  // Sets every entry of the patch into the current parameters and saves them.
  void MergePatchCurrentParams(const PartnerParamsMap& patch) {
    LOG_DEBUG("params count={}", patch.size());
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : patch) {
      current_[key] = value;
    }
    SaveParams(GetCurrentPartnerParamsFilePath(), current_);
  }

  // One file; missing, unreadable or malformed gives an empty map.
  static PartnerParamsMap LoadParams(const std::filesystem::path& path) {
    LOG_DEBUG("load params. file_path={}", StringHelper::ToUtf8(path));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return {};
    }
    try {
      std::ifstream file(path, std::ios::binary);
      if (!file) {
        throw std::runtime_error("failed to open file");
      }
      const auto document = nlohmann::json::parse(file, nullptr, true, false);
      if (!document.is_object()) {
        throw std::runtime_error(std::string("params are not an object but ") + document.type_name());
      }
      return document.get<PartnerParamsMap>();
    } catch (const std::exception& e) {
      LOG_ERROR("failed to load params. error={}", e.what());
      return {};
    }
  }

  // Writes one file; false (logged) when it could not be written.
  static bool SaveParams(const std::filesystem::path& path, const PartnerParamsMap& params) {
    LOG_DEBUG("save params. file_path={}", StringHelper::ToUtf8(path));
    try {
      std::error_code ec;
      if (!std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
      }
      const std::string text =
          nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      if (!file) {
        throw std::runtime_error("failed to open file " + StringHelper::ToUtf8(path));
      }
      file.write(text.data(), static_cast<std::streamsize>(text.size()));
      file.close();
      if (file.fail()) {
        throw std::runtime_error("failed to write file " + StringHelper::ToUtf8(path));
      }
      return true;
    } catch (const std::exception& e) {
      LOG_ERROR("failed to save params. error={}", e.what());
      return false;
    }
  }

 private:
  // The start-up rule: stored current parameters win; otherwise the provider
  // is asked once and its answer becomes the current (and, the first time,
  // the original) parameters.
  void LoadParams() {
    LOG_DEBUG("");
    std::lock_guard lock(mutex_);
    const auto original_path = GetOriginalPartnerParamsFilePath();
    LOG_DEBUG("original_params_file_path={}", StringHelper::ToUtf8(original_path));
    original_ = LoadParams(original_path);
    const auto current_path = GetCurrentPartnerParamsFilePath();
    LOG_DEBUG("current_params_file_path={}", StringHelper::ToUtf8(current_path));
    current_ = LoadParams(current_path);
    if (!current_.empty() || !provider_) {
      return;
    }
    auto answer = provider_->GetParams();
    if (answer.empty()) {
      return;
    }
    current_ = std::move(answer);
    SaveParams(current_path, current_);
    if (original_.empty()) {
      LOG_DEBUG("original params empty");
      original_ = current_;
      SaveParams(original_path, original_);
    }
  }

  std::unique_ptr<IPartnerParamsProvider> provider_;
  PartnerParamsMap original_;
  PartnerParamsMap current_;
  mutable std::mutex mutex_;
};

}  // namespace ModulesCommon
