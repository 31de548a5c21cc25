#pragma once
// Stamping runs: the installer writes a copy of itself with one text stored
// as an RCDATA resource, instead of installing anything.
//   <program> -build <output> <text...>           "PARTNER-DATA"
//   <program> -inject-version <output> <text...>  "VERSION"
//   <program> --inject-command <command>          "COMMAND", in the copy
//                                                 injected_cmd_line_<program name>
// The stored text is the arguments from the third on, joined by blanks
// (--inject-command: the one argument after it). Each step answers true only
// when the copy was made and its resource written.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace Installer::Stamping {

// The process's wide argument vector, program first.
std::vector<std::wstring> ProcessArguments();

// The argument after the first one equal to `option` (exact), or nothing
// when the option is missing or last.
std::optional<std::wstring> GetCommandLineOption(const std::vector<std::wstring>& arguments,
                                                 const std::wstring& option);
// Arguments 3 to the end joined by single blanks, as UTF-8.
std::string GetInputParams(const std::vector<std::wstring>& arguments);

bool InjectPartnerData(HINSTANCE instance, const std::vector<std::wstring>& arguments = ProcessArguments());
bool InjectVersion(HINSTANCE instance, const std::vector<std::wstring>& arguments = ProcessArguments());
bool InjectCommand(const std::vector<std::wstring>& arguments = ProcessArguments());

}  // namespace Installer::Stamping
