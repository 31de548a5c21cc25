#pragma once
// Removal of folder trees as far as the system allows now; what cannot go now
// is handed to Windows for deletion at the next restart. None of these report
// failure to the caller: the log and the disk tell what happened.

#include <windows.h>

#include <filesystem>

namespace InstallerKernel {

// Removes the tree below dir and dir itself: files in walk order, then the
// folders longest path first, then the root. Links and junctions are removed
// themselves, never followed, and every entry goes through a handle of its own
// once it shows that it still lies inside the tree. A dir that is or lies under
// a link is refused (logged) and left whole. A path inside the tree that
// cannot be removed and still exists is scheduled for deletion at restart.
// Never throws std::exception.
void DeleteDir(const std::filesystem::path& dir);

// Asks Windows to delete the file or (empty) folder at the next restart.
// Failures are logged; never throws.
void DeletePathAfterReboot(const std::filesystem::path& path);

// The number of direct entries of dir that are folders (links followed); 0
// when dir cannot be opened. Throws std::filesystem::filesystem_error when
// stepping through the entries fails.
unsigned GetSubDirsCount(const std::filesystem::path& dir);

// The system call behind DeletePathAfterReboot, for tests to replace: a real
// restart is the only other way to see what was scheduled.
namespace FsHelperApi {
using MoveFileExFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
extern MoveFileExFunction moveFileEx;
}  // namespace FsHelperApi

}  // namespace InstallerKernel
