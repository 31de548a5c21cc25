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

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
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

using Result = TreeRemover::Result;

// Logs nothing itself: keeps the system's error code for the caller.
Result Failed(DWORD error) {
  SetLastError(error);
  return Result::kFailed;
}

// Whatever was logged meanwhile, the caller reads a refusal as no access.
Result Refused() {
  SetLastError(ERROR_ACCESS_DENIED);
  return Result::kRefused;
}

enum class Folders {
  kRefuse,        // files and links only
  kEmptyOnly,     // a folder goes only when it is empty
  kWithContents,  // a folder goes with everything in it
};

bool RemoveChildren(HANDLE directory, const fs::path& path, const Root& root);

// Removes one entry found at `path` with the attributes its folder listing
// gave.
Result RemoveEntry(const fs::path& path, DWORD listedAttributes, const Root& root, Folders folders) {
  const bool listedAsFolder = listedAttributes != INVALID_FILE_ATTRIBUTES &&
                              (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  const bool enter = listedAsFolder && folders == Folders::kWithContents;
  const Handle entry(OpenEntry(path, DELETE | (enter ? FILE_LIST_DIRECTORY : 0)));
  if (!entry.valid()) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) {
      return Result::kMissing;
    }
    LOG_WARN("failed to open '{}' for removal. error={}", ToUtf8(path), error);
    return Failed(error);
  }
  // The entry must still be where the walk found it: inside the tree. A link
  // that the system followed in spite of the flag ends up elsewhere.
  const std::wstring final = FinalPath(entry.get());
  if (!LiesBelow(final, root.final)) {
    LOG_WARN("not removed, '{}' leads outside '{}' (to '{}')", ToUtf8(path), ToUtf8(root.path), ToUtf8(final));
    return Refused();
  }
  const DWORD attributes = HandleAttributes(entry.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    LOG_WARN("failed to read the attributes of '{}'. error={}", ToUtf8(path), error);
    return Failed(error);
  }
  const bool listedAsLink = listedAttributes != INVALID_FILE_ATTRIBUTES &&
                            (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (listedAsLink && !isLink) {
    // The handle is not the link itself: removing through it would remove
    // what the link points to.
    LOG_WARN("not removed, the link '{}' could not be opened itself", ToUtf8(path));
    return Refused();
  }
  const bool isFolder = !isLink && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isFolder) {
    if (folders == Folders::kRefuse) {
      LOG_WARN("not removed, '{}' is a folder", ToUtf8(path));
      return Refused();
    }
    if (!listedAsFolder) {
      LOG_WARN("not removed, '{}' turned into a folder", ToUtf8(path));
      return Refused();
    }
    // The folder stays pinned by `entry` while its contents go.
    if (enter && !RemoveChildren(entry.get(), path, root)) {
      return Failed(ERROR_DIR_NOT_EMPTY);
    }
  }
  if (!Dispose(entry.get())) {
    const DWORD error = GetLastError();
    LOG_WARN("failed to remove '{}'. error={}", ToUtf8(path), error);
    return Failed(error);
  }
  return Result::kRemoved;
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
        const Result result = RemoveEntry(path / name, info->FileAttributes, root, Folders::kWithContents);
        removedAll = (result == Result::kRemoved || result == Result::kMissing) && removedAll;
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
    if (!missing) {
      SetLastError(ERROR_ACCESS_DENIED);
    }
    return missing;
  }
  const Result result = RemoveEntry(file, listed, start, Folders::kRefuse);
  return result == Result::kRemoved || result == Result::kMissing;
}

struct TreeRemover::State {
  std::unique_ptr<Handle> handle;
  Root root;
  bool ok = false;
};

// Without delete access of its own, so that the caller may still list the
// folder by path (a listing does not share delete access).
TreeRemover::TreeRemover(const fs::path& root) : state_(std::make_unique<State>()) {
  state_->ok = OpenRoot(root, FILE_LIST_DIRECTORY, state_->handle, state_->root, missing_);
}

TreeRemover::~TreeRemover() = default;

bool TreeRemover::ok() const { return state_->ok; }

TreeRemover::Result TreeRemover::Remove(const fs::path& entry) const {
  if (!state_->ok) {
    return Refused();
  }
  const DWORD listed = GetFileAttributesW(entry.c_str());
  if (listed == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError())) {
    return Result::kMissing;
  }
  return RemoveEntry(entry, listed, state_->root, Folders::kEmptyOnly);
}

TreeRemover::Result TreeRemover::RemoveRoot() {
  if (!state_->ok) {
    return Refused();
  }
  // The pin shares no delete access: it goes, and the folder opened for
  // deletion must then show that it is the same one, still no link.
  state_->handle.reset();
  state_->ok = false;
  const fs::path& path = state_->root.path;
  const Handle root(OpenEntry(path, DELETE));
  if (!root.valid()) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) {
      return Result::kMissing;
    }
    LOG_WARN("failed to open '{}' for removal. error={}", ToUtf8(path), error);
    return Failed(error);
  }
  const DWORD attributes = HandleAttributes(root.get());
  const std::wstring final = FinalPath(root.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !SamePath(final, state_->root.final)) {
    LOG_WARN("not removed, '{}' is no longer the folder it was (now '{}')", ToUtf8(path), ToUtf8(final));
    return Refused();
  }
  if (!Dispose(root.get())) {
    const DWORD error = GetLastError();
    LOG_WARN("failed to remove '{}'. error={}", ToUtf8(path), error);
    return Failed(error);
  }
  return Result::kRemoved;
}

}  // namespace FilesystemHelper
