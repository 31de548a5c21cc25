/*
 * Wraps shell and std::filesystem calls for the other libraries. GetSpecialFolderPath turns a
 * failed HRESULT into an exception carrying the system message, while the temp-path functions
 * swallow exceptions into an empty path. ExtractExecutablePath narrows a stored command text to
 * one lower-case path through a fixed sequence of cuts, each working on the previous result.
 * GetExecutablePathFromCommandLine expands %NAME% references through impersonation before that
 * extraction.
 */
#include "filesystem_helper/filesystem_helper.h"

#include <windows.h>
#include <shlobj.h>

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <locale>
#include <stdexcept>
#include <string>
#include <system_error>

#include "impersonation_helper/impersonate.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"
#include "text.h"

namespace FilesystemHelper {
namespace {

// The system allocates the buffer, which is freed here. Trailing CR, LF and spaces are stripped so
// the text fits inside one log line; an unknown code gives an empty text.
std::string SystemMessage(HRESULT result) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) {
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return StringHelper::ToUtf8(text);
}


}  // namespace

std::filesystem::path GetSpecialFolderPath(int csidl) {
  std::array<wchar_t, MAX_PATH> buffer{};
  const HRESULT result = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer.data());
  if (FAILED(result)) {
    throw std::runtime_error("failed to get special folder path. error=" + SystemMessage(result) +
                             ". csidl=" + std::to_string(csidl));
  }
  return std::filesystem::path(buffer.data());
}

std::filesystem::path GetUniqueTempPath() {
  try {
    const auto uuid = boost::uuids::random_generator()();
    return std::filesystem::temp_directory_path() / boost::uuids::to_string(uuid);
  } catch (const std::exception&) {
    return {};
  }
}

std::filesystem::path GetUniqueTempFilePath(const std::wstring& extension) {
  try {
    auto path = GetUniqueTempPath();
    if (path.empty()) {
      return {};
    }
    path.replace_extension(extension);
    return path;
  } catch (const std::exception&) {
    return {};
  }
}

bool CreateDirectoryIfNotExists(const std::filesystem::path& path) {
  LOG_TRACE("checking if directory {} exists", StringHelper::ToUtf8(path));
  std::error_code error;
  // Anything at the path counts, even a file; error is clear whenever exists returns true.
  if (std::filesystem::exists(path, error)) {
    return !error;
  }
  LOG_TRACE("creating directory {}", StringHelper::ToUtf8(path));
  return std::filesystem::create_directories(path, error);
}

std::wstring ExtractExecutablePath(std::wstring r) {
  // Lower-casing here lets the later searches match only lower-case extensions and the "start "
  // prefix.
  r = Text::ToLower(Text::Trim(r));
  std::erase(r, L'"');

  // Keeps the text from the drive letter before the first ":\": "rundll32 c:\a.dll" gives
  // "c:\a.dll". A text already starting "c:\" has pos 1 and is left alone.
  if (auto pos = r.find(L":\\"); pos != std::wstring::npos && pos >= 2) {
    r = r.substr(pos - 1);
  }
  // A second absolute path, such as the library behind a host program, wins.
  if (r.size() > 3) {
    // Skipping two characters stops the first drive's ":\" from matching again: "c:\w\rundll32.exe
    // d:\l\a.dll,run" gives "d:\l\a.dll,run".
    const std::wstring t = r.substr(2);
    if (auto pos = t.find(L":\\"); t.size() >= 2 && pos != std::wstring::npos && pos >= 2) {
      r = t.substr(pos - 1);
    }
  }
  // Each hit cuts the text just after the extension, so "d:\l\a.dll,run" becomes "d:\l\a.dll";
  // later extensions search only what is left.
  for (const wchar_t* extension : {L".exe", L".dll", L".bat", L".cmd", L".apl", L".bpl", L".cpl", L".ocx"}) {
    if (auto pos = r.find(extension); pos != std::wstring::npos) {
      r.resize(pos + 4);
    }
  }
  if (r.rfind(L"start ", 0) == 0) {
    r.erase(0, 6);
  }
  if (auto pos = r.find(L"|,"); pos != std::wstring::npos) {
    r.resize(pos);
  }
  const auto comma = r.find(L',');
  if (comma == std::wstring::npos) {
    return r;
  }
  // A colon after the comma marks a path there: "x,c:\p.abc" gives "c:\p.abc".
  if (r.find(L':', comma + 1) != std::wstring::npos) {
    r = r.substr(comma + 1);
  }
  // Keeps a dot and three characters before the comma when more follows: "c:\a.xyz,entry" gives
  // "c:\a.xyz".
  if (auto dot = r.rfind(L'.'); dot != std::wstring::npos && dot < comma && r.size() > comma + 4) {
    r.resize(dot + 4);
  }
  return r;
}

std::wstring GetExecutablePathFromCommandLine(std::wstring commandLine) {
  // Impersonated expansion runs only when a '%' is present and may throw.
  if (commandLine.find(L'%') != std::wstring::npos) {
    commandLine = ImpersonationHelper::ExpandUserEnvironmentStrings(commandLine);
  }
  return ExtractExecutablePath(std::move(commandLine));
}

}  // namespace FilesystemHelper
