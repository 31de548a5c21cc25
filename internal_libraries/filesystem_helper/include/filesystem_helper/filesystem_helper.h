#pragma once
// Small file-system services shared by the libraries: special folders, fresh
// temporary names, directory creation and the executable path of a command.

#include <filesystem>
#include <string>
#include <string_view>

namespace FilesystemHelper {

// SHGetFolderPathW of the CSIDL value; throws std::runtime_error
// "failed to get special folder path. error=<message>. csidl=<value>".
std::filesystem::path GetSpecialFolderPath(int csidl);

// <temporary directory>\<random UUID>, not created; empty on any failure.
std::filesystem::path GetUniqueTempPath();
// The same with the extension ("log" and ".log" give the same name; an empty
// one gives the bare UUID name).
std::filesystem::path GetUniqueTempFilePath(const std::wstring& extension);

// Whether the text names a file by a full path that no current folder, current
// drive or search path can change: "X:\..." (either separator), a UNC path
// "\\server\share\..." or a "\\?\" path. Empty, relative, drive-relative
// ("C:foo") and rooted texts without a drive ("\foo") are not.
bool IsFullPath(std::wstring_view path);

// True when something exists at the path or the directories were created.
bool CreateDirectoryIfNotExists(const std::filesystem::path& path);

// The executable named by a command text as uninstall entries store it, in
// lower case; %NAME% references are expanded as the impersonated user first
// (that expansion throws on failure).
std::wstring GetExecutablePathFromCommandLine(std::wstring commandLine);
// The extraction alone, without expansion.
std::wstring ExtractExecutablePath(std::wstring commandLine);

}  // namespace FilesystemHelper
