#pragma once
// How the desktop application is to start, as the feature-flag service
// decides: kept by the scenario detector and stored in "app-config.json".

#include <nlohmann/json.hpp>

namespace InstallerKernel {

struct AppConfig {
  bool start_scan = false;
  bool scheduled_scan_enabled = false;
};

// {"start_scan": bool, "scheduled_scan_enabled": bool}
void to_json(nlohmann::json& json, const AppConfig& config);

}  // namespace InstallerKernel
