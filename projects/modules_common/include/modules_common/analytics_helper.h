#pragma once
// Set-up of an analytics kernel: the common event parameters every event
// carries (machine, system, product, installation), the machine and user id
// "Win-id", and the kernel with the program's fixed settings.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <windows.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/kernel.h"
#include "brand/app_data.h"
#include "brand/product.h"
#include "logging/log.h"
#include "modules_common/config.h"
#include "msi-helper/product.h"
#include "string_helper/string_helper.h"
#include "system_info/os_version_info.h"
#include "system_info/system_info.h"
#include "system_info/version.h"
#include "wmi/wmi.h"

namespace ModulesCommon {

// The desktop application's Windows Installer upgrade code.
inline constexpr wchar_t kAnalyticsApplicationUpgradeCode[] = L"{6E6D9F62-E9BE-4B33-AD6C-CFDD9094887D}";
inline constexpr char kEventHashSalt[] = "7c3e9a41-52d8-4f6b-9e07-b1d4c8a2f5e3";

inline nlohmann::json GetCommonEventInfoParams() { return {{"EventVersion", 1}, {"ProductId", "qv"}}; }

// The machine's identifiers from WMI that every event carries.
struct MachineIdentifiers {
  std::wstring physical_mac;
  std::wstring machine_id;
  std::wstring motherboard_id;
  std::wstring baseboard_product;
};

namespace detail {
// The read on a thread of its own, or here when no thread can be had.
template <typename Read>
std::future<std::wstring> StartRead(Read read) {
  try {
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, read);
  }
}
}  // namespace detail

// The four reads are independent and each runs its query on a thread of its
// own anyway: side by side they cost about the slowest of them, not the sum.
inline MachineIdentifiers ReadMachineIdentifiers() {
  auto mac = detail::StartRead([] { return WMI::V2::GetMacAdress(COINIT_APARTMENTTHREADED); });
  auto machine = detail::StartRead([] {
    return WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_ComputerSystemProduct", L"UUID",
                                    L"INVALID");
  });
  auto board = detail::StartRead([] {
    return WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"SerialNumber",
                                    L"INVALID");
  });
  auto product = detail::StartRead([] {
    return WMI::QueryStringProperty(COINIT_APARTMENTTHREADED, "SELECT * FROM Win32_BaseBoard", L"Product",
                                    L"INVALID");
  });
  MachineIdentifiers ids;
  ids.physical_mac = mac.get();
  ids.machine_id = machine.get();
  ids.motherboard_id = board.get();
  ids.baseboard_product = product.get();
  return ids;
}

namespace detail {
struct PendingMachineIdentifiers {
  std::mutex mutex;
  std::shared_future<MachineIdentifiers> read;
};
inline PendingMachineIdentifiers& PendingMachineIdentifiersRead() {
  static PendingMachineIdentifiers pending;
  return pending;
}
}  // namespace detail

// Reads the machine identifiers on a task of its own from construction on.
// A process's first WMI queries take a tenth of a second and more, which a
// program can spend on other start-up work; while this object lives,
// GetMachineIdentifiers waits for its read instead of making another. The
// destructor waits for the read, so nothing outlives the object.
class MachineIdentifiersPrefetch {
 public:
  MachineIdentifiersPrefetch() {
    try {
      read_ = std::async(std::launch::async, &ReadMachineIdentifiers).share();
    } catch (const std::system_error&) {
      // No thread for it: the identifiers are read when they are needed.
      return;
    }
    auto& pending = detail::PendingMachineIdentifiersRead();
    std::lock_guard lock(pending.mutex);
    pending.read = read_;
  }
  ~MachineIdentifiersPrefetch() {
    if (!read_.valid()) {
      return;
    }
    {
      auto& pending = detail::PendingMachineIdentifiersRead();
      std::lock_guard lock(pending.mutex);
      pending.read = {};
    }
    read_.wait();
  }
  // Returns when the read has ended (at once when there is none).
  void Wait() const {
    if (read_.valid()) {
      read_.wait();
    }
  }
  MachineIdentifiersPrefetch(const MachineIdentifiersPrefetch&) = delete;
  MachineIdentifiersPrefetch& operator=(const MachineIdentifiersPrefetch&) = delete;

 private:
  std::shared_future<MachineIdentifiers> read_;
};

