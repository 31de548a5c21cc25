/*
 * Integration tests that register a real own-process service running
 * service_helper_test_service.exe under a unique name, which needs rights to create services. The
 * fixture creates it in SetUp and, in TearDown, stops it if needed before deleting it. The tests
 * drive start through the helper, pause and stop through raw control calls, and poll the state
 * between steps.
 */
#include "service_helper/service_helper.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace {

using ServiceHelper::WindowsService;

// Registers the test service under a unique name and removes it again.
class ServiceHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh UUID per test keeps runs and leftover registrations from colliding.
    name_ = L"QuorraTestService-" + Testing::NewUuid();
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    const std::wstring binary =
        L"\"" + (Testing::ProgramFolder() / L"service_helper_test_service.exe").wstring() + L"\"";
    service_ = ::CreateServiceW(manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // A failed ASSERT ends the test; TearDown still runs and skips null handles.
    ASSERT_NE(service_, nullptr) << ::GetLastError();
  }

  void TearDown() override {
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      // The service is stopped before DeleteService, so the registration is removed once the
      // handle closes.
      if (State() != SERVICE_STOPPED) {
        ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
        WaitFor(SERVICE_STOPPED);
      }
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) {
      ::CloseServiceHandle(manager_);
    }
  }

  DWORD State() {
    SERVICE_STATUS status{};
    // Answers 0 when the query fails, which matches no service state, so WaitFor keeps polling
    // until its deadline.
    return ::QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }

  // Polls every 50 ms for up to 30 seconds and answers false on timeout.
  bool WaitFor(DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (State() != state) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool Control(DWORD control) {
    SERVICE_STATUS status{};
    return ::ControlService(service_, control, &status) != FALSE;
  }

  std::wstring name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceHelperTest, StartsQueriesAndStopsService) {
  EXPECT_FALSE(ServiceHelper::IsServiceRunning(name_));
  EXPECT_FALSE(ServiceHelper::IsServiceActive(name_));

  const auto args_file = std::filesystem::temp_directory_path() / (name_ + L".args");
  WindowsService service(name_, SERVICE_QUERY_STATUS | SERVICE_START);
  EXPECT_EQ(service.GetCurrentState(), static_cast<DWORD>(SERVICE_STOPPED));
  // StartWithArgs returns at once, so the test polls for SERVICE_RUNNING.
  service.StartWithArgs({args_file.wstring(), L"second argument"});
  ASSERT_TRUE(WaitFor(SERVICE_RUNNING));
  EXPECT_EQ(service.GetCurrentState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(ServiceHelper::IsServiceRunning(name_));
  EXPECT_TRUE(ServiceHelper::IsServiceActive(name_));
  std::ifstream file(args_file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  file.close();
  // The file holds raw UTF-16 with each argument followed by "\n", so the arguments {path, "second
  // argument"} give "path\nsecond argument\n"; argv[0], the service name, is not written.
  const std::wstring received(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  EXPECT_EQ(received, args_file.wstring() + L"\nsecond argument\n");
  std::filesystem::remove(args_file);

  // Already running: logged, not thrown, and the service keeps running.
  service.StartWithArgs({});
  EXPECT_TRUE(ServiceHelper::IsServiceRunning(name_));

  ASSERT_TRUE(Control(SERVICE_CONTROL_PAUSE));
  ASSERT_TRUE(WaitFor(SERVICE_PAUSED));
  // Paused counts as active but not as running.
  EXPECT_FALSE(ServiceHelper::IsServiceRunning(name_));
  EXPECT_TRUE(ServiceHelper::IsServiceActive(name_));

  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitFor(SERVICE_STOPPED));
  EXPECT_FALSE(ServiceHelper::IsServiceRunning(name_));
  EXPECT_FALSE(ServiceHelper::IsServiceActive(name_));
}

TEST_F(ServiceHelperTest, StartWithoutArgumentsRunsService) {
  // The temporary closes its handles at the end of the statement while the service goes on
  // starting.
  WindowsService(name_, SERVICE_QUERY_STATUS | SERVICE_START).StartWithArgs({});
  EXPECT_TRUE(WaitFor(SERVICE_RUNNING));
}

TEST(ServiceHelper, MissingServiceIsNeitherRunningNorActive) {
  const std::wstring name = L"QuorraMissingService-" + Testing::NewUuid();
  EXPECT_FALSE(ServiceHelper::IsServiceRunning(name));
  EXPECT_FALSE(ServiceHelper::IsServiceActive(name));
  // The constructor only logs the missing service, so StartWithArgs does nothing and
  // GetCurrentState throws.
  WindowsService service(name, SERVICE_QUERY_STATUS | SERVICE_START);
  service.StartWithArgs({L"ignored"});  // no handle: nothing happens
  EXPECT_THROW(service.GetCurrentState(), std::system_error);
}

TEST(ServiceHelper, StatePredicates) {
  struct Case {
    DWORD state;
    bool running;
    bool active;
  };
  // All seven service states, each with both predicates' expected answers.
  const Case cases[] = {
      {SERVICE_STOPPED, false, false},        {SERVICE_START_PENDING, false, true},
      {SERVICE_STOP_PENDING, false, true},    {SERVICE_RUNNING, true, true},
      {SERVICE_CONTINUE_PENDING, false, true}, {SERVICE_PAUSE_PENDING, false, true},
      {SERVICE_PAUSED, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceHelper::IsRunningState(c.state), c.running) << c.state;
    EXPECT_EQ(ServiceHelper::IsActiveState(c.state), c.active) << c.state;
  }
}

}  // namespace
