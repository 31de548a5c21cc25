/*
 * Runs one Windows Installer install or removal with the installer's own interface off, turning
 * its callbacks and result codes into the class's signals. The constructor registers
 * ExternalUIRecordHandler with the object as context. While InstallProduct or RemoveProduct is
 * inside the installer, HandleMessage dispatches each message, and progress messages update
 * counters shared by every object, which Percentage turns into a figure. A slot's exception is
 * stored and the installer cancelled, then rethrown once the installer returns. Execute maps the
 * final code to Done, Interrupted, AnotherInstallationInProgress or Error.
 */
#include "msi-helper/install_process.h"

#include <cstdint>
#include <cwchar>
#include <string>

#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>

namespace MsiHelper {

namespace {

constexpr DWORD kMessageFilter = INSTALLLOGMODE_FATALEXIT | INSTALLLOGMODE_ERROR | INSTALLLOGMODE_WARNING |
                                 INSTALLLOGMODE_INFO | INSTALLLOGMODE_FILESINUSE |
                                 INSTALLLOGMODE_OUTOFDISKSPACE | INSTALLLOGMODE_ACTIONSTART |
                                 INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROGRESS;  // 0x7B7
// Narrower than the handler's filter: the log leaves out info, action and progress messages.
constexpr DWORD kLogMode = INSTALLLOGMODE_FATALEXIT | INSTALLLOGMODE_ERROR | INSTALLLOGMODE_WARNING |
                           INSTALLLOGMODE_FILESINUSE | INSTALLLOGMODE_OUTOFDISKSPACE;  // 0xA7
constexpr DWORD kLogAttributes = INSTALLLOGATTRIBUTES_APPEND | INSTALLLOGATTRIBUTES_FLUSHEACHLINE;

constexpr int kNoAction = 0;

// One set of counters for the whole program: every Windows Installer run
// resets total and done with its first progress message, and every action
// start resets the step.
struct ProgressCounters {
  std::int32_t total = 0;
  std::int32_t done = 0;
  std::int32_t step = 0;
};
ProgressCounters g_progress;

// Example: total 1000 and done 250 give 25.0; a zero total, or done past total, gives 0.0.
double Percentage() {
  const double total = static_cast<double>(g_progress.total);
  const double done = static_cast<double>(g_progress.done);
  if (total > 0 && done <= total) {
    return done / total * 100.0;
  }
  return 0.0;
}

// Polls boost.thread interruption for the calling thread; a request becomes IDCANCEL from the
// handler and sets cancelled_.
bool AskedToStop() {
  return boost::this_thread::interruption_requested();
}

}  // namespace

// Both settings are process-wide; the static handler casts the context pointer back to this
// object.
InstallProcess::InstallProcess(MsiApi api) : api_(std::move(api)) {
  api_.SetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  api_.SetExternalUIRecord(&InstallProcess::ExternalUIRecordHandler, kMessageFilter, this);
}

// Unregisters the handler before restoring the default interface, so no callback reaches an object
// being destroyed.
InstallProcess::~InstallProcess() {
  api_.SetExternalUIRecord(nullptr, kMessageFilter, this);
  api_.SetInternalUI(INSTALLUILEVEL_DEFAULT, nullptr);
}

#define QUORRA_CONNECT(name) \
  boost::signals2::connection InstallProcess::Connect##name(const decltype(name)::slot_type& slot) { \
    return name.connect(slot); \
  }
QUORRA_CONNECT(OutOfDiskSpace)
QUORRA_CONNECT(Started)
QUORRA_CONNECT(Progress)
QUORRA_CONNECT(Done)
QUORRA_CONNECT(Error)
QUORRA_CONNECT(FilesInUse)
QUORRA_CONNECT(ActionStart)
QUORRA_CONNECT(AnotherInstallationInProgress)
QUORRA_CONNECT(Interrupted)
QUORRA_CONNECT(RepairStarted)
QUORRA_CONNECT(RepairInterrupted)
QUORRA_CONNECT(RepairDone)
QUORRA_CONNECT(RepairError)
#undef QUORRA_CONNECT

void InstallProcess::EnableLog(const std::wstring& log_path) {
  api_.EnableLog(kLogMode, log_path.c_str(), kLogAttributes);
}

