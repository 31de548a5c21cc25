#pragma once
// Folders for files an elevated process is about to load or start (the UI
// engine, a downloaded installer). They are made under folders that other,
// unelevated processes can write, so they must be theirs to write at no
// moment: the folder is made with its protected DACL in the same call (SYSTEM
// and the Administrators full control, inherited by everything made in it,
// nothing inherited from above), and a handle that denies deletion keeps it
// from being renamed away and replaced while it is held.

#include <windows.h>

#include <filesystem>

namespace FilesystemHelper {

// The folder's DACL as SDDL text.
inline constexpr wchar_t kProtectedDirectoryDacl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class ProtectedDirectory {
 public:
  ProtectedDirectory() = default;
  ProtectedDirectory(ProtectedDirectory&& other) noexcept;
  ProtectedDirectory& operator=(ProtectedDirectory&& other) noexcept;
  ProtectedDirectory(const ProtectedDirectory&) = delete;
  ProtectedDirectory& operator=(const ProtectedDirectory&) = delete;
  // Lets go of the folder; the folder itself stays.
  ~ProtectedDirectory();

  const std::filesystem::path& Path() const { return path_; }
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Lets go early, e.g. before the folder is removed.
  void Release();

 private:
  friend ProtectedDirectory CreateProtectedDirectory(const std::filesystem::path& path);
  std::filesystem::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Makes the folder (its parent must exist) and holds it. Something already at
// the path is refused, as a folder made in advance could be someone else's.
// Throws std::runtime_error "failed to create protected directory. error=<code>.
// path=<path>".
ProtectedDirectory CreateProtectedDirectory(const std::filesystem::path& path);

}  // namespace FilesystemHelper
