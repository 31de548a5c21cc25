#pragma once
// Shared by the detector tests: the command line of a run, a stand-in for the
// application's package with a chosen installed version, and offers as the
// update web service writes them.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component.h"
#include "installer-kernel/installer_component.h"
#include "installer-kernel/scenario_detector.h"
#include "installer-kernel/statistics.h"
#include "system_info/version.h"
#include "test_server/test_server.h"

namespace DetectorTesting {

constexpr char kBuiltIn[] = "9.1.57803.1174";

inline std::shared_ptr<InstallerKernel::CmdLine> Arguments(const std::wstring& arguments) {
  const std::wstring command_line = L"installer.exe " + arguments;
  return std::make_shared<InstallerKernel::CmdLine>(
      InstallerKernel::CmdLine::Sources{[command_line] { return command_line; }, [] { return L""; }});
}

// The application with a given installed version ("" for not installed).
class FakeApplication : public InstallerKernel::Component {
 public:
  explicit FakeApplication(const std::string& installed) : Component(InstallerKernel::ComponentType::Application) {
    installed_version_ = SystemHelper::Version(installed);
  }
  bool CanBeInstalled(InstallerKernel::ScenarioContext*) override { return true; }
  bool CanBeUninstalled(InstallerKernel::ScenarioContext*) override { return true; }
  bool CanBeRepaired(InstallerKernel::ScenarioContext*) override { return true; }
  bool CanBeExecutedInMsiTransaction() override { return false; }
  void Install(InstallerKernel::ScenarioContext*) override {}
  void Update(InstallerKernel::ScenarioContext*) override {}
  void Uninstall(InstallerKernel::ScenarioContext*) override {}
  void Repair(InstallerKernel::ScenarioContext*) override {}
};

// The real installer component and the stand-in application; "fail" makes
// the application's construction throw, a leading "no installer:" the
// installer's.
inline auto MakeComponents(std::string installed_application) {
  constexpr std::string_view kNoInstaller = "no installer:";
  const bool no_installer = installed_application.starts_with(kNoInstaller);
  if (no_installer) {
    installed_application.erase(0, kNoInstaller.size());
  }
  return [installed_application, no_installer](
             InstallerKernel::ComponentType type) -> std::shared_ptr<InstallerKernel::Component> {
    if (type == InstallerKernel::ComponentType::Installer) {
      if (no_installer) {
        throw std::runtime_error("no installer build");
      }
      return std::make_shared<InstallerKernel::InstallerComponent>(type);
    }
    if (installed_application == "fail") {
      throw std::runtime_error("no product database");
    }
    return std::make_shared<FakeApplication>(installed_application);
  };
}

inline std::string Offer(const std::string& id, const std::string& version) {
  return R"({"Id":")" + id + R"(","Notes":"","Version":")" + version + R"(","DownloadUrl":"https://dl/)" + id + "\"}";
}

inline std::string OfferList(const std::string& offers) { return R"({"Components":[)" + offers + "]}"; }

inline std::string SessionId(InstallerKernel::Statistics& statistics) {
  return statistics.GetEventPrototypeObject()["Data"]["SessionID"].get<std::string>();
}

// The statistics events of one session that reached "/event", in order.
// Events stored by earlier runs in the prefix are uploaded by any later
// statistics object, so they are told apart by the session id.
inline std::vector<nlohmann::json> SessionEvents(const TestServer::Session& server, const std::string& session_id) {
  std::vector<nlohmann::json> events;
  for (const auto& request : server.Requests()) {
    if (request.path != "/event") {
      continue;
    }
    for (const auto& event : nlohmann::json::parse(request.body)) {
      if (event["Data"].value("SessionID", "") == session_id) {
        events.push_back(event);
      }
    }
  }
  return events;
}

}  // namespace DetectorTesting
