/*
 * Reads the running program's full path through a supplied read function: GetCurrentModulePath
 * passes GetModuleFileNameW, while tests pass a fake that can report any length or failure.
 */
#include "process_helper/module_path.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace ProcessHelper {

std::filesystem::path GetCurrentModulePath() {
  return Detail::ReadModulePath(
      [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
}

std::filesystem::path Detail::ReadModulePath(const std::function<DWORD(wchar_t*, DWORD)>& read) {
  // Grows past MAX_PATH: a long path must not be cut silently.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = read(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::runtime_error("failed to get module file name. error=" + std::to_string(GetLastError()));
    }
    // A length below the buffer size means the whole path fit. A length equal to it means the path
    // was cut, so the buffer doubles: 260, 520 and so on up to 33280. Once the size reaches 32768
    // and the path is still cut, the read gives up.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 32768) {
      throw std::runtime_error("failed to get module file name. error=" +
                               std::to_string(ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace ProcessHelper
