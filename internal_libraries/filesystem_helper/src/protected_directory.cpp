/*
 * Creates a new folder with a fixed security descriptor and keeps it open as a ProtectedDirectory,
 * a move-only owner of the folder's path and handle. CreateProtectedDirectory turns the SDDL
 * string into a descriptor, converts the path to its NT form and makes the folder with
 * NtCreateFile in a single step. Any failure is logged and thrown as std::runtime_error through
 * Fail. The handle stays open until Release runs, from the destructor or from a move assignment.
 */
#include "filesystem_helper/protected_directory.h"

#include <sddl.h>
#include <winternl.h>

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace FilesystemHelper {
namespace {

// Logs and throws the same text. `error` is a Win32 error code, so NT status values are converted
// before they reach here.
[[noreturn]] void Fail(unsigned long error, const std::filesystem::path& path) {
  LOG_ERROR("failed to create protected directory. error={}. path={}", error, StringHelper::ToUtf8(path.wstring()));
  throw std::runtime_error(
      fmt::format("failed to create protected directory. error={}. path={}", error, StringHelper::ToUtf8(path.wstring())));
}

}  // namespace

// The source is left holding INVALID_HANDLE_VALUE, so its destructor closes nothing.
ProtectedDirectory::ProtectedDirectory(ProtectedDirectory&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

ProtectedDirectory& ProtectedDirectory::operator=(ProtectedDirectory&& other) noexcept {
  // Without this check, Release would close the handle and the exchange would then leave this
  // object holding INVALID_HANDLE_VALUE.
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
  }
  return *this;
}

ProtectedDirectory::~ProtectedDirectory() { Release(); }

void ProtectedDirectory::Release() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    // Resetting the field makes a second call do nothing.
    handle_ = INVALID_HANDLE_VALUE;
  }
}

ProtectedDirectory CreateProtectedDirectory(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedDirectoryDacl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    Fail(GetLastError(), path);
  }
  UNICODE_STRING ntPath{};
  if (!RtlDosPathNameToNtPathName_U(path.c_str(), &ntPath, nullptr, nullptr)) {
    LocalFree(descriptor);
    Fail(ERROR_BAD_PATHNAME, path);
  }
  // Made and opened in one call: between a CreateDirectory and a later open
  // the fresh folder could be renamed away and another put in its place. The
  // handle shares no deletion, so nobody can rename the folder while it is
  // held; files in it are not affected.
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &ntPath, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
  IO_STATUS_BLOCK status{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  // FILE_CREATE makes the call fail when anything already has that name, so an existing folder or
  // link is never taken over. The descriptor is applied as the folder is created.
  const NTSTATUS created =
      NtCreateFile(&handle, FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE, &attributes, &status, nullptr,
                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  // Both buffers are freed before the status is checked, so they are released on failure and on
  // success alike.
  RtlFreeUnicodeString(&ntPath);
  LocalFree(descriptor);
  if (!NT_SUCCESS(created)) {
    Fail(RtlNtStatusToDosError(created), path);
  }
  ProtectedDirectory directory;
  directory.path_ = path;
  directory.handle_ = handle;
  return directory;
}

}  // namespace FilesystemHelper
