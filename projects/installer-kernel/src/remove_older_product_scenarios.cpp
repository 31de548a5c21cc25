/*
 * Scenario wrappers for removing each older product. Both log and then rethrow interruptions and
 * other errors, so the caller still learns how the scenario ended.
 */
#include "installer-kernel/remove_older_product_scenarios.h"

#include <exception>

#include <boost/thread/exceptions.hpp>

#include "installer-kernel/older_product_removal.h"
#include "installer-kernel/remove_vesk.h"
#include "logging/log.h"

namespace InstallerKernel {

RemoveLumoScenario::RemoveLumoScenario(const ScenarioContext& context) : MigrateScenario(context) { LOG_DEBUG(""); }

void RemoveLumoScenario::Execute() {
  LOG_DEBUG("");
  try {
    UninstallLumo();
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("remove lumo scenario interrupted");
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("remove lumo scenario failed. error={}", e.what());
    throw;
  }
}

RemoveVeskScenario::RemoveVeskScenario(const ScenarioContext& context) : BaseScenario(context) { LOG_DEBUG(""); }

void RemoveVeskScenario::Execute() {
  LOG_DEBUG("");
  try {
    // The current installation's folders are collected first and passed on as the folders to keep.
    VeskRemoval::RemoveVesk(OlderProduct::CurrentInstallationFolders(context_.install_dir));
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("remove vesk scenario interrupted");
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("remove vesk scenario failed. error={}", e.what());
    throw;
  }
}

}  // namespace InstallerKernel
