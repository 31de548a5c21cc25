#pragma once
// A unit the installer installs, updates, removes or repairs: the installer
// itself or the application's Windows Installer package. The base keeps what
// every component knows, decides whether an update is required and downloads
// the component's file over HTTPS with retries, progress and statistics.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cpr/cpr.h"
#include "installer-kernel/component_type.h"
#include "installer-kernel/scenario_context.h"
#include "installer-kernel/server_component_info.h"
#include "system_info/version.h"

namespace InstallerKernel {

class Component {
 public:
  explicit Component(ComponentType type);
  virtual ~Component() = 0;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  virtual bool CanBeInstalled(ScenarioContext* context) = 0;
  virtual bool CanBeUninstalled(ScenarioContext* context) = 0;
  virtual bool CanBeRepaired(ScenarioContext* context) = 0;
  virtual bool CanBeExecutedInMsiTransaction() = 0;
  // True only for an installed component with a higher candidate version.
  virtual bool IsUpdateRequired();
  // Failures leave as exceptions; an interruption as boost::thread_interrupted.
  virtual void Install(ScenarioContext* context) = 0;
  virtual void Update(ScenarioContext* context) = 0;
  virtual void Uninstall(ScenarioContext* context) = 0;
  virtual void Repair(ScenarioContext* context) = 0;
  virtual bool IsAdditionalFeaturesCanBeInstalled();

  // The offer of the update web service: candidate version and download URL.
  void SetServerComponentInfo(const ServerComponentInfo& info);
  bool IsInstalled();

  ComponentType GetType() const { return type_; }
  const SystemHelper::Version& GetInstalledVersion() const { return installed_version_; }
  const SystemHelper::Version& GetCandidateVersion() const { return candidate_version_; }
  const std::filesystem::path& GetInstallLocation() const { return install_location_; }
  const std::filesystem::path& GetDownloadUrl() const { return download_url_; }

 protected:
  // Downloads the URL into the file: nothing on success, else the failure
  // text. Throws boost::thread_interrupted when the worker is interrupted.
  std::optional<std::string> Download(const std::string& url, const std::filesystem::path& file,
                                      ScenarioContext* context);

  ComponentType type_;
  SystemHelper::Version installed_version_;
  std::filesystem::path install_location_;
  SystemHelper::Version candidate_version_;
  std::filesystem::path download_url_;
};

// One download run.
struct DownloadResult {
  cpr::Response response;            // of the last attempt
  std::int64_t expected_size = 0;    // the last total the transfer reported
  std::int32_t attempts = 0;         // 1 to 3 for the attempt that succeeded; 4 when all failed
};

// The transfer with its three attempts. Each attempt starts from an empty
// file; an attempt fails when the status is not 200, fewer or more bytes than
// announced arrive, or the file cannot be opened, written or closed.
DownloadResult DownloadImpl(const cpr::Url& url, std::wstring_view file, ScenarioContext* context);

// "1.50 MB" for 1,572,864 bytes.
std::string FormatSize(std::int64_t bytes);

}  // namespace InstallerKernel
