#include "filesystem_helper/safe_remove.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace FilesystemHelper {
namespace {

namespace fs = std::filesystem;
using StringHelper::ToUtf8;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The entry itself, never what a link points to. Deletion is not shared: while
// the handle is open nobody can rename the entry or swap it for a link.
HANDLE OpenEntry(const fs::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Attributes of what the handle opened; INVALID_FILE_ATTRIBUTES on failure.
DWORD HandleAttributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return info.FileAttributes;
}

// Where the handle really is; empty on failure.
std::wstring FinalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

// True when `path` lies strictly below `root` (both final paths).
bool LiesBelow(const std::wstring& path, const std::wstring& root) {
  if (root.empty() || path.size() <= root.size() + 1 || path[root.size()] != L'\\') {
    return false;
  }
  return CompareStringOrdinal(path.data(), static_cast<int>(root.size()), root.data(), static_cast<int>(root.size()),
                              TRUE) == CSTR_EQUAL;
}

bool Dispose(HANDLE handle) {
  FILE_DISPOSITION_INFO info{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof(info)) != FALSE;
}

// The start folder of a clean-up, pinned by its handle for the whole walk.
struct Root {
  fs::path path;
  std::wstring final;
};

bool RemoveChildren(HANDLE directory, const fs::path& path, const Root& root);

// Removes one entry found at `path` with the attributes its folder listing
// gave. `allowDirectory` lets it remove a real folder with everything in it.
bool RemoveEntry(const fs::path& path, DWORD listedAttributes, const Root& root, bool allowDirectory) {
  const bool listedAsFolder = listedAttributes != INVALID_FILE_ATTRIBUTES &&
                              (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  const Handle entry(OpenEntry(path, DELETE | (listedAsFolder ? FILE_LIST_DIRECTORY : 0)));
  if (!entry.valid()) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) {
      return true;
    }
    LOG_WARN("failed to open '{}' for removal. error={}", ToUtf8(path), error);
    return false;
  }
  // The entry must still be where the walk found it: inside the tree. A link
  // that the system followed in spite of the flag ends up elsewhere.
  const std::wstring final = FinalPath(entry.get());
  if (!LiesBelow(final, root.final)) {
    LOG_WARN("not removed, '{}' leads outside '{}' (to '{}')", ToUtf8(path), ToUtf8(root.path), ToUtf8(final));
    return false;
  }
  const DWORD attributes = HandleAttributes(entry.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    LOG_WARN("failed to read the attributes of '{}'. error={}", ToUtf8(path), GetLastError());
    return false;
  }
  const bool listedAsLink = listedAttributes != INVALID_FILE_ATTRIBUTES &&
                            (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (listedAsLink && !isLink) {
    // The handle is not the link itself: removing through it would remove
    // what the link points to.
    LOG_WARN("not removed, the link '{}' could not be opened itself", ToUtf8(path));
    return false;
  }
  if (!isLink && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (!allowDirectory) {
      LOG_WARN("not removed, '{}' is a folder", ToUtf8(path));
      return false;
    }
    if (!listedAsFolder) {
      LOG_WARN("not removed, '{}' turned into a folder", ToUtf8(path));
      return false;
    }
    // The folder stays pinned by `entry` while its contents go.
    if (!RemoveChildren(entry.get(), path, root)) {
      return false;
    }
  }
  if (!Dispose(entry.get())) {
    LOG_WARN("failed to remove '{}'. error={}", ToUtf8(path), GetLastError());
    return false;
  }
  return true;
}

// Lists the folder through its own handle (a listing by path could meet
// another folder swapped in) and removes every entry.
bool RemoveChildren(HANDLE directory, const fs::path& path, const Root& root) {
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  bool removedAll = true;
  bool restart = true;
  for (;;) {
    if (!GetFileInformationByHandleEx(directory, restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(buffer[0])))) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES || (restart && error == ERROR_FILE_NOT_FOUND)) {
        return removedAll;
      }
      LOG_WARN("failed to list '{}' for removal. error={}", ToUtf8(path), error);
      return false;
    }
    restart = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        removedAll = RemoveEntry(path / name, info->FileAttributes, root, true) && removedAll;
      }
      if (info->NextEntryOffset == 0) {
        break;
      }
      bytes += info->NextEntryOffset;
    }
  }
}

// Opens and checks the start folder of a clean-up; false (logged) when it is
// missing (`missing` set), is or lies under a link, or cannot be opened.
bool OpenRoot(const fs::path& path, DWORD access, std::unique_ptr<Handle>& handle, Root& root, bool& missing) {
  missing = false;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError())) {
    missing = true;
    return false;
  }
  if (IsOrUnderReparsePoint(path)) {
    LOG_WARN("refused to clean up '{}': it is or lies under a link", ToUtf8(path));
    return false;
  }
  handle = std::make_unique<Handle>(OpenEntry(path, access));
  if (!handle->valid()) {
    const DWORD error = GetLastError();
    missing = IsMissing(error);
    if (!missing) {
      LOG_WARN("failed to open '{}' for a clean-up. error={}", ToUtf8(path), error);
    }
    return false;
  }
  const DWORD attributes = HandleAttributes(handle->get());
  // Checked again now that the folder is pinned: it may have been swapped
  // for a link in between.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || IsOrUnderReparsePoint(path)) {
    LOG_WARN("refused to clean up '{}': not a folder of its own (attributes={:#x})", ToUtf8(path), attributes);
    return false;
  }
  root.path = path;
  root.final = FinalPath(handle->get());
  if (root.final.empty()) {
    LOG_WARN("failed to resolve '{}'. error={}", ToUtf8(path), GetLastError());
    return false;
  }
  return true;
}

}  // namespace

bool IsOrUnderReparsePoint(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) {
    return true;
  }
  fs::path current = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == L".") {
      continue;
    }
    current /= part;
    const DWORD attributes = GetFileAttributesW(current.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Nothing there, so nothing below it to follow.
      return !IsMissing(GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return true;
    }
  }
  return false;
}

bool RemoveTree(const fs::path& root, bool keepRoot) {
  std::unique_ptr<Handle> handle;
  Root start;
  bool missing = false;
  if (!OpenRoot(root, FILE_LIST_DIRECTORY | (keepRoot ? 0 : DELETE), handle, start, missing)) {
    return missing;
  }
  if (!RemoveChildren(handle->get(), root, start)) {
    return false;
  }
  if (!keepRoot && !Dispose(handle->get())) {
    LOG_WARN("failed to remove '{}'. error={}", ToUtf8(root), GetLastError());
    return false;
  }
  return true;
}

bool RemoveFileInTree(const fs::path& root, const fs::path& file) {
  const DWORD listed = GetFileAttributesW(file.c_str());
  if (listed == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError())) {
    return true;
  }
  std::unique_ptr<Handle> handle;
  Root start;
  bool missing = false;
  if (!OpenRoot(root, 0, handle, start, missing)) {
    return missing;
  }
  return RemoveEntry(file, listed, start, false);
}

}  // namespace FilesystemHelper
