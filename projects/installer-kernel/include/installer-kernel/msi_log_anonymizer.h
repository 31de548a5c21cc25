#pragma once
// The Windows Installer log as it may leave the machine with an error report:
// lines naming the user, the computer or the user's SID are masked and the
// user's profile folder is replaced by "%USERPROFILE%".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace InstallerKernel {

// The log file's bytes as text: a byte-order mark decides (UTF-16LE, UTF-16BE
// or UTF-8); without one, UTF-16LE when the bytes read cleanly as such,
// otherwise 8-bit text (UTF-8 when valid, else the ANSI code page).
std::wstring DecodeMsiLog(std::string_view bytes);

// Every line (split at line feeds) either masked as "** Private DATA **" when
// it holds "UserSID", "ComputerName" or "USERNAME", or with the profile
// folder replaced (ignoring case; an empty folder replaces nothing); each
// line ends with a line feed.
std::wstring AnonymizeMsiLogText(const std::wstring& text, const std::wstring& profile_folder);

// The anonymised log of the file. std::nullopt when the user's profile folder
// cannot be named, since the log could not be cleaned of it; an empty text
// when the file cannot be read. Never throws.
using ProfileFolderFunction = std::function<std::wstring()>;
std::optional<std::wstring> AnonymizeMsiLog(const std::filesystem::path& path,
                                            const ProfileFolderFunction& profile_folder = {});

}  // namespace InstallerKernel
