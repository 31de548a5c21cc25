/*
 * Produces stamped copies of the running executable from command-line options. The value after a
 * recognised option names an output file, the executable is copied there, and an RCDATA resource
 * is written into the copy. InjectPartnerData and InjectVersion share CopyWithResource, whose
 * payload is the arguments from index 3 on, joined by spaces. InjectCommand instead writes the
 * option's own value under COMMAND into a sibling file of the running module. Each entry point
 * returns false when its option is absent, the copy fails or the resource write fails, and failed
 * copies log the Win32 error.
 */
#include "installer/stamping.h"

#include <stdlib.h>

#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "logging/log.h"
#include "process_helper/module_path.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"

namespace Installer::Stamping {
namespace {

// Returns false without touching the disk when the option is missing or is the last argument,
// since GetCommandLineOption then yields nothing. Otherwise the copy overwrites any existing
// output file, because bFailIfExists is FALSE, and only then is the resource written.
bool CopyWithResource(HINSTANCE instance, const std::vector<std::wstring>& arguments, const wchar_t* option,
                      const wchar_t* resourceName) {
  const std::optional<std::wstring> output = GetCommandLineOption(arguments, option);
  if (!output) {
    return false;
  }
  wchar_t ownPath[MAX_PATH] = {};
  // A result of MAX_PATH means the name was truncated, so it counts as a failure just like a zero
  // return.
  const DWORD length = GetModuleFileNameW(instance, ownPath, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get own path. error={}", error);
    return false;
  }
  // Also fails for a copy onto the running file itself, which stays intact.
  if (!CopyFileW(ownPath, output->c_str(), FALSE)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to copy {} to {}. error={}", StringHelper::ToUtf8(ownPath), StringHelper::ToUtf8(*output),
              error);
    return false;
  }
  // The payload comes from index 3 whatever position the option had. For "setup.exe -build out.exe
  // a b" the copy is out.exe and the payload is "a b".
  return ResourceHelper::WriteRcDataResource(*output, resourceName, GetInputParams(arguments));
}

}  // namespace

// __wargv is the CRT's parsed wide argument vector. When it is null the result is an empty vector,
// and every lookup below then finds nothing.
std::vector<std::wstring> ProcessArguments() {
  std::vector<std::wstring> arguments;
  if (__wargv != nullptr) {
    arguments.assign(__wargv, __wargv + __argc);
  }
  return arguments;
}

// Matches whole arguments exactly and case-sensitively, and only the first occurrence counts. An
// option in last position gives nullopt rather than an empty string. For
// {"setup.exe","-build","out.exe"} and "-build" the result is "out.exe".
std::optional<std::wstring> GetCommandLineOption(const std::vector<std::wstring>& arguments,
                                                 const std::wstring& option) {
  LOG_DEBUG("get command line option. option={}", StringHelper::ToUtf8(option));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option) {
      if (i + 1 < arguments.size()) {
        return arguments[i + 1];
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Skips the first three arguments and joins the rest with single spaces before converting to
// UTF-8; three or fewer arguments give an empty string. Arguments that held spaces are not
// re-quoted, so the joined text cannot be split back into the same arguments.
std::string GetInputParams(const std::vector<std::wstring>& arguments) {
  LOG_DEBUG("get input params");
  std::wstring joined;
  for (std::size_t i = 3; i < arguments.size(); ++i) {
    if (i > 3) {
      joined += L' ';
    }
    joined += arguments[i];
  }
  std::string params = StringHelper::ToUtf8(joined);
  LOG_DEBUG("input_params={}", params);
  return params;
}

bool InjectPartnerData(HINSTANCE instance, const std::vector<std::wstring>& arguments) {
  LOG_DEBUG("inject partner data");
  return CopyWithResource(instance, arguments, L"-build", L"PARTNER-DATA");
}

bool InjectVersion(HINSTANCE instance, const std::vector<std::wstring>& arguments) {
  LOG_DEBUG("inject version");
  return CopyWithResource(instance, arguments, L"-inject-version", L"VERSION");
}

// Unlike the other two entry points, the output path comes from the running module, not from the
// command line: C:\dl\setup.exe becomes C:\dl\injected_cmd_line_setup.exe. Exceptions from path
// handling or formatting are caught and turned into false.
bool InjectCommand(const std::vector<std::wstring>& arguments) {
  LOG_DEBUG("");
  try {
    const std::optional<std::wstring> command = GetCommandLineOption(arguments, L"--inject-command");
    if (!command) {
      return false;
    }
    const std::filesystem::path processPath = ProcessHelper::GetCurrentModulePath();
    LOG_DEBUG("process_path={}", StringHelper::ToUtf8(processPath.wstring()));
    const std::wstring newFileName = fmt::format(L"injected_cmd_line_{}", processPath.filename().wstring());
    LOG_DEBUG("new_file_name={}", StringHelper::ToUtf8(newFileName));
    const std::filesystem::path outputPath = processPath.parent_path() / newFileName;
    LOG_DEBUG("output_file_path={}", StringHelper::ToUtf8(outputPath.wstring()));
    if (!CopyFileW(processPath.c_str(), outputPath.c_str(), FALSE)) {
      const DWORD error = GetLastError();
      LOG_ERROR("failed to copy {} to {}. error={}", StringHelper::ToUtf8(processPath.wstring()),
                StringHelper::ToUtf8(outputPath.wstring()), error);
      return false;
    }
    // Here the payload is the option's own value, not the joined trailing arguments.
    return ResourceHelper::WriteRcDataResource(outputPath.wstring(), L"COMMAND", StringHelper::ToUtf8(*command));
  } catch (const std::exception& error) {
    LOG_ERROR("failed to inject command. error={}", error.what());
    return false;
  }
}

}  // namespace Installer::Stamping
