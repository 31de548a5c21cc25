#include "installer-kernel/fs-helper.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem_helper/safe_remove.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

namespace FsHelperApi {
MoveFileExFunction moveFileEx = &::MoveFileExW;
}  // namespace FsHelperApi

namespace {

using std::filesystem::path;

struct Listing {
  std::vector<path> files;
  std::vector<path> folders;
};

bool IsMissingError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Attributes of what a link points at; nothing when it leads nowhere.
std::optional<DWORD> TargetAttributes(const path& entry) {
  HANDLE handle = ::CreateFileW(entry.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!ok) {
    return std::nullopt;
  }
  return info.dwFileAttributes;
}

// Depth-first, each entry before what it holds, as a recursive directory
// iterator lists them. Reparse points (links, junctions, mount points) are
// listed by what they point at but never entered: the standard iterator of
// this toolchain cannot tell a junction from a folder and would walk into it.
void Walk(const path& dir, Listing& listing) {
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED || IsMissingError(error) || error == ERROR_DIRECTORY) {
      return;  // listed by its parent (when it has one) but not entered
    }
    throw std::filesystem::filesystem_error("failed to open folder", dir,
                                            std::error_code(static_cast<int>(error), std::system_category()));
  }
  struct FindCloser {
    HANDLE handle;
    ~FindCloser() { ::FindClose(handle); }
  } closer{find};
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    const path entry = dir / name;
    DWORD attributes = data.dwFileAttributes;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link) {
      const auto target = TargetAttributes(entry);
      if (!target) {
        continue;  // a broken link is neither a file nor a folder
      }
      attributes = *target;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      listing.folders.push_back(entry);
      if (!link) {
        Walk(entry, listing);
      }
    } else {
      listing.files.push_back(entry);
    }
  } while (::FindNextFileW(find, &data));
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    throw std::filesystem::filesystem_error("failed to list folder", dir,
                                            std::error_code(static_cast<int>(error), std::system_category()));
  }
}

}  // namespace

void DeleteDir(const std::filesystem::path& dir) {
  LOG_DEBUG("dir_path={}", StringHelper::ToUtf8(dir));
  try {
    // The folder is pinned for the whole deletion and every entry is checked
    // against it as it goes: a tree that is or lies under a link, or a folder
    // swapped for one meanwhile, never leads the deletion elsewhere.
    FilesystemHelper::TreeRemover tree(dir);
    if (!tree.ok() && !tree.missing()) {
      LOG_ERROR("failed to delete dir. error=not a folder of its own. dir_path={}", StringHelper::ToUtf8(dir));
      return;
    }
    Listing listing;
    if (tree.ok()) {
      Walk(dir, listing);
    }
    std::sort(listing.folders.begin(), listing.folders.end(),
              [](const path& a, const path& b) { return a.native().size() > b.native().size(); });

    std::vector<path> sequence = std::move(listing.files);
    sequence.insert(sequence.end(), listing.folders.begin(), listing.folders.end());
    sequence.push_back(dir);

    using Result = FilesystemHelper::TreeRemover::Result;
    for (size_t i = 0; i < sequence.size(); ++i) {
      const path& entry = sequence[i];
      LOG_DEBUG("delete path={}", StringHelper::ToUtf8(entry));
      const bool isRoot = i + 1 == sequence.size();
      const Result result = !tree.ok() ? Result::kMissing : isRoot ? tree.RemoveRoot() : tree.Remove(entry);
      if (result == Result::kRemoved) {
        continue;
      }
      // Only what is still there and still inside the tree may be scheduled: a
      // name that is free now can be taken by a later install, and a path that
      // leads elsewhere would have the restart delete what it leads to.
      if (result == Result::kRefused) {
        LOG_WARN("path={} is a link or leads outside the folder. not deleted", StringHelper::ToUtf8(entry));
        continue;
      }
      if (result == Result::kMissing ||
          (::GetFileAttributesW(entry.c_str()) == INVALID_FILE_ATTRIBUTES && IsMissingError(::GetLastError()))) {
        LOG_DEBUG("path={} doesn't exist. nothing to delete after reboot", StringHelper::ToUtf8(entry));
        continue;
      }
      DeletePathAfterReboot(entry);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to delete dir. error={}", e.what());
  }
}

void DeletePathAfterReboot(const std::filesystem::path& path) {
  LOG_DEBUG("path={}", StringHelper::ToUtf8(path));
  if (FsHelperApi::moveFileEx(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    LOG_DEBUG("{} will be deleted after reboot", StringHelper::ToUtf8(path));
  } else {
    const DWORD error = ::GetLastError();
    LOG_ERROR("failed to MoveFileEx. error={}. path={}", error, StringHelper::ToUtf8(path));
  }
}

unsigned GetSubDirsCount(const std::filesystem::path& dir) {
  LOG_DEBUG("dir_path={}", StringHelper::ToUtf8(dir));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) {
    return 0;
  }
  unsigned count = 0;
  for (const std::filesystem::directory_iterator end; it != end;) {
    std::error_code status_ec;
    if (it->is_directory(status_ec) && !status_ec) {
      ++count;
    }
    it.increment(ec);
    if (ec) {
      throw std::filesystem::filesystem_error("failed to list folder", dir, ec);
    }
  }
  return count;
}

}  // namespace InstallerKernel
