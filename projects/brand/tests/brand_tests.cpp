#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "brand/app_data.h"
#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "logging/log_capture.h"
#include "test_support/run_process.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

// Gives the file or folder the owner, and, when given, the DACL (SDDL text).
void SetSecurity(const fs::path& path, WELL_KNOWN_SID_TYPE owner, const wchar_t* dacl = nullptr) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  ASSERT_TRUE(CreateWellKnownSid(owner, nullptr, sid, &size));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
  if (dacl != nullptr) {
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    what |= DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, what, sid, nullptr, acl,
                                  nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(descriptor);
}

struct Ace {
  WELL_KNOWN_SID_TYPE who;
  ACCESS_MASK mask;
  bool operator==(const Ace&) const = default;
};

struct Security {
  bool isProtected = false;
  bool ownerIsAdministrators = false;
  std::vector<Ace> aces;
};

// The DACL read back from the file system.
Security ReadSecurity(const fs::path& path) {
  Security result;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "unreadable security of " << path;
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.isProtected = (control & SE_DACL_PROTECTED) != 0;
  result.ownerIsAdministrators = IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ADD_FAILURE() << "not an allowing ACE: " << i;
      continue;
    }
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Header.AceFlags & INHERITED_ACE, 0);
    const PSID sid = &ace->SidStart;
    WELL_KNOWN_SID_TYPE who = WinNullSid;
    for (auto known : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinBuiltinUsersSid, WinWorldSid}) {
      if (IsWellKnownSid(sid, known)) {
        who = known;
      }
    }
    result.aces.push_back({who, ace->Mask});
  }
  LocalFree(descriptor);
  return result;
}

// Whether the file system keeps a DACL as it was set. Wine without stored
// security descriptors makes one up from the Unix mode bits at every read
// (SYSTEM, the owner, Everyone; never protected).
bool KeepsDacls(const fs::path& probe) {
  fs::create_directories(probe);
  SetSecurity(probe, WinBuiltinAdministratorsSid, L"D:P(A;OICI;FA;;;BA)");
  return ReadSecurity(probe).isProtected;
}

void ExpectDataFolderSecurity(const fs::path& folder, bool exact) {
  const Security security = ReadSecurity(folder);
  if (exact) {
    EXPECT_TRUE(security.isProtected);
    EXPECT_TRUE(security.ownerIsAdministrators);
    EXPECT_EQ(security.aces, (std::vector<Ace>{{WinLocalSystemSid, FILE_ALL_ACCESS},
                                               {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                                               {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}}));
    return;
  }
  // What the mode bits can show: nobody but SYSTEM and the owner may write.
  for (const Ace& ace : security.aces) {
    if (ace.who != WinLocalSystemSid && ace.who != WinNullSid /* the owner's account */) {
      EXPECT_EQ(ace.mask & ~static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), 0u) << ace.who;
    }
  }
}

}  // namespace

TEST(DataFolderTest, IsCreatedProtectedAndRepairedWhenLoose) {
  const Testing::TempDir temp(L"quorra-data-folder-");
  const bool exact = KeepsDacls(temp.path() / L"probe");
  if (!exact) {
    std::cout << "note: this file system makes DACLs up from mode bits; only their write rights are checked\n";
  }
  const fs::path fresh = temp.path() / L"Pellworth" / L"Quorra";
  ASSERT_TRUE(SecureDataFolder(fresh));
  ExpectDataFolderSecurity(fresh, exact);

  // Made by someone else first: open to everyone, inheriting, owned by Users.
  const fs::path loose = temp.path() / L"loose";
  fs::create_directories(loose);
  SetSecurity(loose, WinBuiltinUsersSid, L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)");
  const Security before = ReadSecurity(loose);
  ASSERT_FALSE(before.isProtected);
  ASSERT_TRUE(std::any_of(before.aces.begin(), before.aces.end(),
                          [](const Ace& ace) { return ace.who == WinWorldSid && (ace.mask & FILE_ADD_FILE) != 0; }));
  Logging::Testing::LogCapture log;
  EXPECT_TRUE(SecureDataFolder(loose));
  ExpectDataFolderSecurity(loose, exact);
  EXPECT_TRUE(log.Contains("repairing the permissions of")) << log.Text();
}

TEST(DataFolderTest, TheProductsFolderIsSecured) {
  const Testing::TempDir temp(L"quorra-data-folder-");
  const bool exact = KeepsDacls(temp.path() / L"probe");
  ASSERT_TRUE(SecureAppDataDir());
  ExpectDataFolderSecurity(GetAppDataDir(), exact);
}

TEST(BrandTest, VerifyPeerMarkerCountsOnlyForATrustedOwner) {
  struct Case {
    const char* name;
    std::vector<BYTE> sid;
    bool trusted;
  };
  const auto wellKnown = [](WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    CreateWellKnownSid(type, nullptr, sid.data(), &size);
    return sid;
  };
  const auto fromText = [](const wchar_t* text) {
    PSID sid = nullptr;
    ConvertStringSidToSidW(text, &sid);
    std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
  };
  // This (elevated) process's own account.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &size));
  CloseHandle(token);
  const PSID own = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  const Case cases[] = {
      {"SYSTEM", wellKnown(WinLocalSystemSid), true},
      {"Administrators", wellKnown(WinBuiltinAdministratorsSid), true},
      {"own account", std::vector<BYTE>(static_cast<BYTE*>(own), static_cast<BYTE*>(own) + GetLengthSid(own)), true},
      {"Users", wellKnown(WinBuiltinUsersSid), false},
      {"Everyone", wellKnown(WinWorldSid), false},
      {"another account", fromText(L"S-1-5-21-1111-2222-3333-1001"), false},
  };
  for (auto c : cases) {
    EXPECT_EQ(IsTrustedMarkerOwner(c.sid.data()), c.trusted) << c.name;
  }
}
TEST(BrandTest, ProductTexts) {
  EXPECT_EQ(ProductIdentity(), "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(InstallerProductName(), L"Quorra Installer");
  EXPECT_STREQ(BuiltInVersionText(), "9,1,57803,1174");
}

TEST(BrandTest, AppDataDirIsBelowTheCommonApplicationData) {
  EXPECT_EQ(GetAppDataDir(),
            FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Pellworth" / L"Quorra");
}

TEST(BrandTest, DevModeIsFixedAtFirstUseAndVerifyPeerIsLive) {
  const fs::path devMode = GetAppDataDir() / L"dev-mode";
  const fs::path verifyPeer = GetAppDataDir() / L"settings" / L"verify-peer";
  fs::create_directories(verifyPeer.parent_path());
  fs::remove(devMode);
  fs::remove(verifyPeer);

  EXPECT_FALSE(IsDevMode());
  EXPECT_TRUE(VerifyPeer());

  std::ofstream(devMode).put('x');
  fs::create_directory(verifyPeer);  // a directory of that name counts too (made by this elevated process)
  EXPECT_FALSE(IsDevMode());  // remembered for the life of the process
  EXPECT_FALSE(VerifyPeer());
  // A new process sees the marker.
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=1");

  fs::remove(devMode);
  fs::remove(verifyPeer);
  EXPECT_TRUE(VerifyPeer());
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=0");
}
