// The shared scenario steps that use the scenario's context: the transaction
// scope, analytics around a step and the request to start the application.

#include "installer-kernel/base_scenario.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "component_test_support.h"
#include "logging/log_capture.h"
#include "msi-helper/msi_transaction.h"
#include "scenario_test_support.h"

namespace {

using ScenarioTesting::Journal;

// Opens the protected steps to the test.
class ProbeScenario : public InstallerKernel::BaseScenario {
 public:
  using BaseScenario::BaseScenario;
  using BaseScenario::ExecuteStatisticImportantAction;
  using BaseScenario::ExecuteWithMsiTransaction;
  using BaseScenario::LaunchDesktop;
  // Empty because the probe only calls the protected steps; no test runs a whole scenario.
  void Execute() override {}
  // Reads the scenario's own context, so the tests can see whether ExecuteWithMsiTransaction left
  // a pointer to a transaction after it ended.
  MsiHelper::MsiTransaction* Transaction() const { return context_.msi_transaction; }
};

TEST(BaseScenario, TransactionCommitsOnReturn) {
  Journal journal;
  // The transactions fake writes into journal, so the "begin", "commit" and "rollback" entries the
  // checks expect sit between the test's own "action" entries.
  ScenarioTesting::FakeTransactions transactions(journal);
  ComponentTesting::Harness harness(false);
  ProbeScenario scenario(harness.context);
  scenario.ExecuteWithMsiTransaction([&] {
    ASSERT_NE(scenario.Transaction(), nullptr);
    // Waiting for the begin before recording "action" makes the journal order begin, action,
    // commit certain.
    scenario.Transaction()->WaitBegin();
    journal.push_back("action");
  });
  EXPECT_EQ(journal, (Journal{"begin", "action", "commit"}));
  EXPECT_EQ(scenario.Transaction(), nullptr) << "the context must not point at an ended transaction";
  // The scenario took its own copy of the context, so setting and clearing the transaction there
  // never reaches the harness's context.
  EXPECT_EQ(harness.context.msi_transaction, nullptr) << "the executor's context is not the scenario's";
}

// A commit that Windows Installer refuses undoes the installs: the scenario
// must fail with it, not report success.
TEST(BaseScenario, AFailedCommitFailsTheScenario) {
  Journal journal;
  ScenarioTesting::FakeTransactions transactions(journal);
  // ERROR_INSTALL_FAILURE is 1603, the code the expected exception text carries.
  transactions.fake().end_result = ERROR_INSTALL_FAILURE;
  ComponentTesting::Harness harness(false);
  ProbeScenario scenario(harness.context);
  Logging::Testing::LogCapture log;
  try {
    scenario.ExecuteWithMsiTransaction([&] {
      scenario.Transaction()->WaitBegin();
      journal.push_back("action");
    });
    // Reached only if the refused commit returned normally instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to commit msi transaction. error=1603");
  }
  // A single "commit" and no "rollback": after the commit fails, the transaction is not ended a
  // second time.
  EXPECT_EQ(journal, (Journal{"begin", "action", "commit"})) << "committed once, nothing ended twice";
  EXPECT_TRUE(log.Contains("[error]")) << log.Text();
  EXPECT_EQ(scenario.Transaction(), nullptr);
}

TEST(BaseScenario, TransactionRollsBackAndPassesTheSameException) {
  Journal journal;
  ScenarioTesting::FakeTransactions transactions(journal);
  ComponentTesting::Harness harness(false);
  ProbeScenario scenario(harness.context);

  try {
    // The same exception type and message must come out after the rollback, not a wrapped or
    // different one.
    scenario.ExecuteWithMsiTransaction([] { throw std::invalid_argument("bad component"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad component");
  }
  EXPECT_EQ(journal, (Journal{"begin", "rollback"}));
  EXPECT_EQ(scenario.Transaction(), nullptr);

  journal.clear();
  // boost::thread_interrupted does not derive from std::exception, yet it still rolls back and
  // passes through unchanged.
  EXPECT_THROW(scenario.ExecuteWithMsiTransaction([] { throw boost::thread_interrupted(); }),
               boost::thread_interrupted);
  EXPECT_EQ(journal, (Journal{"begin", "rollback"}));
  EXPECT_EQ(scenario.Transaction(), nullptr);

  journal.clear();
  // Calling an empty std::function throws bad_function_call; that happens after the begin, so a
  // rollback follows it as well.
  EXPECT_THROW(scenario.ExecuteWithMsiTransaction(nullptr), std::bad_function_call);
  EXPECT_EQ(journal, (Journal{"begin", "rollback"}));
}

TEST(BaseScenario, StatisticsStartThenSuccessOnlyStartWhenTheActionThrows) {
  ComponentTesting::Harness harness;
  ProbeScenario scenario(harness.context);
  bool ran = false;
  // A step that returns gets a Start record and a Success record with empty Details; the two
  // throwing steps below get only their Start record, and their exceptions pass through.
  scenario.ExecuteStatisticImportantAction("StopService", [&] { ran = true; });
  EXPECT_THROW(scenario.ExecuteStatisticImportantAction("StopApplication", [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_THROW(scenario.ExecuteStatisticImportantAction("UninstallComponent", [] { throw boost::thread_interrupted(); }),
               boost::thread_interrupted);
  EXPECT_TRUE(ran);
  // Flushing by step name returns that step's records in the order they were sent.
  const auto stop_service = harness.FlushProgressEvents("StopService");
  ASSERT_EQ(stop_service.size(), 2u);
  EXPECT_EQ(stop_service[0]["Status"], "Start");
  EXPECT_EQ(stop_service[1]["Status"], "Success");
  EXPECT_EQ(stop_service[1]["Details"], "");
  const auto stop_application = harness.FlushProgressEvents("StopApplication");
  ASSERT_EQ(stop_application.size(), 1u);
  EXPECT_EQ(stop_application[0]["Status"], "Start");
  const auto uninstall = harness.FlushProgressEvents("UninstallComponent");
  ASSERT_EQ(uninstall.size(), 1u);
  EXPECT_EQ(uninstall[0]["Status"], "Start");
}

TEST(BaseScenario, LaunchDesktopSetsTheExecutorsFlag) {
  ComponentTesting::Harness harness(false);
  std::atomic<bool> launch{false};
  // The context holds only a pointer to the flag, so the scenario's copy of the context still
  // reaches this same atomic.
  harness.context.launch_desktop = &launch;
  ProbeScenario scenario(harness.context);
  scenario.LaunchDesktop();
  EXPECT_TRUE(launch);
}

}  // namespace
