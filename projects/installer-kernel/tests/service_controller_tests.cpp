// The service controller against a real service named as the application's,
// stopped by the real test "service-controller.exe" of the installed test
// application. Only the one-second waits are replaced.

#include "installer-kernel/service-controller.h"

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application_fixture.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log_capture.h"
#include "service_helper/service_helper.h"

namespace fs = std::filesystem;
using InstallerKernel::ServiceController;
using Logging::Testing::LogCapture;

namespace {

class ServiceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallerKernel::ScenarioApi::sleep = [this](int seconds) {
      EXPECT_EQ(seconds, 1);
      ++sleeps_;
      if (on_sleep_) {
        on_sleep_(sleeps_);
      }
    };
  }
  void TearDown() override { InstallerKernel::ScenarioApi::sleep = saved_sleep_; }

  int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
  decltype(InstallerKernel::ScenarioApi::sleep) saved_sleep_ = InstallerKernel::ScenarioApi::sleep;
};

TEST(ServiceControllerName, IsProductService) { EXPECT_EQ(ServiceController::GetServiceName(), L"Quorra Service"); }

TEST_F(ServiceControllerTest, StopsThroughTheApplicationsProgram) {
  Testing::InstalledApplication app;
  ASSERT_TRUE(app.ok());
  Testing::RegisteredService service;

  // Not running: nothing is run and nothing waited for.
  ServiceController::Stop();
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(app.ControllerLog(), "");

  // Running: the program runs once and the poll sees the service go. The
  // waits are real-time short here so the service has time to stop.
  ASSERT_TRUE(service.StartAndWait());
  on_sleep_ = [](int) { ::Sleep(100); };
  ServiceController::Stop();
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(app.ControllerLog(), "--stop-service\n");
  EXPECT_GE(sleeps_, 1);

  // The program missing at first: each attempt runs it again until one run
  // succeeds, then it is not run again.
  const fs::path program = fs::path(app.location()) / L"service-controller.exe";
  const fs::path away = fs::path(app.location()) / L"service-controller.away";
  fs::remove(fs::path(app.location()) / L"service-controller.log");
  ASSERT_TRUE(service.StartAndWait());
  fs::rename(program, away);
  sleeps_ = 0;
  on_sleep_ = [&](int count) {
    if (count == 2) {
      fs::rename(away, program);
    }
    ::Sleep(100);
  };
  LogCapture log;
  ServiceController::Stop();
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(log.Count("failed to stop via rpc. error="), 2) << log.Text();
  EXPECT_EQ(app.ControllerLog(), "--stop-service\n");
  EXPECT_GE(sleeps_, 3);
}

TEST_F(ServiceControllerTest, GivesUpAfterAHundredWaits) {
  ASSERT_TRUE(Testing::RemoveApplication());  // nothing asks the service to stop
  Testing::RegisteredService service;
  ASSERT_TRUE(service.StartAndWait());
  LogCapture log;
  try {
    ServiceController::Stop();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to stop service");
  }
  EXPECT_EQ(sleeps_, 100);
  EXPECT_TRUE(log.Contains("[critical]")) << log.Text();
  EXPECT_TRUE(log.Contains("failed to stop service"));
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceControllerTest, ServiceThatStopsDuringTheLastWaitIsStopped) {
  // The 101st query comes after the 100th wait.
  ASSERT_TRUE(Testing::RemoveApplication());
  Testing::RegisteredService service;
  ASSERT_TRUE(service.StartAndWait());
  on_sleep_ = [&](int count) {
    if (count == 100) {
      service.RequestStop();
      service.WaitFor(SERVICE_STOPPED);
    }
  };
  EXPECT_NO_THROW(ServiceController::Stop());
  EXPECT_EQ(sleeps_, 100);
}

TEST_F(ServiceControllerTest, MissingServiceIsStopped) {
  ServiceController::Stop();
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(ServiceControllerTest, StartOnExitStartsOnBothExits) {
  Testing::RegisteredService service;
  {
    ServiceController::StartOnExit guard;
  }
  EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
  // Already running: only logged.
  {
    LogCapture log;
    ServiceController::Start();
    EXPECT_FALSE(log.Contains("[error]")) << log.Text();
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING));
  }
  service.RequestStop();
  ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED));
  try {
    ServiceController::StartOnExit guard;
    throw std::runtime_error("component failed");
  } catch (const std::runtime_error&) {
    // Started before the handler runs.
    EXPECT_TRUE(ServiceHelper::IsServiceActive(L"Quorra Service"));
  }
  EXPECT_TRUE(service.WaitFor(SERVICE_RUNNING));
}

// The state query finds no service (1060), then the start's own open fails
// the same way: nothing is started and nothing thrown.
TEST(ServiceControllerStart, MissingServiceIsLogged) {
  LogCapture log;
  EXPECT_NO_THROW(ServiceController::Start());
  EXPECT_TRUE(log.Contains("][Start]: start")) << log.Text();
  EXPECT_TRUE(log.Contains("][CheckServiceState]: failed to get service state. error=GetCurrentState func: service "
                           "hanadle is absent"))
      << log.Text();
  EXPECT_EQ(log.Count("]: counldn't open service system says 1060"), 2) << log.Text();
  EXPECT_FALSE(log.Contains("start service. service name=")) << log.Text();
  EXPECT_FALSE(log.Contains("failed to start service")) << log.Text();
}

}  // namespace
