/*
 * Collects facts about the host: OS display name, WOW64 state, UI language, user and computer
 * names, environment variables, CPU brand text and physical memory. For the display name,
 * GetOSDisplayName gathers the version record from OSVersionInfo, the native processor
 * architecture, the product type (only for 6.x) and the R2 flag (only for 5.2). It then hands them
 * to BuildOSDisplayName, which makes no system calls, so tests can drive it with made-up records.
 * Optional kernel32 functions are looked up at run time, and each has a fallback when missing. A
 * process-wide override, set through Testing::OverrideIsWow64, can force the IsWow64 answer.
 */
#include "system_info/system_info.h"

#include <cpuid.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <vector>

#include "system_info/os_version_info.h"

namespace SystemHelper::SystemInfo {
namespace {

// -1: no override; 0/1: the forced answer.
std::atomic<int> g_wow64Override{-1};

// GetNativeSystemInfo reports the real architecture even to a 32-bit process on 64-bit Windows;
// GetSystemInfo is the fallback when it is missing.
WORD GetProcessorArchitecture() {
  SYSTEM_INFO info{};
  using GetNativeSystemInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto native = kernel == nullptr ? nullptr
                                  : reinterpret_cast<GetNativeSystemInfoFn>(
                                        reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")));
  if (native != nullptr) {
    native(&info);
  } else {
    GetSystemInfo(&info);
  }
  return info.wProcessorArchitecture;
}

// Returns 0 when GetProductInfo is missing, and EditionOfProductType maps 0 to an empty edition.
DWORD GetProductInfoType(DWORD major, DWORD minor) {
  using GetProductInfoFn = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, PDWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel == nullptr ? nullptr
                              : reinterpret_cast<GetProductInfoFn>(
                                    reinterpret_cast<void*>(GetProcAddress(kernel, "GetProductInfo")));
  DWORD type = 0;
  if (fn != nullptr) {
    fn(major, minor, 0, 0, &type);
  }
  return type;
}

// Types not listed here, e.g. 48, give an empty string, so the name has no edition text.
const wchar_t* EditionOfProductType(DWORD type) {
  switch (type) {
    case 1: return L"Ultimate Edition";
    case 2: return L"Home Basic Edition";
    case 3: return L"Home Premium Edition";
    case 4:
    case 10: return L"Enterprise Edition";
    case 6: return L"Business Edition";
    case 7: return L"Standard Edition";
    case 8: return L"Datacenter Edition";
    case 9: return L"Small Business Server";
    case 11: return L"Starter Edition";
    case 12: return L"Datacenter Edition (core installation)";
    case 13: return L"Standard Edition (core installation)";
    case 14: return L"Enterprise Edition (core installation)";
    case 15: return L"Enterprise Edition for Itanium-based Systems";
    case 17: return L"Web Server Edition";
    case 18: return L"Cluster Server Edition";
    case 25: return L"Small Business Server Premium Edition";
    default: return L"";
  }
}

}  // namespace

bool IsWow64() {
  // A stored 0 or 1 wins over the real check; -1 means no override.
  if (int forced = g_wow64Override.load(); forced >= 0) {
    return forced == 1;
  }
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  HMODULE kernel = GetModuleHandleW(L"kernel32");
  if (kernel == nullptr) {
    return false;
  }
  auto fn = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow64 = FALSE;
  // A missing IsWow64Process or a failing call both answer false.
  if (fn == nullptr || !fn(GetCurrentProcess(), &wow64)) {
    return false;
  }
  return wow64 != FALSE;
}

std::wstring BuildOSDisplayName(const OSVERSIONINFOEXW& info, WORD architecture, DWORD productInfoType,
                                bool serverR2) {
  // Records from failed queries (platform 0) and NT 4 or older all get this fixed text.
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT || info.dwMajorVersion <= 4) {
    return L"Unsupported operation system";
  }
  const bool workstation = info.wProductType == VER_NT_WORKSTATION;
  const DWORD major = info.dwMajorVersion;
  const DWORD minor = info.dwMinorVersion;
  const WORD suite = info.wSuiteMask;
  std::wstring text = L"Microsoft ";

