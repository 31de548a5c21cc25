#pragma once
// The common base of every scenario: its own copy of the scenario context and
// the steps that several scenarios share (a Windows Installer transaction
// around an action, analytics around an important step, the request to start
// the application afterwards, and the steps of ScenarioSteps).
//
// Every scenario's Execute logs "Execute", runs its steps in one try block,
// logs and rethrows boost::thread_interrupted (debug) and std::exception
// (error) unchanged, and lets anything else pass.

#include <functional>
#include <string_view>

#include "installer-kernel/scenario-steps.h"
#include "installer-kernel/scenario_context.h"
#include "msi-helper/msi_api.h"

namespace InstallerKernel {

class BaseScenario : public IScenario, public ScenarioSteps {
 public:
  explicit BaseScenario(const ScenarioContext& context);
  ~BaseScenario() override;
  BaseScenario(const BaseScenario&) = delete;
  BaseScenario& operator=(const BaseScenario&) = delete;

 protected:
  // Runs the action inside one Windows Installer transaction: committed when
  // the action returns, rolled back when it throws (the exception goes on
  // unchanged). The context points at the transaction only while the action
  // runs and is null again before the transaction ends.
  void ExecuteWithMsiTransaction(const std::function<void()>& action);
  // "ProgressInstall" with "Start" before and "Success" after the action;
  // nothing more when it throws.
  void ExecuteStatisticImportantAction(std::string_view step, const std::function<void()>& action);
  // Asks the executor to start the application when it is done.
  void LaunchDesktop();
  // The context's components that the predicate wants, in key order, sharing
  // the component objects.
  ComponentMap SelectComponents(const std::function<bool(Component&)>& wanted);

  ScenarioContext context_;
};

namespace ScenarioApi {
// The Windows Installer transaction calls: Wine keeps what a rollback should
// undo, so tests stand in for them.
extern std::function<MsiHelper::TransactionApi()> transactionApi;
}  // namespace ScenarioApi

}  // namespace InstallerKernel
