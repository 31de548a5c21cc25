/*
 * Starts a program with its stdout and stderr going into one anonymous pipe, reads until the pipe
 * closes, then waits up to 30 seconds and returns the exit code with all bytes read.
 */
#pragma once
// Test helper: runs a program and collects its standard output and exit code.

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace TestSupport {

struct ProcessResult {
  DWORD exitCode = 0;
  std::string output;
};

inline ProcessResult RunProgram(const std::filesystem::path& program, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Only the write end is passed to the child.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  // The program path is quoted; arguments are appended unchanged, so the caller quotes them.
  std::wstring commandLine = L"\"" + program.wstring() + L"\" " + arguments;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    throw std::runtime_error("CreateProcessW failed");
  }
  // The parent must close its write end, or ReadFile never sees the pipe end after the child exits
  // and the loop blocks.
  CloseHandle(writeEnd);

  ProcessResult result;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    result.output.append(buffer, read);
  }
  CloseHandle(readEnd);
  // The wait result is not checked; a child still running after 30 seconds reports STILL_ACTIVE as
  // its exit code.
  WaitForSingleObject(process.hProcess, 30000);
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace TestSupport
