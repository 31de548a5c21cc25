#pragma once
// One Windows Installer operation (install a package or remove a product)
// with Windows Installer's own user interface switched off: its messages are
// answered here and reported through signals.

#include <windows.h>
#include <msi.h>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include "msi-helper/msi_api.h"
#include "msi-helper/product.h"

namespace MsiHelper {

class InstallProcess {
 public:
  using Properties = std::map<std::wstring, std::wstring>;
  using FilesInUseList = std::vector<std::pair<DWORD, std::wstring>>;
  using Action = boost::function<UINT()>;

  boost::signals2::signal<void(bool* retry)> OutOfDiskSpace;
  boost::signals2::signal<void()> Started;
  boost::signals2::signal<void(double percent)> Progress;
  boost::signals2::signal<void()> Done;
  boost::signals2::signal<void(UINT code, const std::wstring& text)> Error;
  boost::signals2::signal<void(const FilesInUseList& files, bool* retry, bool* cancel)> FilesInUse;
  boost::signals2::signal<void(const std::wstring& description)> ActionStart;
  boost::signals2::signal<void(bool* retry)> AnotherInstallationInProgress;
  boost::signals2::signal<void()> Interrupted;
  // Repairs go through another Windows Installer call; these are offered so
  // that an owner can keep one set of slots for every operation.
  boost::signals2::signal<void()> RepairStarted;
  boost::signals2::signal<void()> RepairInterrupted;
  boost::signals2::signal<void()> RepairDone;
  boost::signals2::signal<void(const std::wstring& text)> RepairError;

  // Switches Windows Installer's interface off and installs the record
  // handler for this process (both are process-wide settings).
  explicit InstallProcess(MsiApi api = MsiApi::System());
  ~InstallProcess();
  InstallProcess(const InstallProcess&) = delete;
  InstallProcess& operator=(const InstallProcess&) = delete;

  boost::signals2::connection ConnectOutOfDiskSpace(const decltype(OutOfDiskSpace)::slot_type& slot);
  boost::signals2::connection ConnectStarted(const decltype(Started)::slot_type& slot);
  boost::signals2::connection ConnectProgress(const decltype(Progress)::slot_type& slot);
  boost::signals2::connection ConnectDone(const decltype(Done)::slot_type& slot);
  boost::signals2::connection ConnectError(const decltype(Error)::slot_type& slot);
  boost::signals2::connection ConnectFilesInUse(const decltype(FilesInUse)::slot_type& slot);
  boost::signals2::connection ConnectActionStart(const decltype(ActionStart)::slot_type& slot);
  boost::signals2::connection ConnectAnotherInstallationInProgress(
      const decltype(AnotherInstallationInProgress)::slot_type& slot);
  boost::signals2::connection ConnectInterrupted(const decltype(Interrupted)::slot_type& slot);
  boost::signals2::connection ConnectRepairStarted(const decltype(RepairStarted)::slot_type& slot);
  boost::signals2::connection ConnectRepairInterrupted(const decltype(RepairInterrupted)::slot_type& slot);
  boost::signals2::connection ConnectRepairDone(const decltype(RepairDone)::slot_type& slot);
  boost::signals2::connection ConnectRepairError(const decltype(RepairError)::slot_type& slot);

  // Windows Installer's own log (errors, warnings, files in use, disk space),
  // appended and flushed line by line. Its result is not examined.
  void EnableLog(const std::wstring& log_path);

  // The outcome arrives through the signals; an exception thrown by a slot
  // leaves these calls unchanged once Windows Installer has returned.
  void InstallProduct(const std::filesystem::path& package, const Properties& properties) const;
  void RemoveProduct(std::shared_ptr<Product> product, const Properties& properties) const;

  // The record-based external interface handler; context is the process.
  static int WINAPI ExternalUIRecordHandler(void* context, UINT message_type, MSIHANDLE record);

  // 'NAME="value" NAME2="say ""hi""" EMPTY="" ' in key order: every value
  // quoted, its quotes doubled.
  static std::wstring BuildCommandLine(const Properties& properties);

  // Runs an operation and turns its result code into signals, retrying
  // where Windows Installer asks for it.
  void Execute(const Action& action) const;

  // True once a run was cancelled because the calling thread was asked to
  // stop.
  bool IsCancelled() const { return cancelled_; }

 private:
  int HandleMessage(UINT message_type, MSIHANDLE record) const;
  int HandleFilesInUse(MSIHANDLE record) const;
  int HandleProgress(MSIHANDLE record) const;
  std::wstring RecordText(MSIHANDLE record, UINT field) const;
  void RethrowSlotFailure() const;

  MsiApi api_;
  int silent_retry_limit_ = 3;
  mutable bool cancelled_ = false;
  // What a slot threw inside the handler: kept until Windows Installer has
  // returned, because nothing may unwind through its callback.
  mutable std::exception_ptr slot_failure_;
};

}  // namespace MsiHelper
