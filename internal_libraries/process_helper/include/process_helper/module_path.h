#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>

namespace ProcessHelper {

// Full path of the running executable, however long; throws
// std::runtime_error "failed to get module file name. error=<code>".
std::filesystem::path GetCurrentModulePath();

namespace Detail {
// The path read through `read` (GetModuleFileNameW's contract: the characters
// written, the buffer size when the path was cut).
std::filesystem::path ReadModulePath(const std::function<DWORD(wchar_t* buffer, DWORD size)>& read);
}  // namespace Detail

}  // namespace ProcessHelper
