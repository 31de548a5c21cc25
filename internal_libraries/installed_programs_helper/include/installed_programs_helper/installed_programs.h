#pragma once
// The programs that Windows lists as installed, read from the uninstall keys
// of the registry, with file-system fallbacks for what an entry leaves out.

#include <functional>
#include <string>

namespace InstalledProgramsHelper::Regular {

struct Program {
  std::wstring name;             // display name, normalized
  std::wstring installLocation;  // may be empty
  std::wstring registryKey;      // key path below its root
  std::wstring publisher;
  std::wstring uninstallString;  // "UninstallString", else "QuietUninstallString"
  std::wstring installDate;      // MM/DD/YYYY, or the registry text as it is
  double size = 0;               // bytes
  bool perUser = false;          // found under HKEY_CURRENT_USER
};

// Calls back for every program of the per-user, the machine and the 32-bit
// machine uninstall keys, in that order. A false answer ends only the
// location it came from. Runs on the caller's thread; a Boost thread
// interruption ends it.
void ExtractRegularPrograms(const std::function<bool(const Program&)>& callback);

namespace detail {
// Display name as listed: quotes become blanks, outer white space goes, and
// an installer's "_is1" suffix (any case) and all after it is cut.
std::wstring NormalizeName(std::wstring name);
// "YYYYMMDD" as "MM/DD/YYYY"; any other text as it is.
std::wstring FormatInstallDate(const std::wstring& text);
}  // namespace detail

}  // namespace InstalledProgramsHelper::Regular
