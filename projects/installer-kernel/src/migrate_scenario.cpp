/*
 * Runs the steps of moving from an older installation: copying its data, calling UninstallLumo on
 * the current installation folders, and recording a migrated-user marker. MigrateData stores its
 * outcome in migration_failed_, and UninstallLumo passes that flag on, so MigrateData must run
 * first.
 */
#include "installer-kernel/migrate_scenario.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "brand/app_data.h"
#include "installer-kernel/migration_data.h"
#include "installer-kernel/older_product_removal.h"
#include "installer-kernel/remove_lumo.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

namespace fs = std::filesystem;

MigrateScenario::MigrateScenario(const ScenarioContext& context) : BaseScenario(context) { LOG_DEBUG(""); }

void MigrateScenario::MigrateData() { migration_failed_ = !Migration::MigrateData(context_); }

void MigrateScenario::UninstallLumo() {
  LumoRemoval::UninstallLumo(OlderProduct::CurrentInstallationFolders(context_.install_dir), migration_failed_);
}

// Only the file's existence marks the user: it is created empty, or truncated if present. Any
// failure is logged, not thrown.
void MigrateScenario::SaveMigratedUser() {
  LOG_DEBUG("");
  try {
    const fs::path path = GetAppDataDir() / "settings" / "migrated-user";
    LOG_DEBUG("file_path={}", StringHelper::ToUtf8(path));
    // Folder errors are swallowed here; an unusable folder shows up as the open failure below.
    std::error_code ec;
    if (!fs::exists(path.parent_path(), ec)) {
      fs::create_directories(path.parent_path(), ec);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw std::runtime_error("failed to create " + StringHelper::ToUtf8(path));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to save migrated user. error={}", e.what());
  }
}

}  // namespace InstallerKernel
