/*
 * Tests OSVersionInfo classification, GetName, OSTypeName and BuildOSDisplayName. FakeSystem
 * describes a system, and QueryOf turns it into a VersionQuery. Like the real call, it fills
 * product type and suite only for the extended record, so the two-pass classification is
 * exercised. RecordOf builds an extended record directly for BuildOSDisplayName. One test runs
 * against the real host and expects an NT system from Windows 2000 on.
 */
#include <gtest/gtest.h>

#include <cwchar>

#include "system_info/os_version_info.h"
#include "system_info/system_info.h"

using namespace SystemHelper;

namespace {

// Field order matters: the test tables fill it by position, and later fields keep these defaults.
struct FakeSystem {
  DWORD platform = VER_PLATFORM_WIN32_NT;
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  BYTE productType = VER_NT_WORKSTATION;
  WORD suite = 0;
  const wchar_t* servicePack = L"";
};

// Answers like RtlGetVersion: the extended fields only for the extended size.
VersionQuery QueryOf(const FakeSystem& s) {
  return [s](OSVERSIONINFOEXW& info) {
    info.dwMajorVersion = s.major;
    info.dwMinorVersion = s.minor;
    info.dwBuildNumber = s.build;
    info.dwPlatformId = s.platform;
    // Copies at most 127 characters; the record comes zeroed, so the 128-character field stays
    // terminated.
    wcsncpy(info.szCSDVersion, s.servicePack, 127);
    if (info.dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
      info.wProductType = s.productType;
      info.wSuiteMask = s.suite;
    }
    return true;
  };
}

OSVERSIONINFOEXW RecordOf(const FakeSystem& s) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // The size is set first, so the fake fills every field, product type and suite included.
  QueryOf(s)(info);
  return info;
}

}  // namespace

TEST(OSVersionInfoTest, ClassifiesByPlatformProductTypeAndVersion) {
  struct Case {
    FakeSystem system;
    OSType type;
    const wchar_t* name;
  };
  const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER, dc = VER_NT_DOMAIN_CONTROLLER;
  // Each case gives the type after both passes and GetName's text; empty text marks types GetName
  // does not name.
  const Case cases[] = {
      {{VER_PLATFORM_WIN32_NT, 10, 0, 19045, ws}, OSWin10, L"Windows 10"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 22000, ws}, OSWin10, L"Windows 11"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 14393, srv}, OSWin2016, L"Windows Server 2016"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 17763, dc}, OSWin2016, L"Windows Server 2019"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 20348, srv}, OSWin2016, L"Windows Server 2022"},
      {{VER_PLATFORM_WIN32_NT, 10, 1, 0, ws}, OSWinNext, L"OSWinNext"},
      {{VER_PLATFORM_WIN32_NT, 11, 0, 0, srv}, OSWinNext, L"OSWinNext"},
      {{VER_PLATFORM_WIN32_NT, 6, 3, 9600, ws}, OSWin8_1, L"Windows 8.1"},
      {{VER_PLATFORM_WIN32_NT, 6, 3, 9600, srv}, OSWin2k12R2, L"Windows Server 2012 R2"},
      {{VER_PLATFORM_WIN32_NT, 6, 2, 9200, srv}, OSWin2k12, L"Windows 2012"},
      {{VER_PLATFORM_WIN32_NT, 6, 2, 9200, ws}, OSWin8, L"Windows 8"},
      {{VER_PLATFORM_WIN32_NT, 6, 1, 7601, ws}, OSWin7, L"Windows 7"},
      {{VER_PLATFORM_WIN32_NT, 6, 1, 7601, srv}, OSWin2k8R2, L"Windows Server 2008 R2"},
      {{VER_PLATFORM_WIN32_NT, 6, 0, 6002, ws}, OSWinVista, L"Windows Vista"},
      {{VER_PLATFORM_WIN32_NT, 6, 0, 6002, srv}, OSWin2k8, L"Windows Server 2008"},
      {{VER_PLATFORM_WIN32_NT, 5, 1, 2600, ws, VER_SUITE_PERSONAL}, OSWinXP, L"Windows XP Home Edition"},
      {{VER_PLATFORM_WIN32_NT, 5, 1, 2600, ws}, OSWinXP, L"Windows XP Professional"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, ws}, OSWinXP64, L""},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv}, OSWin2k3, L""},
      {{VER_PLATFORM_WIN32_NT, 5, 0, 2195, srv}, OSWin2KServer, L""},
      {{VER_PLATFORM_WIN32_NT, 5, 3, 0, ws}, OSUnknown, L"Unknown OS"},
      {{VER_PLATFORM_WIN32_NT, 4, 0, 1381, ws}, OSWinNT4, L""},
      {{VER_PLATFORM_WIN32_NT, 3, 10, 0, ws}, OSUnknown, L"Unknown OS"},
      {{VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, ws}, OSWin98, L""},
      {{VER_PLATFORM_WIN32_WINDOWS, 4, 91, 0, ws}, OSWinNext, L"OSWinNext"},
      // The basic record reads as a workstation: an NT 4 server stays NT 4.
      {{VER_PLATFORM_WIN32_NT, 4, 0, 1381, srv}, OSWinNT4, L""},
      {{0, 10, 0, 0, ws}, OSUnknown, L"Unknown OS"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh instance from its fake query, with no shared state between cases.
    const OSVersionInfo info(QueryOf(c.system));
    SCOPED_TRACE(testing::Message() << c.system.major << "." << c.system.minor << " build " << c.system.build
                                    << " type " << int(c.system.productType));
    EXPECT_EQ(info.os_type, c.type);
    EXPECT_EQ(info.GetName(), c.name);
  }
}

