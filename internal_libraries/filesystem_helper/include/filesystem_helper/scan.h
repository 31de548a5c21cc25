#pragma once
// Directory walk that hands every entry of a requested kind to a callback.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace FilesystemHelper {

struct ScanParams {
  std::filesystem::path startDirectory;
  std::wstring mask;      // FindFirstFileW pattern used in every directory, e.g. L"*"
  int32_t recursive = 0;  // 1: walk every subdirectory too
  int32_t entryKind = 0;  // 0 or 2: non-directories; 1: directories; else nothing
};

using ScanCallback = std::function<bool(const std::filesystem::path&, const WIN32_FIND_DATAW&)>;

// Depth first; entries that are reparse points (junctions, symbolic links) are
// neither reported nor entered. Interruptible through Boost.Thread.
void Scan(const ScanParams& params, const ScanCallback& callback);

}  // namespace FilesystemHelper