  // Only major 10 chooses by build number, and it appends no edition text, so the trailing space
  // meets the one before "(build" as two spaces.
  if (major == 10) {
    if (workstation) {
      text += info.dwBuildNumber < 22000 ? L"Windows 10 " : L"Windows 11 ";
    } else if (info.dwBuildNumber < 17763) {
      text += L"Windows Server 2016 ";
    } else if (info.dwBuildNumber < 20348) {
      text += L"Windows Server 2019 ";
    } else {
      text += L"Windows Server 2022 ";
    }
  } else if (major == 6) {
    switch (minor) {
      case 0:
        text += workstation ? L"Windows Vista " : L"Windows Server 2008 ";
        break;
      case 1:
        text += workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ";
        break;
      // Both 6.2 and 6.3 produce the Windows 8 / Server 2012 text; 6.4 and up add nothing here.
      case 2:
      case 3:
        text += workstation ? L"Windows 8 " : L"Windows Server 2012 ";
        break;
      default:
        break;
    }
    text += EditionOfProductType(productInfoType);
  } else if (major == 5 && minor == 2) {
    // The first branch that matches sets the product text; storage and home server match only when
    // the suite mask equals that one bit exactly.
    if (serverR2) {
      text += L"Windows Server 2003 R2, ";
    } else if (suite == VER_SUITE_STORAGE_SERVER) {
      text += L"Windows Storage Server 2003";
    } else if (suite == 0x8000) {  // VER_SUITE_WH_SERVER
      text += L"Windows Home Server";
    } else if (workstation && architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      text += L"Windows XP Professional x64 Edition";
    } else {
      text += L"Windows Server 2003, ";
    }
    // Each server also gets an edition, appended straight after the product text; e.g. Storage
    // Server 2003 on x86 with no other bits gives "...2003Standard Edition".
    if (!workstation) {
      if (architecture == PROCESSOR_ARCHITECTURE_IA64) {
        if (suite & VER_SUITE_DATACENTER) {
          text += L"Datacenter Edition for Itanium-based Systems";
        } else if (suite & VER_SUITE_ENTERPRISE) {
          text += L"Enterprise Edition for Itanium-based Systems";
        }
      } else if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
        if (suite & VER_SUITE_DATACENTER) {
          text += L"Datacenter x64 Edition";
        } else if (suite & VER_SUITE_ENTERPRISE) {
          text += L"Enterprise x64 Edition";
        } else {
          text += L"Standard x64 Edition";
        }
      } else if (suite & VER_SUITE_COMPUTE_SERVER) {
        text += L"Compute Cluster Edition";
      } else if (suite & VER_SUITE_DATACENTER) {
        text += L"Datacenter Edition";
      } else if (suite & VER_SUITE_ENTERPRISE) {
        text += L"Enterprise Edition";
      } else if (suite & VER_SUITE_BLADE) {
        text += L"Web Edition";
      } else {
        text += L"Standard Edition";
      }
    }
  } else if (major == 5 && minor == 1) {
    text += L"Windows XP ";
    text += (suite & VER_SUITE_PERSONAL) ? L"Home Edition" : L"Professional";
  } else if (major == 5 && minor == 0) {
    text += L"Windows 2000 ";
    if (workstation) {
      text += L"Professional";
    } else if (suite & VER_SUITE_DATACENTER) {
      text += L"Datacenter Server";
    } else if (suite & VER_SUITE_ENTERPRISE) {
      text += L"Advanced Server";
    } else {
      text += L"Server";
    }
  }

  // A service pack string, if any, goes after the edition, separated by one space.
  if (info.szCSDVersion[0] != L'\0') {
    text += L" ";
    text += info.szCSDVersion;
  }
  text += L" (build " + std::to_wstring(info.dwBuildNumber) + L")";
  // Bitness is added only after major 5 and only for x64 or x86; other architectures such as ARM64
  // get no suffix.
  if (major > 5) {
    if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      text += L", 64-bit";
    } else if (architecture == PROCESSOR_ARCHITECTURE_INTEL) {
      text += L", 32-bit";
    }
  }
  return text;
}

std::wstring GetOSDisplayName() {
  const OSVersionInfo os;
  const OSVERSIONINFOEXW& info = os.version_info;
  const WORD architecture = GetProcessorArchitecture();
  DWORD productInfoType = 0;
  bool serverR2 = false;
  // Product type and the R2 metric are read only for the versions whose branches use them;
  // otherwise they stay 0 and false.
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion == 6) {
    productInfoType = GetProductInfoType(info.dwMajorVersion, info.dwMinorVersion);
  }
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion == 5 && info.dwMinorVersion == 2) {
    serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
  }
  return BuildOSDisplayName(info, architecture, productInfoType, serverR2);
}

// Maps an LCID to a short language code, with "en" for anything not matched.
std::wstring LanguageCodeFromLcid(LCID lcid) {
  switch (lcid) {
    case 1030: return L"da";
    case 1035: return L"fi";
    case 1041: return L"ja";
    case 1042: return L"ko";
    case 1045: return L"pl";
    case 1053: return L"sv";
    case 1046: return L"pt-br";
    case 2070: return L"pt";
    case 1031: case 2055: case 3079: case 4103: case 5127: return L"de";
    case 1040: case 2064: return L"it";
    case 1043: case 2067: return L"nl";
    case 1044: case 2068: return L"no";
    case 1036: case 1122: case 2060: case 3084: case 4108: case 5132: case 6156: case 7180:
    case 9228: case 10252: case 11276: case 12300: case 13324: case 14348:
      return L"fr";
    default:
      break;
  }
  // Spanish: every sublanguage from 1 to 20 of the primary language 10.
  if (lcid % 1024 == 10 && lcid / 1024 >= 1 && lcid / 1024 <= 20) {
    return L"es";
  }
  return L"en";
}

