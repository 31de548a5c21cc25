/*
 * Starts programs named by a full path, can wait for them, and walks the running processes.
 * StartProcess does the shared work. It checks the path, sets up a job and completion port for
 * wait mode 2, builds the command line and hands the start to a creator callback. That callback is
 * CreateProcessW, CreateProcessAsUserW or a test fake. StartProcess then waits as the mode says
 * and reads the exit code. SpawnWithInterruption is a separate, simpler start that inherits
 * handles. Every wait wakes once a second so that a boost thread interruption can end it.
 * EnumerateProcesses walks a toolhelp snapshot, and GetProcesIDsByName builds on it.
 */
#include "process_helper/process.h"

#include <tlhelp32.h>
#include <userenv.h>

#include <boost/thread/thread.hpp>
#include <memory>
#include <vector>

#include "filesystem_helper/filesystem_helper.h"
#include "logging/log.h"
#include "network-monitor/scope_guard.h"
#include "string_helper/string_helper.h"

namespace ProcessHelper::Process {
namespace {

// Not every SDK's headers name it.
constexpr DWORD kErrorElevationRequired = 740;

// Appends the decimal code to the message, e.g. "failed to wait for process. error=" and 5 give
// "failed to wait for process. error=5".
std::string WithCode(const char* message, DWORD code) { return std::string(message) + std::to_string(code); }

bool InterruptionRequested() {
  // Only read: the wait ends, no interruption exception is raised here.
  return boost::this_thread::interruption_requested();
}

// Returns once the job reports that no process is active in it, i.e. the started program and every
// process it started inside the job have ended. It wakes every 1000 ms to check for interruption.
// Packets with another key, and other job messages, are skipped. A dequeued failure packet that
// carries an OVERLAPPED also ends the wait.
void WaitForJob(HANDLE port, HANDLE job) {
  while (!InterruptionRequested()) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    if (GetQueuedCompletionStatus(port, &message, &key, &overlapped, 1000)) {
      if (key == reinterpret_cast<ULONG_PTR>(job) && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
        return;
      }
    } else if (overlapped != nullptr) {
      return;
    } else if (const DWORD error = GetLastError(); error != WAIT_TIMEOUT) {
      // A broken port would otherwise spin here for ever.
      throw std::runtime_error(WithCode("failed to wait for job. error=", error));
    }
  }
}

// True once the process has ended, false when the time ran out first.
bool WaitForProcess(HANDLE process, DWORD milliseconds) {
  // Any result other than an end or a timeout is thrown with the last error. An example is
  // WAIT_FAILED on a handle without SYNCHRONIZE.
  switch (WaitForSingleObject(process, milliseconds)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default: {
      const DWORD error = GetLastError();
      throw std::runtime_error(WithCode("failed to wait for process. error=", error));
    }
  }
}

// A code that cannot be read is an error, never a made-up 0.
DWORD ReadExitCode(HANDLE process) {
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) {
    const DWORD error = GetLastError();
    throw std::runtime_error(WithCode("failed to get process exit code. error=", error));
  }
  return exitCode;
}

// Every start names its program by a full path, given to Windows as the
// application name: a program name alone, or a relative one, would be looked
// for in this program's folder (often the download folder), the current
// folder and PATH, which others can write to.
void RequireFullPath(const std::filesystem::path& path, const char* failure) {
  if (!FilesystemHelper::IsFullPath(path.native())) {
    throw std::runtime_error(std::string(failure) + ". not a full path: \"" + StringHelper::ToUtf8(path.wstring()) +
                             "\"");
  }
}

}  // namespace

std::wstring BuildCommandLine(const std::filesystem::path& path, const std::wstring& arguments) {
  std::wstring commandLine;
  // An empty path adds no quoted part, so ("", "one two") gives "one two". The quotes keep a path
  // with spaces in one piece. The arguments are appended exactly as given.
  if (!path.empty()) {
    commandLine = L"\"" + path.wstring() + L"\"";
  }
  if (!arguments.empty()) {
    if (!commandLine.empty()) {
      commandLine += L" ";
    }
    commandLine += arguments;
  }
  return commandLine;
}

std::wstring BuildSpawnCommandLine(const std::filesystem::path& path, const std::wstring& arguments) {
  // Unlike BuildCommandLine, this always quotes the path, even an empty one: ("", "") gives
  // "\"\"".
  std::wstring commandLine = L"\"" + path.wstring() + L"\"";
  if (!arguments.empty()) {
    commandLine += L" " + arguments;
  }
  return commandLine;
}

