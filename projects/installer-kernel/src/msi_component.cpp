/*
 * Installs, updates, repairs and removes a component through Windows Installer. MsiComponent finds
 * the installed product by the component type's upgrade code and keeps properties that are passed
 * to every package run. Each run goes through an InstallProcess whose handlers log, write progress
 * into the scenario context, or throw to end the run. Install and update download a package into a
 * cache folder and install it; repair calls the reinstall function held in api_, and uninstall
 * removes the product. ApplicationComponent adds shortcut properties before running the same
 * steps.
 */
#include "installer-kernel/msi_component.h"

#include <msi.h>

#include <stdexcept>

#include <boost/thread/exceptions.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "brand/app_data.h"
#include "filesystem_helper/filesystem_helper.h"
#include "logging/log.h"
#include "msi-helper/install_process.h"
#include "msi-helper/msi_transaction.h"
#include "msi-helper/product.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

using StringHelper::ToUtf8;
namespace {

// d, c, m, u and s of the reinstall mode letters, and the repair bit.
constexpr DWORD kRepairMode = REINSTALLMODE_FILEEXACT | REINSTALLMODE_FILEVERIFY | REINSTALLMODE_MACHINEDATA |
                              REINSTALLMODE_USERDATA | REINSTALLMODE_SHORTCUT | REINSTALLMODE_REPAIR;
static_assert(kRepairMode == 0x3B1);

// The two reboot codes also count as success, so a repair that needs a restart still reports done.
bool IsMsiSuccess(UINT code) {
  return code == ERROR_SUCCESS || code == ERROR_SUCCESS_REBOOT_REQUIRED || code == ERROR_SUCCESS_REBOOT_INITIATED;
}

}  // namespace

// Binds the real Windows Installer calls; a different Api can be passed to the constructor
// instead.
MsiComponent::Api MsiComponent::Api::System() {
  return {MsiHelper::MsiApi::System(),
          [](const wchar_t* product_code, DWORD mode) { return ::MsiReinstallProductW(product_code, mode); }};
}

MsiComponent::MsiComponent(ComponentType type, Api api) : Component(type), api_(std::move(api)) {
  LOG_DEBUG("ctor. component_type={}", ToString(type_));
  // With no installed product, the version and install location stay empty.
  if (auto product = MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(type_))) {
    installed_version_ = product->GetVersion();
    install_location_ = std::filesystem::path(product->GetProductInfo(L"InstallLocation"));
  }
  // REBOOT=ReallySuppress stops Windows Installer from restarting the machine itself during any
  // run of this component.
  properties_[L"REBOOT"] = L"ReallySuppress";
}

MsiComponent::~MsiComponent() = default;

bool MsiComponent::CanBeInstalled(ScenarioContext*) {
  LOG_DEBUG("can be installed");
  return true;
}

bool MsiComponent::CanBeUninstalled(ScenarioContext*) {
  LOG_DEBUG("can be uninstalled");
  return true;
}

bool MsiComponent::CanBeRepaired(ScenarioContext*) {
  LOG_DEBUG("can be repaired");
  return true;
}

bool MsiComponent::CanBeExecutedInMsiTransaction() {
  LOG_DEBUG("can be executed in msi transaction");
  return true;
}

void MsiComponent::Install(ScenarioContext* context) {
  LOG_DEBUG("install");
  properties_[L"INSTALLDIR_ROOT"] = context->install_dir;
  InstallInternal(context);
}

void MsiComponent::Update(ScenarioContext* context) {
  LOG_DEBUG("update");
  // Only logs here; the fallback itself is chosen in MakeUpdateInstallDirRoot.
  if (!install_location_.empty() && !FilesystemHelper::IsFullPath(install_location_.native())) {
    LOG_ERROR("the installed location is not a full path; the package's default folder is used. location=\"{}\"",
              ToUtf8(install_location_.wstring()));
  }
  properties_[L"INSTALLDIR_ROOT"] = MakeUpdateInstallDirRoot(install_location_).wstring();
  InstallInternal(context);
}

void MsiComponent::Uninstall(ScenarioContext* context) {
  LOG_DEBUG("uninstall");
  context->progress.current_component_type = type_;
  const std::wstring upgrade_code = GetComponentUpgradeCode(type_);
  auto product = MsiHelper::Product::FindByUpgradeCode(upgrade_code);
  if (!product) {
    LOG_WARN("Failed to uninstall component={}; upgrade-code={}", ToString(type_), ToUtf8(upgrade_code));
    return;
  }
  // Waits for the shared transaction, if there is one, to begin, and throws if its last result was
  // a failure, before the product is touched.
  CheckMsiTransaction(context->msi_transaction);
  auto process = MakeInstallProcess(context);
  process->RemoveProduct(product, properties_);
  context->progress.position = 100;
}