TEST(OSVersionInfoTest, FailedQueryLeavesTheSystemUnknown) {
  const OSVersionInfo info(VersionQuery([](OSVERSIONINFOEXW&) { return false; }));
  EXPECT_EQ(info.os_type, OSUnknown);
  // Also shows that the reset record, with platform 0, yields the unsupported text.
  EXPECT_EQ(info.platform_family, 0u);
  EXPECT_EQ(SystemInfo::BuildOSDisplayName(info.version_info, PROCESSOR_ARCHITECTURE_AMD64, 0, false),
            L"Unsupported operation system");
}

TEST(OSVersionInfoTest, NamesEveryEnumerator) {
  // Indices follow the enumerator order: 0 is first, 21 last, 22 and -1 lie outside.
  EXPECT_EQ(OSTypeName(0), "OSUnknown");
  EXPECT_EQ(OSTypeName(8), "OSWinXP");
  EXPECT_EQ(OSTypeName(18), "OSWin8_1");
  EXPECT_EQ(OSTypeName(19), "OSWin10");
  EXPECT_EQ(OSTypeName(21), "OSWinNext");
  EXPECT_EQ(OSTypeName(22), "");
  EXPECT_EQ(OSTypeName(-1), "");
}

TEST(OSVersionInfoTest, RunningSystemIsClassified) {
  const OSVersionInfo info;
  EXPECT_EQ(info.platform_family, 1u);
  EXPECT_NE(info.os_type, OSUnknown);
  // The extended size shows that the second pass ran, meaning the host classified as Windows 2000
  // or later.
  EXPECT_EQ(info.version_info.dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
  EXPECT_EQ(SystemInfo::GetOSDisplayName().rfind(L"Microsoft ", 0), 0u);
}

TEST(OSDisplayNameTest, BuildsTheTextFromVersionArchitectureAndEdition) {
  const WORD x64 = PROCESSOR_ARCHITECTURE_AMD64, x86 = PROCESSOR_ARCHITECTURE_INTEL,
             ia64 = PROCESSOR_ARCHITECTURE_IA64, arm64 = 12;
  const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER;
  struct Case {
    FakeSystem system;
    WORD architecture;
    DWORD productInfo;
    bool serverR2;
    const wchar_t* text;
  };
  const Case cases[] = {
      {{VER_PLATFORM_WIN32_NT, 10, 0, 22631, ws}, x64, 0, false, L"Microsoft Windows 11  (build 22631), 64-bit"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 19045, ws}, x86, 48, false, L"Microsoft Windows 10  (build 19045), 32-bit"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 20348, srv}, x64, 0, false,
       L"Microsoft Windows Server 2022  (build 20348), 64-bit"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 17763, srv}, arm64, 0, false, L"Microsoft Windows Server 2019  (build 17763)"},
      {{VER_PLATFORM_WIN32_NT, 10, 0, 14393, srv}, x64, 0, false,
       L"Microsoft Windows Server 2016  (build 14393), 64-bit"},
      {{VER_PLATFORM_WIN32_NT, 6, 3, 9600, ws}, x64, 4, false,
       L"Microsoft Windows 8 Enterprise Edition (build 9600), 64-bit"},
      {{VER_PLATFORM_WIN32_NT, 6, 1, 7601, ws, 0, L"Service Pack 1"}, x86, 1, false,
       L"Microsoft Windows 7 Ultimate Edition Service Pack 1 (build 7601), 32-bit"},
      {{VER_PLATFORM_WIN32_NT, 6, 1, 7601, srv}, x64, 12, false,
       L"Microsoft Windows Server 2008 R2 Datacenter Edition (core installation) (build 7601), 64-bit"},
      {{VER_PLATFORM_WIN32_NT, 6, 0, 6002, ws}, x86, 99, false, L"Microsoft Windows Vista  (build 6002), 32-bit"},
      {{VER_PLATFORM_WIN32_NT, 6, 4, 1, ws}, x86, 0, false, L"Microsoft  (build 1), 32-bit"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv}, x86, 0, true,
       L"Microsoft Windows Server 2003 R2, Standard Edition (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv, VER_SUITE_DATACENTER}, x64, 0, false,
       L"Microsoft Windows Server 2003, Datacenter x64 Edition (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv, VER_SUITE_ENTERPRISE}, ia64, 0, false,
       L"Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv, VER_SUITE_BLADE}, x86, 0, false,
       L"Microsoft Windows Server 2003, Web Edition (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, srv, VER_SUITE_STORAGE_SERVER}, x86, 0, false,
       L"Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 2, 3790, ws}, x64, 0, false,
       L"Microsoft Windows XP Professional x64 Edition (build 3790)"},
      {{VER_PLATFORM_WIN32_NT, 5, 1, 2600, ws, VER_SUITE_PERSONAL, L"Service Pack 3"}, x86, 0, false,
       L"Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
      {{VER_PLATFORM_WIN32_NT, 5, 0, 2195, srv, VER_SUITE_ENTERPRISE}, x86, 0, false,
       L"Microsoft Windows 2000 Advanced Server (build 2195)"},
      {{VER_PLATFORM_WIN32_NT, 4, 0, 1381, ws}, x86, 0, false, L"Unsupported operation system"},
      {{VER_PLATFORM_WIN32_WINDOWS, 10, 0, 1, ws}, x86, 0, false, L"Unsupported operation system"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemInfo::BuildOSDisplayName(RecordOf(c.system), c.architecture, c.productInfo, c.serverR2),
              c.text);
  }
}
