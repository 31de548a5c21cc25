#pragma once
// Starting programs, waiting for them and finding running ones.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ProcessHelper::Process {

struct CreateOptions {
  std::filesystem::path path;  // a full path (FilesystemHelper::IsFullPath)
  std::wstring arguments;      // the rest of the command line, as it is
  int32_t waitMode = 0;        // 0 none, 1 the process, 2 every process of its job
  DWORD creationFlags = 0;
  int32_t showWindow = -1;     // an SW_ value; negative leaves it to the system
  DWORD waitLimitMs = INFINITE;  // mode 1: how long to wait at most
};

// A start that needs elevation the caller does not have.
class permission_error : public std::runtime_error {
 public:
  explicit permission_error(const std::string& message) : std::runtime_error(message) {}
};

// Creates the process from the command line; answers whether the Windows call
// succeeded, leaving its error in the thread's last-error value.
using ProcessCreator = std::function<bool(std::wstring& commandLine, int creationFlags, STARTUPINFOW& startup,
                                          SECURITY_ATTRIBUTES& security, PROCESS_INFORMATION& process)>;

// Start under the caller's own token, respectively under the given token
// (which stays the caller's). The path goes to Windows as the application
// name, so no search for the program takes place; a path that is not a full
// one throws before anything starts. With wait mode 1 or 2 the result is the exit
// code of the started process when the wait ends (259 while it still runs,
// after an interrupted mode-2 wait); with mode 0 it is 0.
// Mode 1 waits up to waitLimitMs; both modes poll every second and end
// quietly when the calling Boost thread is asked to stop (a wait that ends
// early is logged; the process goes on running).
// A failed wait or an exit code that cannot be read throws.
unsigned long Create(const CreateOptions& options);
unsigned long CreateAsUser(HANDLE token, const CreateOptions& options);

// The common start behind Create and CreateAsUser.
unsigned long StartProcess(const CreateOptions& options, const ProcessCreator& creator);

// Starts the program with inherited handles, named by its full path as with
// Create (a path that is not full throws). Without wait: the new process
// id; with wait: its exit code, or 0 when the calling Boost thread is asked
// to stop first (the process goes on running). A failed wait or an exit code
// that cannot be read throws.
unsigned long SpawnWithInterruption(const std::filesystem::path& path, const std::wstring& arguments, bool wait);

// Ids of every running process whose executable file name equals the name
// exactly (case-sensitive), in snapshot order.
std::vector<int> GetProcesIDsByName(const std::wstring& name);

// Calls back with (executable name, process id, parent id) per process until
// the callback answers false.
void EnumerateProcesses(const std::function<bool(const std::wstring&, unsigned long, unsigned long)>& callback);

// Command lines as the starts above build them: the quoted path (when not
// empty), a blank and the arguments (when not empty); nothing is escaped.
std::wstring BuildCommandLine(const std::filesystem::path& path, const std::wstring& arguments);
// The quotes are written even for an empty path.
std::wstring BuildSpawnCommandLine(const std::filesystem::path& path, const std::wstring& arguments);

}  // namespace ProcessHelper::Process
