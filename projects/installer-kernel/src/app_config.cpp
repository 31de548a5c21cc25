/*
 * Serializes the application configuration to a JSON object keyed by its two scan settings.
 */
#include "installer-kernel/app_config.h"

namespace InstallerKernel {

void to_json(nlohmann::json& json, const AppConfig& config) {
  json = nlohmann::json{{"start_scan", config.start_scan}, {"scheduled_scan_enabled", config.scheduled_scan_enabled}};
}

}  // namespace InstallerKernel
