#include "installer-kernel/installer_component.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>

#include <boost/thread/thread.hpp>
#include <fmt/format.h>

#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/protected_directory.h"
#include "installer-kernel/cmd_line.h"
#include "logging/log.h"
#include "process_helper/process.h"
#include "process_helper/single_instance_guard.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

using StringHelper::ToUtf8;

namespace {
// -1 until read, then 0 or 1.
std::atomic<int> self_update_mark{-1};
}  // namespace

bool StartedBySelfUpdate() {
  int mark = self_update_mark.load();
  if (mark < 0) {
    wchar_t value[8] = {};
    const DWORD size = GetEnvironmentVariableW(kSelfUpdateMark, value, 8);
    SetEnvironmentVariableW(kSelfUpdateMark, nullptr);
    mark = size == 1 && value[0] == L'1' ? 1 : 0;
    self_update_mark.store(mark);
  }
  return mark == 1;
}

void ResetSelfUpdateMarkForTesting() { self_update_mark.store(-1); }

InstallerComponent::InstallerComponent(ComponentType type) : Component(type) {
  LOG_DEBUG("ctor. component_type={}", ToString(type_));
  installed_version_ = SystemHelper::Version(std::string_view(BuiltInVersionText()));
}

bool InstallerComponent::CanBeInstalled(ScenarioContext*) {
  LOG_DEBUG("can be installed");
  return false;
}

bool InstallerComponent::CanBeUninstalled(ScenarioContext*) {
  LOG_DEBUG("can be uninstalled");
  return false;
}

bool InstallerComponent::CanBeRepaired(ScenarioContext*) {
  LOG_DEBUG("can be repaired");
  return false;
}

bool InstallerComponent::CanBeExecutedInMsiTransaction() {
  LOG_DEBUG("can be executed in msi transaction");
  return false;
}

bool InstallerComponent::IsUpdateRequired() {
  LOG_DEBUG("is update required");
  if (!Component::IsUpdateRequired()) {
    return false;
  }
  if (StartedBySelfUpdate()) {
    LOG_WARN("a newer installer is offered, but this run was started by a self-update: it goes on without. "
             "version={}", candidate_version_.ToString());
    return false;
  }
  return true;
}

void InstallerComponent::Install(ScenarioContext*) {
  LOG_DEBUG("install");
  LOG_ERROR("install scenario denied");
  throw std::runtime_error("install scenario denied");
}

void InstallerComponent::Uninstall(ScenarioContext*) {
  LOG_DEBUG("uninstall");
  LOG_ERROR("uninstall scenario denied");
  throw std::runtime_error("uninstall scenario denied");
}

void InstallerComponent::Repair(ScenarioContext*) {
  LOG_DEBUG("repair");
  LOG_ERROR("repair scenario denied");
  throw std::runtime_error("repair scenario denied");
}

void InstallerComponent::Update(ScenarioContext* context) {
  LOG_DEBUG("update");
  context->progress.current_component_type = type_;
  EmitProgress(*context, true);

  const std::filesystem::path folder = FilesystemHelper::GetUniqueTempPath();
  if (folder.empty() || !folder.is_absolute()) {
    // A relative "installer.exe" would land wherever the process happens to be.
    throw std::runtime_error("failed to create temp dir");
  }
  // The new installer starts elevated from a folder in the user's temporary
  // folder, which the user's unelevated processes can write: the folder is
  // made protected and held until the new installer has started (or, silent,
  // ended), so nobody else can swap the file or put libraries beside it.
  // Throws when the folder cannot be made or is already there.
  const FilesystemHelper::ProtectedDirectory held = FilesystemHelper::CreateProtectedDirectory(folder);
  const std::filesystem::path file = folder / L"installer.exe";

  const std::string url = download_url_.string();
  if (auto failure = Download(url, file, context)) {
    throw std::runtime_error(*failure);
  }

  // The new installer must find no other instance.
  if (auto guard = context->single_instance_guard.lock(); guard && guard->GetMutexHandle() != nullptr) {
    guard->Release();
  }
  EmitHideWindowRequest(*context);

  auto cmd_line = context->cmd_line.lock();
  if (!cmd_line) {
    throw std::runtime_error("no command line");
  }
  const std::wstring parameters = cmd_line->GetParameters();
  const bool silent = cmd_line->IsSilentMode();

  // The mark reaches only the new installer: set for its start, then removed.
  SetEnvironmentVariableW(kSelfUpdateMark, L"1");
  unsigned long result = 0;
  try {
    result = ProcessHelper::Process::SpawnWithInterruption(file, parameters, silent);
  } catch (...) {
    SetEnvironmentVariableW(kSelfUpdateMark, nullptr);
    throw;
  }
  SetEnvironmentVariableW(kSelfUpdateMark, nullptr);
  if (!silent) {
    if (result == 0) {
      LOG_ERROR("failed to launch installer. url={}. path={}. cmd_line_params={}. silent_mode={}", url, ToUtf8(file),
                ToUtf8(parameters), silent);
      throw std::runtime_error("failed to launch installer");
    }
    return;
  }
  // The wait also ends, with 0, when this thread is asked to stop.
  if (boost::this_thread::interruption_requested()) {
    throw boost::thread_interrupted();
  }
  if (result != 0) {
    throw std::runtime_error(fmt::format("installer update failed. exit_code={}", result));
  }
}

}  // namespace InstallerKernel
