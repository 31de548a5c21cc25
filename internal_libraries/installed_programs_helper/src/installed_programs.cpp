/*
 * Lists installed programs by walking three uninstall registry locations and passing one Program
 * per usable subkey to the caller's callback. EnumEntries holds a Wow64Redirector for the whole
 * walk and isolates failures per location. ExtractRegularProgramsImpl enumerates one location
 * under an ImpersonationScope, and ExtractEntry applies the skip rules and hands each remaining
 * entry to FastProgramBuilder::Build. Build fills what the entry lacks from the file system, so it
 * must find the install location first: the date, publisher and size fallbacks all read that
 * folder.
 */
#include "installed_programs_helper/installed_programs.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/thread/thread.hpp>
#include <fmt/format.h>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/version_info.h"
#include "filesystem_helper/wow64_redirector.h"
#include "impersonation_helper/impersonate.h"
#include "logging/log.h"
#include "registry/registry_entry.h"
#include "string_helper/string_helper.h"

namespace InstalledProgramsHelper::Regular {

namespace fs = std::filesystem;

namespace {

// KEY_WOW64_64KEY selects the 64-bit registry view, so the Wow6432Node path below is read as
// written rather than redirected.
constexpr REGSAM kAccess = KEY_READ | KEY_WOW64_64KEY;

const std::vector<RegistryHelper::RegistryEntry>& UninstallLocations() {
  // Built once on first use. This order is the callback order, and only the HKEY_CURRENT_USER root
  // yields perUser programs.
  static const std::vector<RegistryHelper::RegistryEntry> locations = {
      {HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", kAccess},
      {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", kAccess},
      {HKEY_LOCAL_MACHINE, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", kAccess},
  };
  return locations;
}

// Cuts at the first embedded null and warns: the 8-character "Cut\0rest" gives "Cut" and logs
// input_len=8, actual_len=3.
std::wstring EnsureStringValid(const std::wstring& text) {
  const auto end = text.find(L'\0');
  if (end == std::wstring::npos) {
    return text;
  }
  LOG_WARN("input string contains null characters. input_len={}, actual_len={}", text.size(), end);
  return text.substr(0, end);
}

// A REG_SZ value with all it stores (embedded null characters included); a
// missing value and any read error count alike as missing.
std::optional<std::wstring> ReadText(HKEY key, const wchar_t* name) {
  // On ERROR_MORE_DATA, RegGetValueW reports the needed byte count. The buffer grows to that count
  // or to double its size, whichever is larger, and the read repeats, since the value can grow
  // between two calls.
  std::vector<BYTE> buffer(256);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const LSTATUS status = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      buffer.resize(std::max<std::size_t>(size, buffer.size() * 2));
      continue;
    }
    if (status != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // size counts bytes, so an 18-byte result is 9 characters, the last being the terminator
    // dropped below.
    std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), size / sizeof(wchar_t));
    // The terminating null that RegGetValueW guarantees is not part of it.
    if (!text.empty() && text.back() == L'\0') {
      text.pop_back();
    }
    return text;
  }
}

// RRF_RT_REG_DWORD makes a value of any other type fail, so such a value reads as missing.
std::optional<DWORD> ReadDword(HKEY key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// "Quorra [beta] #2" becomes "Quorra beta 2". Only the stored name and the log text get this; the
// Program Files search uses the name with its marks.
std::wstring RemoveMarks(std::wstring name) {
  name.erase(std::remove_if(name.begin(), name.end(), [](wchar_t c) { return c == L'[' || c == L']' || c == L'#'; }),
             name.end());
  return name;
}

// The two bases are resolved once per process, 32-bit Program Files first. In each base, a folder
// named exactly like the program wins; otherwise the first child holding an entry of that name,
// file or folder. directory_iterator throws on an unreadable base, which skips the entry in
// ExtractEntry.
std::optional<fs::path> FindInProgramFiles(const std::wstring& name) {
  static const std::array<fs::path, 2> bases = {FilesystemHelper::GetSpecialFolderPath(CSIDL_PROGRAM_FILESX86),
                                                FilesystemHelper::GetSpecialFolderPath(CSIDL_PROGRAM_FILES)};
  for (const auto& base : bases) {
    if (fs::is_directory(base / name)) {
      return base / name;
    }
    for (const auto& entry : fs::directory_iterator(base)) {
      if (fs::exists(entry.path() / name)) {
        return entry.path() / name;
      }
    }
  }
  return std::nullopt;
}

// Fallbacks in order: InstallLocation, Inno Setup's app path, a Program Files search by name, then
// the folder of the uninstall command's executable. An InstallLocation that is present but empty
// is returned empty, and no other fallback is tried.
std::wstring GetInstallLocation(HKEY key, const std::wstring& name, const std::wstring& uninstall_command) {
  if (auto location = ReadText(key, L"InstallLocation")) {
    return EnsureStringValid(*location);
  }
  if (auto app_path = ReadText(key, L"Inno Setup: App Path")) {
    const std::wstring path = EnsureStringValid(*app_path);
    // Any ".exe" in the text, in any case, marks a file path, so its folder is used:
    // "...\empty\Tool.EXE" gives "...\empty".
    if (boost::icontains(path, L".exe")) {
      return fs::path(path).parent_path().wstring();
    }
    return path;
  }
  if (auto found = FindInProgramFiles(name)) {
    return found->wstring();
  }
  const std::wstring executable = FilesystemHelper::GetExecutablePathFromCommandLine(uninstall_command);
  if (!executable.empty()) {
    return fs::path(executable).parent_path().wstring();
  }
  return {};
}

std::wstring GetCreationTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  SYSTEMTIME time{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      !::FileTimeToSystemTime(&data.ftCreationTime, &time)) {
    // Read before logging so the logger cannot replace the failure code. An empty path fails here
    // and gives an empty date.
    const DWORD error = ::GetLastError();
    LOG_ERROR("Failed to get creation time. Error={}", error);
    return {};
  }
  // FileTimeToSystemTime yields UTC, formatted as a two-digit month and day, then the full year,
  // the same form FormatInstallDate produces.
  return StringHelper::ToUtf16(fmt::format("{:02}/{:02}/{}", time.wMonth, time.wDay, time.wYear));
}

std::wstring GetInstallDate(HKEY key, const std::wstring& install_location) {
  if (auto date = ReadText(key, L"InstallDate")) {
    return detail::FormatInstallDate(*date);
  }
  return GetCreationTime(install_location);
}

std::wstring GetPublisher(HKEY key, const std::wstring& install_location) {
  if (auto publisher = ReadText(key, L"Publisher")) {
    return *publisher;
  }
  if (install_location.empty() || !fs::exists(install_location)) {
    return {};
  }
  std::optional<fs::path> largest;
  std::uintmax_t largest_size = 0;
  // Only the top level of the folder is searched. The largest .exe wins, and on a tie the first
  // one seen. The iterator throws on an unreadable folder, which skips the whole entry.
  for (const auto& entry : fs::directory_iterator(install_location)) {
    if (entry.is_directory() || entry.path().extension() != L".exe") {
      continue;
    }
    const auto size = entry.file_size();
    if (!largest || size > largest_size) {
      largest = entry.path();
      largest_size = size;
    }
  }
  if (!largest) {
    return {};
  }
  return FilesystemHelper::VersionInfo(largest->wstring()).companyName;
}

// Uses error_code overloads throughout so it never throws. An entry whose type or size can't be
// read is left out, and an iteration error stops the walk but keeps the total so far. An empty
// path is not a folder and gives 0.
std::uintmax_t GetDirectorySizeInt(const fs::path& path) {
  std::uintmax_t total = 0;
  // A location from the registry may be any text: a name the file system
  // refuses counts as no folder rather than failing the whole entry.
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    return total;
  }
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (!it->is_directory(type_error) && !type_error) {
      std::error_code size_error;
      const auto size = it->file_size(size_error);
      if (!size_error) {
        total += size;
      }
    }
  }
  if (error) {
    LOG_ERROR("failed to get directory size. error={}", error.message());
  }
  return total;
}

