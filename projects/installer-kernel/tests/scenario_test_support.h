#pragma once
// Shared by the scenario tests: components whose answers and operations the
// test decides, and a stand-in for the Windows Installer transaction calls
// (Wine keeps what a rollback should undo) that notes begin and end.

#include <windows.h>
#include <msi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer-kernel/base_scenario.h"
#include "installer-kernel/component.h"
#include "msi-helper-testing/fake_transactions.h"
#include "msi-helper/msi_api.h"
#include "msi-helper/msi_transaction.h"

namespace ScenarioTesting {

// What happened, in order: "begin", "commit", "rollback" and the
// components' operations ("install Application", ...).
using Journal = std::vector<std::string>;

class FakeComponent : public InstallerKernel::Component {
 public:
  FakeComponent(InstallerKernel::ComponentType type, bool installed, Journal& journal)
      : Component(type), journal_(journal) {
    if (installed) {
      installed_version_ = SystemHelper::Version(1, 0, 0, 0);
    }
  }

  bool can_install = true;
  bool can_uninstall = true;
  // Runs inside the operation, after it was noted.
  std::function<void(InstallerKernel::ScenarioContext*)> on_operation;

  bool CanBeInstalled(InstallerKernel::ScenarioContext*) override { return can_install; }
  bool CanBeUninstalled(InstallerKernel::ScenarioContext*) override { return can_uninstall; }
  bool CanBeRepaired(InstallerKernel::ScenarioContext*) override { return false; }
  bool CanBeExecutedInMsiTransaction() override { return true; }
  void Install(InstallerKernel::ScenarioContext* context) override { Run("install", context); }
  void Update(InstallerKernel::ScenarioContext* context) override { Run("update", context); }
  void Uninstall(InstallerKernel::ScenarioContext* context) override { Run("uninstall", context); }
  void Repair(InstallerKernel::ScenarioContext* context) override { Run("repair", context); }

 private:
  void Run(const std::string& operation, InstallerKernel::ScenarioContext* context) {
    // As a Windows Installer component does: nothing before the begin.
    if (context != nullptr && context->msi_transaction != nullptr) {
      context->msi_transaction->WaitBegin();
    }
    journal_.push_back(operation + " " + std::string(InstallerKernel::ToString(type_)));
    if (on_operation) {
      on_operation(context);
    }
  }

  Journal& journal_;
};

// Replaces the transaction calls for the scope; begin and end go to the journal.
class FakeTransactions {
 public:
  explicit FakeTransactions(Journal& journal) {
    fake_.journal = &journal;
    InstallerKernel::ScenarioApi::transactionApi = [this] { return fake_.Api(); };
  }
  ~FakeTransactions() { InstallerKernel::ScenarioApi::transactionApi = saved_; }
  FakeTransactions(const FakeTransactions&) = delete;
  FakeTransactions& operator=(const FakeTransactions&) = delete;

  MsiHelperTest::FakeTransactions& fake() { return fake_; }

 private:
  MsiHelperTest::FakeTransactions fake_;
  std::function<MsiHelper::TransactionApi()> saved_ = InstallerKernel::ScenarioApi::transactionApi;
};

}  // namespace ScenarioTesting