std::wstring LanguageNameFromCode(std::wstring_view code) {
  // std::less<> lets find take the wstring_view without building a wstring; unknown codes return
  // an empty string.
  static const std::map<std::wstring, std::wstring, std::less<>> kNames = {
      {L"en", L"English"},  {L"fr", L"French"},   {L"de", L"German"},     {L"it", L"Italian"},
      {L"es", L"Spanish"},  {L"pt", L"Portuguese"}, {L"pt-br", L"Brazilian"}, {L"ja", L"Japanese"},
      {L"da", L"Danish"},   {L"nl", L"Dutch"},    {L"sv", L"Swedish"},    {L"pl", L"Polish"},
      {L"fi", L"Finnish"},  {L"no", L"Norwegian"}, {L"ko", L"Korean"}};
  auto it = kNames.find(code);
  return it == kNames.end() ? std::wstring() : it->second;
}

std::wstring GetUILanguageCode() { return LanguageCodeFromLcid(GetUserDefaultLCID()); }

std::wstring GetUILanguageName() { return LanguageNameFromCode(GetUILanguageCode()); }

// getter(nullptr, 0) must return the needed size, or 0 or less on failure; the second call gets
// that size and its return value is ignored.
std::wstring GetWinApiString(const std::function<int(wchar_t*, int)>& getter) {
  const int size = getter(nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring text(static_cast<size_t>(size) + 1, L'\0');
  getter(text.data(), size);
  return text;
}

std::wstring GetPcUserName() {
  return GetWinApiString([](wchar_t* buffer, int size) -> int {
    DWORD length = static_cast<DWORD>(size);
    // A zero-size buffer makes the call fail with ERROR_INSUFFICIENT_BUFFER and sets length to the
    // size needed, which becomes the sizing answer.
    if (!GetUserNameW(buffer, &length) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      return static_cast<int>(length);
    }
    return 0;
  });
}

std::wstring GetPcName() {
  return GetWinApiString([](wchar_t* buffer, int size) -> int {
    DWORD length = static_cast<DWORD>(size);
    // Same sizing pattern, except that GetComputerNameW reports a small buffer as
    // ERROR_BUFFER_OVERFLOW.
    if (!GetComputerNameW(buffer, &length) && GetLastError() == ERROR_BUFFER_OVERFLOW) {
      return static_cast<int>(length);
    }
    return 0;
  });
}

std::wstring GetEnvironmentVariable(const std::wstring& name) {
  // The first call returns the size including the terminator; 0 covers both a missing and an empty
  // variable.
  const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
  // The variable may have changed in between; never read past what was written.
  value.resize(written < size ? written : size - 1);
  return value;
}

std::wstring GetCpuName() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0x80000000 reports the highest extended leaf; brand leaves above it are skipped and stay
  // zero.
  __cpuid(0x80000000u, eax, ebx, ecx, edx);
  const unsigned int highest = eax;
  unsigned int regs[16] = {};
  for (unsigned int i = 0; i < 3; ++i) {
    const unsigned int leaf = 0x80000002u + i;
    if (leaf > highest) {
      break;
    }
    __cpuid(leaf, regs[i * 4], regs[i * 4 + 1], regs[i * 4 + 2], regs[i * 4 + 3]);
  }
  // Three leaves fill at most 48 bytes, so the zeroed tail of regs always ends the text.
  char bytes[65] = {};
  std::memcpy(bytes, regs, 64);
  wchar_t wide[65] = {};
  // Converts with the current C locale; a conversion error gives an empty name.
  size_t count = std::mbstowcs(wide, bytes, 64);
  if (count == static_cast<size_t>(-1)) {
    count = 0;
  }
  std::wstring name(wide, count);
  // Trailing white space in the brand text is removed.
  while (!name.empty() && std::iswspace(static_cast<wint_t>(name.back()))) {
    name.pop_back();
  }
  return name;
}

MemoryStatus GetMemoryStatus() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  // If the call fails, status stays zeroed and all three results are 0.
  GlobalMemoryStatusEx(&status);
  MemoryStatus result;
  result.total = status.ullTotalPhys;
  result.available = status.ullAvailPhys;
  result.used = status.ullTotalPhys - status.ullAvailPhys;
  return result;
}

namespace Testing {
// nullopt restores the real check; true or false forces the answer for every later IsWow64 call.
void OverrideIsWow64(std::optional<bool> answer) { g_wow64Override = answer ? (*answer ? 1 : 0) : -1; }
}  // namespace Testing

}  // namespace SystemHelper::SystemInfo
