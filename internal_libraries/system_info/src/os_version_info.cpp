/*
 * Finds out which Windows version is running and names it. Version data comes from a VersionQuery;
 * the default one calls RtlGetVersion, looked up in ntdll at run time. Classify runs the query
 * with the basic record and, if the result is Windows 2000 or later, again with the extended
 * record. QueryAndLookUp picks one of three tables by platform id and product type, then maps
 * major/minor to an OSType. GetName turns that type plus the build number into display text, and
 * OSTypeName names an enumerator by its index.
 */
#include "system_info/os_version_info.h"

#include <array>

namespace SystemHelper {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// Returns null when ntdll is not loaded or lacks the export; callers treat null as a failed query.
RtlGetVersionFn LookUpRtlGetVersion() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
}

}  // namespace

std::string OSTypeName(int32_t type) {
  static const std::array<const char*, 22> kNames = {
      "OSUnknown", "OSWin95",    "OSWin98",   "OSWinME",     "OSWinNT35",  "OSWinNT4",
      "OSWin2K",   "OSWin2KServer", "OSWinXP", "OSWinXP64",  "OSWin2k3",   "OSWinVista",
      "OSWin2k8",  "OSWin2k8R2", "OSWin7",    "OSWin8",      "OSWin2k12",  "OSWin2k12R2",
      "OSWin8_1",  "OSWin10",    "OSWin2016", "OSWinNext"};
  // Indices outside the 22 names, such as -1 or 22, give an empty string.
  if (type < 0 || type >= static_cast<int32_t>(kNames.size())) {
    return {};
  }
  return kNames[static_cast<size_t>(type)];
}

bool QuerySystemVersion(OSVERSIONINFOEXW& info) {
  // The basic and the extended query each keep their own looked-up address.
  static const RtlGetVersionFn basic = LookUpRtlGetVersion();
  static const RtlGetVersionFn extended = LookUpRtlGetVersion();
  // The record's size field, set by Classify, chooses which pointer is used.
  RtlGetVersionFn fn = info.dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW) ? extended : basic;
  // Succeeds only if the function exists and returns 0, the NT success status.
  return fn != nullptr && fn(&info) == 0;
}

OSVersionInfo::OSVersionInfo() : OSVersionInfo(VersionQuery(QuerySystemVersion)) {}

// The tables map {major, minor} to a type; a type can sit in more than one table, so the platform
// and product type decide which entry applies.
OSVersionInfo::OSVersionInfo(const VersionQuery& query)
    : workstation_{{{3, 51}, OSWinNT35}, {{4, 0}, OSWinNT4},   {{5, 0}, OSWin2K},   {{5, 1}, OSWinXP},
                   {{5, 2}, OSWinXP64},  {{6, 0}, OSWinVista}, {{6, 1}, OSWin7},    {{6, 2}, OSWin8},
                   {{6, 3}, OSWin8_1},   {{10, 0}, OSWin10}},
      server_{{{5, 0}, OSWin2KServer}, {{5, 2}, OSWin2k3},    {{6, 0}, OSWin2k8},  {{6, 1}, OSWin2k8R2},
              {{6, 2}, OSWin2k12},     {{6, 3}, OSWin2k12R2}, {{10, 0}, OSWin2016}},
      win9x_{{{4, 0}, OSWin95}, {{4, 10}, OSWin98}, {{4, 90}, OSWinME}} {
  Classify(query);
}

void OSVersionInfo::Classify(const VersionQuery& query) {
  // Resetting first means a failed query leaves OSUnknown, family 0 and the basic size, which the
  // failure test checks.
  version_info = {};
  version_info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  os_type = OSUnknown;
  platform_family = 0;
  if (!QueryAndLookUp(query)) {
    return;
  }
  // From Windows 2000 on the extended record is available; it is what moves
  // servers to the server table (the basic record reads as a workstation).
  if (os_type >= OSWin2K) {
    version_info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    QueryAndLookUp(query);
  }
}

bool OSVersionInfo::QueryAndLookUp(const VersionQuery& query) {
  // An empty std::function or a false result both count as failure and leave the earlier fields as
  // they were.
  if (!query || !query(version_info)) {
    return false;
  }
  const Table* table = nullptr;
  switch (version_info.dwPlatformId) {
    case VER_PLATFORM_WIN32_WINDOWS:
      platform_family = 2;
      table = &win9x_;
      break;
    case VER_PLATFORM_WIN32_NT:
      platform_family = 1;
      // After a basic query wProductType is still 0 from the reset, so this picks the workstation
      // table.
      table = (version_info.wProductType == VER_NT_DOMAIN_CONTROLLER || version_info.wProductType == VER_NT_SERVER)
                  ? &server_
                  : &workstation_;
      break;
    default:
      // An unknown platform counts as success but keeps os_type as set before this call.
      platform_family = 0;
      return true;
  }
  const Key key{version_info.dwMajorVersion, version_info.dwMinorVersion};
  if (auto it = table->find(key); it != table->end()) {
    os_type = it->second;
  } else if (!table->empty() && key > table->rbegin()->first) {
    os_type = OSWinNext;
  } else {
    os_type = OSUnknown;
  }
  return true;
}

std::wstring OSVersionInfo::GetName() const {
  // Major 10 covers several products, so the build number splits them: 22000 starts Windows 11,
  // 17763 and 20348 start Server 2019 and 2022.
  const DWORD build = version_info.dwBuildNumber;
  switch (os_type) {
    case OSUnknown:
      return L"Unknown OS";
    case OSWinXP:
      return (version_info.wSuiteMask & VER_SUITE_PERSONAL) != 0 ? L"Windows XP Home Edition"
                                                                : L"Windows XP Professional";
    case OSWinVista:
      return L"Windows Vista";
    case OSWin2k8:
      return L"Windows Server 2008";
    case OSWin2k8R2:
      return L"Windows Server 2008 R2";
    case OSWin7:
      return L"Windows 7";
    case OSWin8:
      return L"Windows 8";
    case OSWin2k12:
      return L"Windows 2012";
    case OSWin2k12R2:
      return L"Windows Server 2012 R2";
    case OSWin8_1:
      return L"Windows 8.1";
    case OSWin10:
      return build < 22000 ? L"Windows 10" : L"Windows 11";
    case OSWin2016:
      if (build < 17763) {
        return L"Windows Server 2016";
      }
      return build < 20348 ? L"Windows Server 2019" : L"Windows Server 2022";
    case OSWinNext:
      return L"OSWinNext";
    // Types without a listed name, such as OSWin98 or OSWin2k3, give an empty string.
    default:
      return {};
  }
}

}  // namespace SystemHelper
