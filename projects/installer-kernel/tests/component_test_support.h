#pragma once
// Shared by the component tests: a scenario context wired to real executor
// signals and to a statistics front end that reports to the test server.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brand/app_data_testing.h"
#include "installer-kernel/component.h"
#include "installer-kernel/scenario_context.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "installer-kernel/statistics.h"
#include "modules_common/config.h"
#include "modules_common/partner_params.h"
#include "test_server/test_server.h"

namespace ComponentTesting {

// The text of the std::exception the call throws; empty when it returns.
inline std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A test web server session, with the statistics events going to "/event",
// and an application data directory of its own (installation id, event
// store, package cache), so that nothing of a test is left to later ones.
struct Harness {
  explicit Harness(bool with_statistics = true) {
    if (with_statistics) {
      statistics = std::make_shared<InstallerKernel::Statistics>(
          std::make_shared<ModulesCommon::Config>(), std::make_shared<ModulesCommon::PartnerParams>(nullptr),
          InstallerKernel::StatisticsEndpoints{server.HttpsUrl("/event"), server.HttpsUrl("/event")});
    }
    context = MakeContext();
  }

  // Before everything that may write below it.
  Testing::PrivateAppDataDir app_data;
  TestServer::Session server;
  std::shared_ptr<InstallerKernel::ScenarioExecutorSignals> signals =
      std::make_shared<InstallerKernel::ScenarioExecutorSignals>();
  std::shared_ptr<InstallerKernel::Statistics> statistics;
  InstallerKernel::ScenarioContext context;
  std::vector<InstallerKernel::Progress> emitted;
  boost::signals2::scoped_connection recorder =
      signals->AttachOnProgressChanged([this](const InstallerKernel::Progress& p) { emitted.push_back(p); });

  InstallerKernel::ScenarioContext MakeContext() {
    InstallerKernel::ScenarioContext c;
    c.signals = signals;
    c.statistics = statistics;
    return c;
  }

  // Requests to one path of the session.
  std::vector<TestServer::Request> RequestsTo(const std::string& path) const {
    std::vector<TestServer::Request> result;
    for (auto& request : server.Requests()) {
      if (request.path == path) {
        result.push_back(request);
      }
    }
    return result;
  }

  // Ends the statistics front end, which sends what it queued, and gives
  // the "Data" of every "ProgressInstall" event of the step.
  std::vector<nlohmann::json> FlushProgressEvents(const std::string& step) {
    statistics.reset();
    std::vector<nlohmann::json> result;
    for (const auto& request : RequestsTo("/event")) {
      for (const auto& event : nlohmann::json::parse(request.body)) {
        if (event["EventInfo"]["Type"] == "ProgressInstall" && event["Data"]["StepName"] == step) {
          result.push_back(event["Data"]);
        }
      }
    }
    return result;
  }
};

}  // namespace ComponentTesting
