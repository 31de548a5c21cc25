#pragma once
// Facts about the machine and the running process.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace SystemHelper::SystemInfo {

// True when this 32-bit program runs on 64-bit Windows; false when the query
// is unavailable or fails.
bool IsWow64();

// "Microsoft Windows 11  (build 22631), 64-bit" and the like.
std::wstring GetOSDisplayName();

// Two-letter code of the user default locale ("de", "pt-br", ...; "en" for
// any locale that has no catalogue) and its language name ("German").
std::wstring GetUILanguageCode();
std::wstring GetUILanguageName();

// Calls getter(nullptr, 0) for the needed size n, then getter(buffer, n) on a
// zero-filled buffer of n + 1 characters and answers all of them as they are:
// when n already counts the terminating null, the text ends in two nulls (the
// machine id hashes these characters, so they stay). Empty when n is 0.
std::wstring GetWinApiString(const std::function<int(wchar_t*, int)>& getter);

// GetUserNameW and GetComputerNameW through GetWinApiString, so both texts end
// in two null characters.
std::wstring GetPcUserName();
std::wstring GetPcName();

// The variable's value; empty when it is not set or empty.
std::wstring GetEnvironmentVariable(const std::wstring& name);

// The processor's brand text (CPUID), trailing blanks removed.
std::wstring GetCpuName();

struct MemoryStatus {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
};
MemoryStatus GetMemoryStatus();

// The pure parts of the answers above.
std::wstring BuildOSDisplayName(const OSVERSIONINFOEXW& info, WORD architecture, DWORD productInfoType,
                                bool serverR2);
std::wstring LanguageCodeFromLcid(LCID lcid);
std::wstring LanguageNameFromCode(std::wstring_view code);

namespace Testing {
// Replaces the answer of IsWow64 (which a 64-bit build can never give as
// true); std::nullopt restores the real query.
void OverrideIsWow64(std::optional<bool> answer);
}  // namespace Testing

}  // namespace SystemHelper::SystemInfo