void MsiComponent::Repair(ScenarioContext* context) {
  LOG_DEBUG("repair");
  context->progress.current_component_type = type_;
  auto product = MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(type_));
  if (!product) {
    return;
  }
  CheckMsiTransaction(context->msi_transaction);
  auto process = MakeInstallProcess(context);
  process->RepairStarted();
  const std::wstring product_code = product->GetProductCode();
  if (product_code.empty()) {
    process->RepairError(L"couldn't reinstall product. empty product code");
  } else {
    const UINT result = api_.reinstall(product_code.c_str(), kRepairMode);
    if (IsMsiSuccess(result)) {
      process->RepairDone();
    } else if (result == ERROR_INSTALL_USEREXIT || process->IsCancelled()) {
      process->RepairInterrupted();
    } else {
      process->RepairError(fmt::format(L"couldn't repair product. error={}", result));
    }
  }
  // The RepairError and RepairInterrupted handlers throw, so the position reaches 100 only after
  // RepairDone.
  context->progress.position = 100;
}

std::unique_ptr<MsiHelper::InstallProcess> MsiComponent::MakeInstallProcess(ScenarioContext* context) {
  LOG_DEBUG("make install process");
  auto process = std::make_unique<MsiHelper::InstallProcess>(api_.msi);
  // connections_ grows by thirteen entries on each call. The handlers capture context as a raw
  // pointer, so the context must outlive the process.
  auto keep = [this](boost::signals2::connection connection) { connections_.emplace_back(std::move(connection)); };

  keep(process->ConnectOutOfDiskSpace([](bool* retry) {
    LOG_ERROR("msi component not enough disc space");
    *retry = false;  // Windows Installer is told to cancel
  }));
  // Each percent value goes straight into the context and is sent with EmitProgress after every
  // update.
  keep(process->ConnectProgress([context](double percent) {
    context->progress.position = percent;
    EmitProgress(*context, false);
  }));
  keep(process->ConnectStarted([] { LOG_DEBUG("msi component install started"); }));
  keep(process->ConnectDone([] { LOG_DEBUG("msi component install done"); }));
  keep(process->ConnectInterrupted([] {
    LOG_DEBUG("msi component install interrupted");
    // boost::thread_interrupted marks a cancel and is kept apart from the runtime_error used for
    // failures.
    throw boost::thread_interrupted();
  }));
  keep(process->ConnectError([](UINT code, const std::wstring& description) {
    throw std::runtime_error(fmt::format("msi component install error. error_code={}. error_description={}", code,
                                         ToUtf8(description)));
  }));
  keep(process->ConnectFilesInUse([](const MsiHelper::InstallProcess::FilesInUseList& files, bool* retry,
                                     bool* ignore) {
    LOG_INFO("files in use");
    for (const auto& [pid, path] : files) {
      LOG_DEBUG("file in use. pid={}. path={}", pid, ToUtf8(path));
    }
    // Go on without waiting for those files.
    *retry = false;
    *ignore = false;
  }));
  keep(process->ConnectActionStart([](const std::wstring&) {}));
  keep(process->ConnectAnotherInstallationInProgress([](bool* retry) {
    LOG_ERROR("another installation is in progress");
    *retry = false;
  }));
  keep(process->ConnectRepairStarted([] { LOG_DEBUG("msi component repair started"); }));
  keep(process->ConnectRepairInterrupted([] {
    LOG_DEBUG("msi component repair interrupted");
    throw boost::thread_interrupted();
  }));
  keep(process->ConnectRepairDone([] { LOG_DEBUG("msi component repair done"); }));
  keep(process->ConnectRepairError([](const std::wstring& text) {
    throw std::runtime_error(fmt::format("msi component repair error. error={}", ToUtf8(text)));
  }));

  // Logging is enabled after all handlers are connected and writes to the path the scenario
  // context gives.
  process->EnableLog(context->msi_log_path.wstring());
  return process;
}

