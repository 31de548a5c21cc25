#include "installer-kernel/base_scenario.h"

#include <nlohmann/json.hpp>

#include "installer-kernel/component.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "msi-helper/msi_transaction.h"

namespace InstallerKernel {

namespace ScenarioApi {
std::function<MsiHelper::TransactionApi()> transactionApi = [] { return MsiHelper::TransactionApi::System(); };
}  // namespace ScenarioApi

BaseScenario::BaseScenario(const ScenarioContext& context) : context_(context) { LOG_DEBUG(""); }

BaseScenario::~BaseScenario() = default;

void BaseScenario::ExecuteWithMsiTransaction(const std::function<void()>& action) {
  LOG_DEBUG("");
  MsiHelper::MsiTransaction transaction(ScenarioApi::transactionApi());
  context_.msi_transaction = &transaction;
  // Destroyed before the transaction, however the action ends: nothing can
  // reach the transaction through the context once it is gone.
  struct ResetPointer {
    MsiHelper::MsiTransaction*& pointer;
    ~ResetPointer() { pointer = nullptr; }
  } reset{context_.msi_transaction};
  action();
  // A failed commit undoes the installs: the scenario has failed.
  const UINT committed = transaction.Commit();
  if (committed != ERROR_SUCCESS) {
    throw std::runtime_error(fmt::format("failed to commit msi transaction. error={}", committed));
  }
}

void BaseScenario::ExecuteStatisticImportantAction(std::string_view step, const std::function<void()>& action) {
  LOG_DEBUG("");
  // The kernel owns the statistics front end for the whole process; a
  // context without one (tests) only runs the action.
  const auto statistics = context_.statistics.lock();
  if (statistics) {
    statistics->ProgressInstall(step, "Start", "", nlohmann::json::object());
  }
  action();
  if (statistics) {
    statistics->ProgressInstall(step, "Success", "", nlohmann::json::object());
  }
}

void BaseScenario::LaunchDesktop() {
  LOG_DEBUG("");
  if (context_.launch_desktop != nullptr) {
    *context_.launch_desktop = true;
  }
}

ComponentMap BaseScenario::SelectComponents(const std::function<bool(Component&)>& wanted) {
  ComponentMap selected;
  for (const auto& [type, component] : context_.components) {
    if (wanted(*component)) {
      selected.emplace(type, component);
    }
  }
  return selected;
}

}  // namespace InstallerKernel
