#include <cstddef>
#include <string_view>

#include "filesystem_helper/filesystem_helper.h"

namespace FilesystemHelper {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\" or "X:/" at the start.
bool StartsWithDriveRoot(std::wstring_view path) {
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2]);
}

// "server\share" with both names present, after the leading separators.
bool IsServerAndShare(std::wstring_view rest) {
  std::size_t server_end = 0;
  while (server_end < rest.size() && !IsSeparator(rest[server_end])) {
    ++server_end;
  }
  if (server_end == 0 || server_end + 1 >= rest.size()) {
    return false;
  }
  const std::wstring_view server = rest.substr(0, server_end);
  // "\\.\" and "\\?\" are the device and the literal namespaces, not servers.
  if (server == L"." || server == L"?") {
    return false;
  }
  return !IsSeparator(rest[server_end + 1]);
}

}  // namespace

bool IsFullPath(std::wstring_view path) {
  if (StartsWithDriveRoot(path)) {
    return true;
  }
  constexpr std::wstring_view kLiteral = L"\\\\?\\";
  if (path.substr(0, kLiteral.size()) == kLiteral) {
    const std::wstring_view rest = path.substr(kLiteral.size());
    constexpr std::wstring_view kUnc = L"UNC\\";
    if (rest.size() > kUnc.size() && (rest[0] == L'U' || rest[0] == L'u') && (rest[1] == L'N' || rest[1] == L'n') &&
        (rest[2] == L'C' || rest[2] == L'c') && rest[3] == L'\\') {
      return IsServerAndShare(rest.substr(kUnc.size()));
    }
    // No separator is turned around after the literal prefix.
    return rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return IsServerAndShare(path.substr(2));
  }
  return false;
}

}  // namespace FilesystemHelper
