#pragma once
// The installed application for the scenario tests: the test package with the
// application's upgrade code installed for real, stand-ins for its processes
// started under their names, and its service registered under its name.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "installer-kernel/component_type.h"
#include "msi-helper/install_process.h"
#include "msi-helper/product.h"
#include "testing/test_files.h"

namespace Testing {

inline std::shared_ptr<MsiHelper::Product> FindApplication() {
  return MsiHelper::Product::FindByUpgradeCode(InstallerKernel::kApplicationUpgradeCode);
}

inline bool RemoveApplication() {
  auto product = FindApplication();
  if (product) {
    MsiHelper::InstallProcess().RemoveProduct(product, {{L"REBOOT", L"ReallySuppress"}});
  }
  return FindApplication() == nullptr;
}

// Installs the package for the scope; gone again (with its folder) afterwards.
class InstalledApplication {
 public:
  InstalledApplication() {
    EXPECT_TRUE(RemoveApplication()) << "a stale application could not be removed";
    MsiHelper::InstallProcess().InstallProduct(ProgramFolder() / L"kernel-test-application.msi",
                                               {{L"REBOOT", L"ReallySuppress"}});
    auto product = FindApplication();
    EXPECT_NE(product, nullptr) << "the test application did not install";
    if (product) {
      location_ = product->GetProductInfo(L"InstallLocation");
    }
  }
  ~InstalledApplication() {
    std::error_code ec;
    std::filesystem::remove(location_ / L"service-controller.log", ec);
    std::filesystem::remove(location_.parent_path().parent_path() / L"Quorra.lnk", ec);
    RemoveApplication();
  }
  InstalledApplication(const InstalledApplication&) = delete;
  InstalledApplication& operator=(const InstalledApplication&) = delete;

  bool ok() const { return !location_.empty(); }
  // "InstallLocation" as Windows Installer reports it (trailing separator).
  const std::wstring& location() const { return location_.native(); }
  std::filesystem::path folder() const { return location_.parent_path(); }
  // The command lines the service controller program was run with.
  std::string ControllerLog() const { return ReadFile(location_ / L"service-controller.log"); }

 private:
  std::filesystem::path location_;
};

// A stand-in process running under the given executable name.
class NamedProcess {
 public:
  // Runs from a folder of its own below folder, so names can repeat.
  NamedProcess(const std::filesystem::path& folder, const std::wstring& name) {
    const auto path = folder / NewUuid() / name;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(ProgramFolder() / L"kernel_test_sleeper.exe", path);
    STARTUPINFOW startup{sizeof(startup)};
    std::wstring command = L"\"" + path.wstring() + L"\"";
    EXPECT_TRUE(::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &info_));
    ::CloseHandle(info_.hThread);
  }
  ~NamedProcess() {
    if (Running()) {
      ::TerminateProcess(info_.hProcess, 0);
    }
    ::WaitForSingleObject(info_.hProcess, 5000);
    ::CloseHandle(info_.hProcess);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  int pid() const { return static_cast<int>(info_.dwProcessId); }
  bool Running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once it ended within a few seconds; -1 otherwise.
  long ExitCode() const {
    if (::WaitForSingleObject(info_.hProcess, 5000) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  PROCESS_INFORMATION info_{};
};

// The application's service "Quorra Service", played by the service helper's
// test service; registered stopped and deleted again.
class RegisteredService {
 public:
  RegisteredService() {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::wstring binary = L"\"" + std::wstring(TEST_SERVICE_PATH) + L"\"";
    std::replace(binary.begin(), binary.end(), L'/', L'\\');
    Delete();  // left over by an aborted run
    service_ = ::CreateServiceW(manager_, L"Quorra Service", L"Quorra Service", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, binary.c_str(),
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service_, nullptr) << ::GetLastError();
  }
  ~RegisteredService() {
    if (service_ != nullptr) {
      ::CloseServiceHandle(service_);
    }
    Delete();
    ::CloseServiceHandle(manager_);
  }
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;

  DWORD State() const {
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }
  bool WaitFor(DWORD state) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (State() != state) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool StartAndWait() {
    ::StartServiceW(service_, 0, nullptr);
    return WaitFor(SERVICE_RUNNING);
  }
  void RequestStop() {
    SERVICE_STATUS status{};
    ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
  }

 private:
  void Delete() {
    SC_HANDLE old = ::OpenServiceW(manager_, L"Quorra Service", SERVICE_ALL_ACCESS);
    if (old == nullptr) {
      return;
    }
    SERVICE_STATUS status{};
    if (::ControlService(old, SERVICE_CONTROL_STOP, &status)) {
      for (int i = 0; i < 500 && ::QueryServiceStatus(old, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i) {
        ::Sleep(20);
      }
    }
    ::DeleteService(old);
    ::CloseServiceHandle(old);
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace Testing
