#include "installer-kernel/migrate_scenario.h"

#include "logging/log.h"

namespace InstallerKernel {

MigrateScenario::MigrateScenario(const ScenarioContext& context) : BaseScenario(context) { LOG_DEBUG(""); }

void MigrateScenario::MigrateData() { LOG_DEBUG(""); }

void MigrateScenario::UninstallLumo() { LOG_DEBUG(""); }

void MigrateScenario::SaveMigratedUser() { LOG_DEBUG(""); }

}  // namespace InstallerKernel