void InstallProcess::InstallProduct(const std::filesystem::path& package, const Properties& properties) const {
  const std::wstring command_line = BuildCommandLine(properties);
  // Captured by reference: Execute runs the action before returning, while both locals still
  // exist.
  Execute([this, &package, &command_line]() -> UINT {
    const UINT result = api_.InstallProduct(package.c_str(), command_line.c_str());
    // A slot's exception is raised only after the installer has returned; it leaves Execute
    // without any Done, Interrupted or Error signal.
    RethrowSlotFailure();
    return result;
  });
}

void InstallProcess::RemoveProduct(std::shared_ptr<Product> product, const Properties& properties) const {
  const std::wstring command_line = BuildCommandLine(properties);
  Execute([this, &product, &command_line]() -> UINT {
    const std::wstring product_code = product->GetProductCode();
    const UINT result =
        api_.ConfigureProduct(product_code.c_str(), INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT, command_line.c_str());
    RethrowSlotFailure();
    return result;
  });
}

std::wstring InstallProcess::BuildCommandLine(const Properties& properties) {
  // Every value is quoted and its quotes doubled, as Windows Installer's
  // command line wants: a value (an install folder typed by the user, say)
  // then cannot end early and add properties of its own to the install.
  std::wstring command_line;
  for (const auto& [name, value] : properties) {
    command_line += name;
    command_line += L"=\"";
    for (const wchar_t c : value) {
      command_line += c;
      if (c == L'"') {
        command_line += L'"';
      }
    }
    // Example: {A: x, B: a"b} gives A="x" B="a""b" with a trailing space; an empty map gives an
    // empty string.
    command_line += L"\" ";
  }
  return command_line;
}

void InstallProcess::Execute(const Action& action) const {
  Started();
  int attempts = 0;
  for (;;) {
    bool retry = false;
    const UINT result = action();
    switch (result) {
      case ERROR_SUCCESS:
      case ERROR_SUCCESS_REBOOT_REQUIRED:
      case ERROR_SUCCESS_REBOOT_INITIATED:
        Done();
        return;
      case ERROR_INSTALL_USEREXIT:
        Interrupted();
        return;
      default:
        break;
    }
    // A stop request turns any non-success code into Interrupted rather than Error.
    if (cancelled_) {
      Interrupted();
      return;
    }
    // Retried for as long as a slot sets retry; with no slot connected the run ends in
    // Interrupted.
    if (result == ERROR_INSTALL_ALREADY_RUNNING) {
      AnotherInstallationInProgress(&retry);
      if (retry) {
        continue;
      }
      Interrupted();
      return;
    }
    // Retried without any signal: with the limit of 3 the action runs at most four times before
    // Error fires.
    if (result == ERROR_FILE_NOT_FOUND && attempts < silent_retry_limit_) {
      ++attempts;
      continue;
    }
    if (result == ERROR_FILE_NOT_FOUND) {
      ++attempts;
    }
    Error(result, L"MsiInstallProduct error code=" + std::to_wstring(result));
    return;
  }
}

int WINAPI InstallProcess::ExternalUIRecordHandler(void* context, UINT message_type, MSIHANDLE record) {
  auto* process = static_cast<const InstallProcess*>(context);
  if (process == nullptr) {
    return kNoAction;
  }
  // Only RethrowSlotFailure clears slot_failure_, so every later message is cancelled until the
  // installer call returns.
  if (process->slot_failure_) {
    // A slot already failed: stop the operation as quickly as possible.
    return IDCANCEL;
  }
  try {
    return process->HandleMessage(message_type, record);
  } catch (...) {
    // Unwinding through Windows Installer is not allowed: keep the failure
    // for the caller and cancel.
    process->slot_failure_ = std::current_exception();
    return IDCANCEL;
  }
}