// The creator performs the actual start, so Create, CreateAsUser and the tests share the checks,
// the waits and the handle cleanup. Wait mode 0, or any unknown mode, returns 0 right after the
// start. Mode 1 waits for the process alone, and mode 2 waits for every process of its job. When a
// wait ends early, the exit code read is STILL_ACTIVE.
unsigned long StartProcess(const CreateOptions& options, const ProcessCreator& creator) {
  RequireFullPath(options.path, "failed to create process");
  DWORD flags = options.creationFlags;
  HANDLE job = nullptr;
  HANDLE port = nullptr;
  // Declared before the job and port exist, so a throw at any later step closes whichever of the
  // two has been created.
  ScopeGuard closeJob([&] {
    if (port != nullptr) {
      CloseHandle(port);
    }
    if (job != nullptr) {
      CloseHandle(job);
    }
  });
  // The process starts suspended so that it joins the job before it runs any code. A child it
  // started at once could otherwise escape the job and the wait.
  if (options.waitMode == 2) {
    flags |= CREATE_SUSPENDED;
    job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
      throw std::runtime_error("failed to create job object");
    }
    // The job handle is the completion key, which WaitForJob compares to pick this job's messages.
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) {
      throw std::runtime_error("failed to create IO object");
    }
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job;
    association.CompletionPort = port;
    if (!SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof(association))) {
      throw std::runtime_error("failed to set completition port for job object");
    }
  }

  std::wstring commandLine = BuildCommandLine(options.path, options.arguments);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // A negative showWindow leaves the child's own default show state; otherwise only its low 16
  // bits are used.
  if (options.showWindow >= 0) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(options.showWindow & 0xFFFF);
  }
  SECURITY_ATTRIBUTES security{};
  PROCESS_INFORMATION process{};
  ScopeGuard closeProcess([&] {
    if (process.hThread != nullptr) {
      CloseHandle(process.hThread);
    }
    if (process.hProcess != nullptr) {
      CloseHandle(process.hProcess);
    }
  });

  LOG_DEBUG("creating process \"{}\"", StringHelper::ToUtf8(commandLine));
  if (!creator(commandLine, static_cast<int>(flags), startup, security, process)) {
    const DWORD error = GetLastError();
    // Both 740 (elevation required) and ERROR_NO_TOKEN become permission_error, whatever the wait
    // mode. Every other code becomes a runtime_error that carries the code.
    if (error == kErrorElevationRequired || error == ERROR_NO_TOKEN) {
      throw permission_error("failed to create process. elevation required");
    }
    throw std::runtime_error(WithCode("failed to create process. error=", error));
  }

  switch (options.waitMode) {
    // Polled in one-second slices. With waitLimitMs 1500, the first check at about 1000 ms is
    // under the limit, and the second at about 2000 ms passes it. The loop then stops, the program
    // keeps running, and the exit code read below is STILL_ACTIVE.
    case 1: {
      // Polled: a program that hangs must not hang its caller for good.
      const ULONGLONG started = GetTickCount64();
      while (!WaitForProcess(process.hProcess, 1000)) {
        if (InterruptionRequested()) {
          LOG_INFO("stopped waiting for the process: interrupted");
          break;
        }
        if (options.waitLimitMs != INFINITE && GetTickCount64() - started >= options.waitLimitMs) {
          LOG_WARN("stopped waiting for the process: still running after {} ms", options.waitLimitMs);
          break;
        }
      }
      break;
    }
    case 2: {
      // The process is assigned before it is resumed, so even its first instruction runs inside
      // the job. ResumeThread signals failure with (DWORD)-1, and the error code also becomes the
      // exit code of the terminated process.
      if (!AssignProcessToJobObject(job, process.hProcess) || ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        const DWORD error = GetLastError();
        // Never leave a process behind that was created suspended and can no
        // longer be waited for.
        TerminateProcess(process.hProcess, error);
        throw std::runtime_error(WithCode("failed to assign process to job. error=", error));
      }
      // Also returns on interruption, leaving the job's processes running; the code read next is
      // then STILL_ACTIVE.
      WaitForJob(port, job);
      break;
    }
    default:
      // No wait: the guards close both handles, and the process runs on unobserved.
      return 0;
  }
  return ReadExitCode(process.hProcess);
}