// The prefetched identifiers when a prefetch lives, else read now.
inline MachineIdentifiers GetMachineIdentifiers() {
  std::shared_future<MachineIdentifiers> read;
  {
    auto& pending = detail::PendingMachineIdentifiersRead();
    std::lock_guard lock(pending.mutex);
    read = pending.read;
  }
  return read.valid() ? read.get() : ReadMachineIdentifiers();
}

inline nlohmann::json GetCommonEventDataParams(const std::string& platform) {
  LOG_DEBUG("get common event params");
  const SystemHelper::OSVersionInfo os;
  const MachineIdentifiers ids = GetMachineIdentifiers();
  nlohmann::json data;
  data["PhysicalMAC"] = StringHelper::ToUtf8(ids.physical_mac);
  data["MachineId"] = StringHelper::ToUtf8(ids.machine_id);
  data["MotherboardID"] = StringHelper::ToUtf8(ids.motherboard_id);
  data["BaseboardProduct"] = StringHelper::ToUtf8(ids.baseboard_product);
  data["OsBit"] = fmt::format("{}bit", 32 * (1 + static_cast<int>(SystemHelper::SystemInfo::IsWow64())));
  data["OsVersion"] = StringHelper::ToUtf8(os.GetName());
  data["OsBuild"] = static_cast<std::int32_t>(os.version_info.dwBuildNumber);
  data["ProductVersion"] = SystemHelper::Version(std::string_view(BuiltInVersionText())).ToString();
  data["Platform"] = platform;
  data["InstallId"] = Config().GetInstallationId();
  if (auto product = MsiHelper::Product::FindByUpgradeCode(kAnalyticsApplicationUpgradeCode)) {
    const std::time_t time = std::chrono::system_clock::to_time_t(product->InstallDateTimepoint());
    std::tm utc{};
    gmtime_s(&utc, &time);
    data["InstallDate"] = fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  }
  return data;
}

// {"EventInfo": ..., "Data": ...}; what was gathered before a failure.
inline nlohmann::json GetCommonEventParams(const std::string& platform) {
  nlohmann::json params;
  try {
    params["EventInfo"] = GetCommonEventInfoParams();
    params["Data"] = GetCommonEventDataParams(platform);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get common event params. error={}", e.what());
  }
  return params;
}

// 32-bit FNV-1a of the UTF-16LE bytes of "pc:{};user:{}", in lower-case hex.
// The names are taken as the system gives them, with their two trailing
// null characters.
inline std::string GetWinIdOf(const std::wstring& pc_name, const std::wstring& user_name) {
  const std::wstring text = L"pc:" + pc_name + L";user:" + user_name;
  std::uint32_t hash = 2166136261u;
  for (wchar_t unit : text) {
    for (unsigned char byte : {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)}) {
      hash ^= byte;
      hash *= 16777619u;
    }
  }
  return fmt::format("{:x}", hash);
}

inline std::string GetWinId() {
  return GetWinIdOf(SystemHelper::SystemInfo::GetPcName(), SystemHelper::SystemInfo::GetPcUserName());
}

// The construction record of an analytics kernel with the program's settings.
inline Analytics::KernelParams MakeKernelParams(const std::string& url, const std::string& auth,
                                                const std::string& platform) {
  const bool dev_mode = IsDevMode();
  Analytics::KernelParams params;
  params.web_service_url = url;
  params.auth = auth;
  params.common_event_params = GetCommonEventParams(platform);
  params.max_queue_size = 128;
  params.save_sent_events = dev_mode;
  params.sent_events_dir_path = GetAppDataDir() / "statistics" / "sent-events";
  params.unsent_events_dir_path = GetAppDataDir() / "statistics" / "unsent-events";
  params.verify_peer = VerifyPeer();
  params.user_agent = ProductIdentity();
  params.event_hash_salt = kEventHashSalt;
  params.unsent_event_file_size_limit = 1048576;
  params.filesystem_processing_interval = 5;
  params.memory_processing_interval = 15;
  params.batch_size = 10;
  params.max_event_age = 604800;
  return params;
}

// Validation and thread-start errors of the kernel reach the caller.
inline std::shared_ptr<Analytics::IKernel> CreateKernel(const std::string& url, const std::string& auth,
                                                        const std::string& platform) {
  LOG_DEBUG("create kernel");
  return std::make_shared<Analytics::Kernel>(MakeKernelParams(url, auth, platform));
}

}  // namespace ModulesCommon
