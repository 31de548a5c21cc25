/*
 * Walks a folder tree and hands each matching entry, with its find data, to a callback. Folders
 * wait in a deque used as a stack, so the most recently found subfolder is listed next. Each
 * folder is listed with FindFirstFileW/FindNextFileW against `params.mask`, so the mask also
 * decides which subfolders are entered. A folder that cannot be listed is logged and skipped. An
 * exception from the callback is logged and the walk goes on, except a thread interruption, which
 * is passed up.
 */
#include "filesystem_helper/scan.h"

#include <deque>
#include <exception>

#include <boost/thread/thread.hpp>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace FilesystemHelper {
namespace {

struct FindHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~FindHandle() {
    if (handle != INVALID_HANDLE_VALUE) {
      FindClose(handle);
    }
  }
};

}  // namespace

void Scan(const ScanParams& params, const ScanCallback& callback) {
  std::deque<std::filesystem::path> directories{params.startDirectory};
  while (!directories.empty()) {
    // Checked once per folder. A callback can also throw thread_interrupted, which is rethrown
    // below.
    boost::this_thread::interruption_point();
    // Copied before pop_back, which destroys the element.
    const std::filesystem::path directory = directories.back();
    directories.pop_back();
    LOG_TRACE("scanning files. start dir path - {}", StringHelper::ToUtf8(directory));

    const std::filesystem::path pattern = directory / params.mask;
    WIN32_FIND_DATAW data{};
    FindHandle find;
    find.handle = FindFirstFileW(pattern.c_str(), &data);
    // This also happens when nothing in the folder matches the mask.
    if (find.handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      LOG_WARN("failed to scan files in directory - {}. error: {}", StringHelper::ToUtf8(pattern), error);
      continue;
    }
    do {
      const std::wstring_view name = data.cFileName;
      // `continue` in a do-while jumps to the FindNextFileW condition, so these names are skipped
      // rather than looped on.
      if (name == L"." || name == L"..") {
        continue;
      }
      try {
        // A link could lead out of the tree (and make a clean-up delete files
        // elsewhere) or back into it (an endless walk): leave links alone.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          continue;
        }
        const std::filesystem::path path = directory / data.cFileName;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          // Only `recursive == 1` descends. `entryKind == 1` reports folders, while 0 and 2 report
          // files.
          if (params.recursive == 1) {
            directories.push_back(path);
          }
          if (params.entryKind == 1) {
            callback(path, data);
          }
        } else if (params.entryKind == 0 || params.entryKind == 2) {
          callback(path, data);
        }
      } catch (const boost::thread_interrupted&) {
        LOG_WARN("scan interrupted file '{}'.", StringHelper::ToUtf8(directory));
        throw;
      } catch (const std::exception& e) {
        LOG_WARN("failed to scan file '{}'. error: {}", StringHelper::ToUtf8(directory), e.what());
      } catch (...) {
        LOG_WARN("failed to scan file '{}'. unknown error", StringHelper::ToUtf8(directory));
      }
    } while (FindNextFileW(find.handle, &data));
  }
}

}  // namespace FilesystemHelper