struct FastProgramBuilder {
  static Program Build(HKEY key, const std::wstring& key_path, const std::wstring& name,
                       const std::wstring& uninstall_command, bool per_user) {
    Program program;
    program.registryKey = key_path;
    // The location comes first because the date, publisher and size fallbacks below all read it.
    program.installLocation = GetInstallLocation(key, name, uninstall_command);
    program.installDate = GetInstallDate(key, program.installLocation);
    program.publisher = GetPublisher(key, program.installLocation);
    if (auto size = ReadDword(key, L"EstimatedSize")) {
      // EstimatedSize counts KiB, so 100 gives 102400 bytes.
      program.size = *size * 1024.0;  // stored in KiB
    } else {
      program.size = static_cast<double>(GetDirectorySizeInt(program.installLocation));
    }
    program.uninstallString = uninstall_command;
    program.name = RemoveMarks(name);
    program.perUser = per_user;
    return program;
  }
};

// One uninstall entry: false ends the location.
template <typename Builder>
bool ExtractEntry(const RegistryHelper::RegistryEntry& entry, const std::function<bool(const Program&)>& callback) {
  // boost::thread_interrupted does not derive from std::exception, so no catch here or in
  // EnumEntries stops it, and it ends the whole scan.
  boost::this_thread::interruption_point();
  LOG_TRACE(" - extracting unsintall data for {}", RegistryHelper::ToString(entry));
  auto key = entry.Open();
  if (!key) {
    // One entry that cannot be read must not hide the rest of the location.
    LOG_WARN(" - failed to open uninstall entry {}", RegistryHelper::ToString(entry));
    return true;
  }
  // Only a nonzero SystemComponent hides the entry; 0 or a missing value lists it.
  if (auto system_component = ReadDword(key->Get(), L"SystemComponent"); system_component && *system_component != 0) {
    return true;
  }
  // UninstallString wins when both exist.
  auto uninstall = ReadText(key->Get(), L"UninstallString");
  if (!uninstall) {
    uninstall = ReadText(key->Get(), L"QuietUninstallString");
  }
  if (!uninstall) {
    return true;
  }
  const auto display_name = ReadText(key->Get(), L"DisplayName");
  if (!display_name || display_name->empty()) {
    return true;
  }
  // Case-insensitive and anywhere in the name, so "Windows LIVE Mail" is skipped.
  if (boost::icontains(*display_name, L"windows live")) {
    LOG_TRACE(" - windows live found");
    return true;
  }
  const std::wstring name = detail::NormalizeName(EnsureStringValid(*display_name));
  // A second check before the file-system fallbacks, which are the slow part of an entry.
  boost::this_thread::interruption_point();
  // A std::exception from the builder or the callback is logged and skips only this entry, so the
  // location goes on.
  try {
    const bool per_user = entry.root == HKEY_CURRENT_USER;
    const std::wstring command = EnsureStringValid(*uninstall);
    const Program program = Builder::Build(key->Get(), entry.path, name, command, per_user);
    if (!callback(program)) {
      return false;
    }
  } catch (const std::exception& e) {
    LOG_ERROR(" - failed to extract uninstall data for {}. error={}", StringHelper::ToUtf8(RemoveMarks(name)),
              e.what());
  }
  return true;
}