void MsiComponent::InstallInternal(ScenarioContext* context) {
  LOG_DEBUG("install internal");
  context->progress.current_component_type = type_;
  try {
    // A fresh random file name on each run, so packages never overwrite each other in the cache.
    const std::filesystem::path package = MakeMsiFilePath();
    // Download returns a message on failure and nothing on success; the message becomes the thrown
    // error.
    if (auto failure = Download(download_url_.string(), package, context)) {
      throw std::runtime_error(*failure);
    }
    CheckMsiTransaction(context->msi_transaction);
    auto process = MakeInstallProcess(context);
    process->InstallProduct(package, properties_);
    context->progress.position = 100;
  } catch (const std::exception& e) {
    // Only std::exception types are caught here, and they are rethrown unchanged.
    // boost::thread_interrupted is not one of them, so it passes through unlogged.
    LOG_DEBUG("install failed. error={}", e.what());
    throw;
  }
}

ApplicationComponent::ApplicationComponent(ComponentType type, Api api) : MsiComponent(type, std::move(api)) {
  LOG_DEBUG("ctor. component_type={}", ToString(type_));
}

void ApplicationComponent::Install(ScenarioContext* context) {
  LOG_DEBUG("install");
  // Shortcut properties are set before the base class runs the package, so they reach Windows
  // Installer with the other properties.
  SetShortcutProperties(*context);
  MsiComponent::Install(context);
}

void ApplicationComponent::Update(ScenarioContext* context) {
  LOG_DEBUG("update");
  SetShortcutProperties(*context);
  MsiComponent::Update(context);
}

void ApplicationComponent::SetShortcutProperties(const ScenarioContext& context) {
  // An unchosen shortcut leaves its property out; "0" is never written.
  if (context.create_desktop_shortcut) {
    properties_[L"CREATEDESKTOPSHORTCUT"] = L"1";
  }
  if (context.create_start_menu_shortcut) {
    properties_[L"CREATESTARTMENUSHORTCUT"] = L"1";
  }
}

// Both reboot codes return normally. ERROR_INSTALL_ALREADY_RUNNING throws its own exception type
// so callers can tell it apart, user exit throws boost::thread_interrupted, and any other code
// throws a runtime_error carrying the code.
void CheckMsiResult(UINT code) {
  LOG_DEBUG("check msi result. result={}", code);
  switch (code) {
    case ERROR_SUCCESS:
    case ERROR_SUCCESS_REBOOT_INITIATED:
      LOG_DEBUG("msi returned success. result={}", code);
      return;
    case ERROR_SUCCESS_REBOOT_REQUIRED:
      LOG_DEBUG("msi returned success. result={}", code);
      LOG_DEBUG("reboot required");
      return;
    case ERROR_INSTALL_ALREADY_RUNNING:
      throw MsiInstallAlreadyRunningException();
    case ERROR_INSTALL_USEREXIT:
      LOG_DEBUG("msi returned user exit");
      throw boost::thread_interrupted();
    default:
      throw std::runtime_error(fmt::format("msi returned error={}", code));
  }
}

void CheckMsiTransaction(MsiHelper::MsiTransaction* transaction) {
  if (transaction == nullptr) {
    return;
  }
  transaction->WaitBegin();
  // A transaction that has no result yet counts as success.
  CheckMsiResult(transaction->LastResult().value_or(ERROR_SUCCESS));
}

std::filesystem::path MakeMsiFilePath() {
  LOG_TRACE("make msi file path");
  // Windows Installer installs the package from here as SYSTEM: a link in
  // the folder's place would hand the package to whoever controls its target.
  const std::filesystem::path folder = GetAppDataDir() / "msi-cache";
  // A folder that fails EnsureDataSubfolder stops the install before any download.
  if (!EnsureDataSubfolder(folder)) {
    throw std::runtime_error("the package cache folder cannot be used safely. path=" + ToUtf8(folder));
  }
  const std::filesystem::path path =
      folder / fmt::format("{}.msi", boost::uuids::to_string(boost::uuids::random_generator()()));
  LOG_TRACE("msi_file_path={}", ToUtf8(path));
  return path;
}

std::filesystem::path MakeUpdateInstallDirRoot(const std::filesystem::path& install_location) {
  // Windows Installer would take a folder that is not a full path relative to
  // its own current folder; the package's default is the sound choice then.
  if (!FilesystemHelper::IsFullPath(install_location.native())) {
    return {};
  }
  return install_location.parent_path().parent_path().parent_path();
}

}  // namespace InstallerKernel
