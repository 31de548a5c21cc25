/*
 * Fills a VersionInfo's company, description, product version, trademark and comment strings from
 * the version resource of a .exe or .dll. The whole resource is read into a buffer. The first
 * language/code-page pair of its translation table picks the string table, and each field is
 * looked up there. Fields that are not found are left untouched.
 */
#include "filesystem_helper/version_info.h"

#include <windows.h>

#include <cwchar>
#include <locale>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "logging/log.h"
#include "string_helper/string_helper.h"
#include "text.h"

namespace FilesystemHelper {
namespace {

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

VersionInfo::VersionInfo(const std::wstring& filePath) {
  // Lower-cased first, so FILE.EXE and file.exe both pass.
  const std::wstring lower = Text::ToLower(filePath);
  if (!EndsWith(lower, L".exe") && !EndsWith(lower, L".dll")) {
    LOG_WARN("file {} has unsupported extension", StringHelper::ToUtf8(filePath));
    return;
  }
  DWORD handle = 0;
  // `handle` is only an out-parameter the API requires. A size of zero also covers files that
  // carry no resource at all.
  const DWORD size = GetFileVersionInfoSizeW(filePath.c_str(), &handle);
  if (size == 0) {
    LOG_WARN("there is no file version info for {}", StringHelper::ToUtf8(filePath));
    return;
  }
  std::vector<unsigned char> data(size, 0);
  GetFileVersionInfoW(filePath.c_str(), 0, size, data.data());

  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // `length` is in bytes here. Fewer than four bytes means not even one language/code-page pair.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      translations == nullptr || length < sizeof(Translation)) {
    return;
  }
  // Each value becomes four hex digits, so language 0x1 with code page 0x4b0 gives
  // \StringFileInfo\000104b0\.
  const std::wstring prefix =
      fmt::format(L"\\StringFileInfo\\{:04x}{:04x}\\", translations[0].language, translations[0].codePage);

  const std::pair<const wchar_t*, std::wstring*> fields[] = {{L"CompanyName", &companyName},
                                                             {L"FileDescription", &fileDescription},
                                                             {L"ProductVersion", &productVersion},
                                                             {L"LegalTrademarks", &legalTrademarks},
                                                             {L"Comments", &comments}};
  for (const auto& [name, member] : fields) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    // `chars` may count the terminating null, and wcsnlen stops at the first null within that
    // count before trimming.
    if (VerQueryValueW(data.data(), (prefix + name).c_str(), reinterpret_cast<void**>(&value), &chars) &&
        value != nullptr) {
      *member = Text::Trim(std::wstring(value, wcsnlen(value, chars)));
    }
  }
}

}  // namespace FilesystemHelper