unsigned long Create(const CreateOptions& options) {
  return StartProcess(options, [&options](std::wstring& commandLine, int flags, STARTUPINFOW& startup,
                                          SECURITY_ATTRIBUTES& security, PROCESS_INFORMATION& process) {
    // The full path is the application name, so Windows does not search for the program. The
    // command line goes in as a writable buffer, as CreateProcessW requires. Handles are not
    // inherited and the caller's environment is used.
    return CreateProcessW(options.path.c_str(), commandLine.data(), &security, &security, FALSE,
                          static_cast<DWORD>(flags), nullptr, nullptr, &startup, &process) != FALSE;
  });
}

unsigned long CreateAsUser(HANDLE token, const CreateOptions& options) {
  // The token is only used here: it is neither duplicated nor closed, so it stays the caller's to
  // close.
  return StartProcess(options, [token, &options](std::wstring& commandLine, int flags, STARTUPINFOW& startup,
                                                 SECURITY_ATTRIBUTES& security, PROCESS_INFORMATION& process) {
    void* environment = nullptr;
    // Builds the token user's environment, which CreateProcessAsUserW receives as a wide-character
    // block. A failure here throws out of StartProcess before any process exists.
    if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
      throw std::runtime_error("failed to create environment block");
    }
    const BOOL created = CreateProcessAsUserW(token, options.path.c_str(), commandLine.data(), &security, &security,
                                              FALSE, static_cast<DWORD>(flags) | CREATE_UNICODE_ENVIRONMENT,
                                              environment, nullptr, &startup, &process);
    // Freeing the block must not hide the start's error.
    const DWORD error = GetLastError();
    DestroyEnvironmentBlock(environment);
    SetLastError(error);
    return created != FALSE;
  });
}

// Starts with inheritable handles and no creation flags or show state. When wait is false it
// returns the process id at once. When wait is true it polls each second and returns the exit
// code, or 0 if the thread is interrupted. An interrupted wait therefore looks the same as an exit
// code of 0.
unsigned long SpawnWithInterruption(const std::filesystem::path& path, const std::wstring& arguments, bool wait) {
  RequireFullPath(path, "couldn't create process");
  const std::wstring commandLine = BuildSpawnCommandLine(path, arguments);
  // A writable, null-terminated copy, since CreateProcessW may write into the command line.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');

  // The deleter closes whichever handles were filled in, on every return or throw, including a
  // failed start where both stay null.
  auto info = std::shared_ptr<PROCESS_INFORMATION>(new PROCESS_INFORMATION{}, [](PROCESS_INFORMATION* p) {
    if (p->hProcess != nullptr) {
      CloseHandle(p->hProcess);
    }
    if (p->hThread != nullptr) {
      CloseHandle(p->hThread);
    }
    delete p;
  });
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // The program by its full path, never looked for.
  if (!CreateProcessW(path.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      info.get())) {
    throw std::runtime_error("couldn't create process");
  }
  if (!wait) {
    return info->dwProcessId;
  }
  while (!InterruptionRequested()) {
    if (WaitForProcess(info->hProcess, 1000)) {
      return ReadExitCode(info->hProcess);
    }
  }
  return 0;
}

// The callback gets the executable's file name without folder, the process id and the parent id.
// Returning false stops the walk. The list is a snapshot taken once, so processes started or ended
// during the walk may be missing or stale.
void EnumerateProcesses(const std::function<bool(const std::wstring&, unsigned long, unsigned long)>& callback) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(WithCode("failed to create process snapshot. error=", GetLastError()));
  }
  // Closes the snapshot even when the callback throws.
  ScopeGuard closeSnapshot([snapshot] { CloseHandle(snapshot); });
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (!callback(entry.szExeFile, entry.th32ProcessID, entry.th32ParentProcessID)) {
      break;
    }
  }
}

// The name compare is exact and case-sensitive, so "PROCESS_HELPER_TEST_CHILD.EXE" does not match
// a process listed in lower case. Ids are cast to int.
std::vector<int> GetProcesIDsByName(const std::wstring& name) {
  std::vector<int> ids;
  EnumerateProcesses([&](const std::wstring& exe, unsigned long id, unsigned long) {
    if (exe == name) {
      ids.push_back(static_cast<int>(id));
    }
    return true;
  });
  return ids;
}

}  // namespace ProcessHelper::Process