template <typename Builder>
void ExtractRegularProgramsImpl(const RegistryHelper::RegistryEntry& location,
                                const std::function<bool(const Program&)>& callback) {
  ImpersonationHelper::ImpersonationScope nobody(ImpersonationHelper::kNoSession);
  location.EnumerateSubEntries(
      [&callback](const RegistryHelper::RegistryEntry& entry) { return ExtractEntry<Builder>(entry, callback); });
}

void EnumEntries(const std::function<bool(const Program&)>& callback) {
  FilesystemHelper::Wow64Redirector redirector;
  for (const auto& location : UninstallLocations()) {
    // A location that throws is logged, and the next one is still scanned.
    try {
      ExtractRegularProgramsImpl<FastProgramBuilder>(location, callback);
    } catch (const std::exception& e) {
      LOG_ERROR(" - failed to extract uninstall data for {}. error={}", RegistryHelper::ToString(location), e.what());
    }
  }
}

}  // namespace

void ExtractRegularPrograms(const std::function<bool(const Program&)>& callback) {
  EnumEntries(callback);
}

namespace detail {

std::wstring NormalizeName(std::wstring name) {
  // Quotes become blanks before trimming, so outer quotes vanish and inner ones leave a blank: "
  // \"Quorra\" Browser  " gives "Quorra  Browser".
  std::replace(name.begin(), name.end(), L'"', L' ');
  boost::algorithm::trim(name);
  // Trimming came first, so a blank before the suffix stays: "Tool _is1" gives "Tool ".
  const auto suffix = boost::ifind_first(name, L"_is1");
  if (!suffix.empty()) {
    name.erase(static_cast<std::size_t>(suffix.begin() - name.begin()));
  }
  return name;
}

std::wstring FormatInstallDate(const std::wstring& text) {
  // Any 8 characters without a slash are rearranged, with the digits unchecked: "abcdefgh" becomes
  // "ef/gh/abcd". Other lengths, empty included, come back unchanged.
  if (text.size() == 8 && text.find(L'/') == std::wstring::npos) {
    return text.substr(4, 2) + L"/" + text.substr(6, 2) + L"/" + text.substr(0, 4);
  }
  return text;
}

}  // namespace detail
}  // namespace InstalledProgramsHelper::Regular