int InstallProcess::HandleMessage(UINT message_type, MSIHANDLE record) const {
  // The message type is in the top byte; the lower bits carry button and icon flags.
  switch (static_cast<INSTALLMESSAGE>(message_type & 0xFF000000u)) {
    case INSTALLMESSAGE_OUTOFDISKSPACE: {
      bool retry = false;
      OutOfDiskSpace(&retry);
      return retry ? IDRETRY : IDCANCEL;
    }
    case INSTALLMESSAGE_FILESINUSE:
      return HandleFilesInUse(record);
    case INSTALLMESSAGE_ACTIONSTART: {
      g_progress.step = 0;
      const std::wstring description = RecordText(record, 2);
      if (!description.empty()) {
        ActionStart(description);
      }
      Progress(Percentage());
      return IDOK;
    }
    // Adds the step set by a type 1 progress message; stop requests are checked only here and in
    // HandleProgress.
    case INSTALLMESSAGE_ACTIONDATA:
      g_progress.done += g_progress.step;
      if (AskedToStop()) {
        cancelled_ = true;
        return IDCANCEL;
      }
      return IDOK;
    case INSTALLMESSAGE_PROGRESS:
      return HandleProgress(record);
    default:
      return kNoAction;
  }
}

// A null type field skips the counters and the Progress signal but still checks for a stop
// request.
int InstallProcess::HandleProgress(MSIHANDLE record) const {
  const int type = api_.RecordInteger(record, 1);
  if (type != static_cast<int>(MSI_NULL_INTEGER)) {
    const int field2 = api_.RecordInteger(record, 2);
    const int field3 = api_.RecordInteger(record, 3);
    switch (type) {
      case 0:  // reset: field 2 is the new total
        g_progress.total = field2;
        g_progress.done = 0;
        break;
      case 1:  // action info: field 2 is what each action-data message adds
        // Example: a reset to 1000, a step of 10, three action data messages and a report of 20
        // give done 50, that is 5.0 percent.
        if (field3 != 0) {
          g_progress.step = field2;
        }
        break;
      case 2:  // progress report
        g_progress.done += field2;
        break;
      default:
        break;
    }
    Progress(Percentage());
  }
  if (AskedToStop()) {
    cancelled_ = true;
    return IDCANCEL;
  }
  return kNoAction;
}

int InstallProcess::HandleFilesInUse(MSIHANDLE record) const {
  static const boost::wregex kProcessPattern(L"(.*) \\(Process Id: (\\d+)\\)");
  const UINT count = api_.RecordFieldCount(record);
  FilesInUseList files;
  // Fields come in pairs: the executable name, then the window title that
  // may end in the process id.
  for (UINT i = 2; i <= count; i += 2) {
    // Example: fields "app.exe" and "Editor (Process Id: 42)" give (42, "Editor"); a title without
    // the suffix gives (0, "app.exe"); an empty title adds nothing.
    const std::wstring text = RecordText(record, i);
    if (text.empty()) {
      continue;
    }
    boost::wsmatch match;
    if (boost::regex_match(text, match, kProcessPattern)) {
      files.emplace_back(static_cast<DWORD>(std::wcstoul(match[2].str().c_str(), nullptr, 10)), match[1].str());
    } else {
      files.emplace_back(0, RecordText(record, i - 1));
    }
  }
  if (files.empty()) {
    return IDCANCEL;
  }
  // With no slot connected the installer is told to retry; a slot that clears retry chooses
  // between cancel and ignore.
  bool retry = true;
  bool cancel = false;
  FilesInUse(files, &retry, &cancel);
  if (retry) {
    return IDRETRY;
  }
  return cancel ? IDCANCEL : IDIGNORE;
}

// The first call, with zero length, only learns the length without terminator through
// ERROR_MORE_DATA; any other result, or a failing second call, gives an empty string.
std::wstring InstallProcess::RecordText(MSIHANDLE record, UINT field) const {
  wchar_t empty[1] = {L'\0'};
  DWORD length = 0;
  if (api_.RecordString(record, field, empty, &length) != ERROR_MORE_DATA) {
    return {};
  }
  std::wstring buffer(length + 1, L'\0');
  DWORD size = length + 1;
  if (api_.RecordString(record, field, buffer.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  // Trims the trailing zero, and anything after an embedded one.
  buffer.resize(std::wcslen(buffer.c_str()));
  return buffer;
}

// std::exchange clears the failure before rethrowing, so the next run starts without it.
void InstallProcess::RethrowSlotFailure() const {
  if (slot_failure_) {
    std::rethrow_exception(std::exchange(slot_failure_, nullptr));
  }
}

}  // namespace MsiHelper
