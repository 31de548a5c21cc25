/*
 * Checks that the application data folder is made, or repaired with everything in it, under a
 * protected DACL owned by Administrators. It also checks that links in the folder's place or
 * inside it are removed without touching what they point to, and that a folder under a link is
 * refused. It covers the marker-owner rule, the product texts and when the markers are read.
 * SetSecurity writes security and ReadSecurity reads it back as a Security summary. KeepsDacls
 * decides per file system whether exact entries or only write rights can be compared, and
 * DataFolderLinkTest plants host links to a folder holding a canary file.
 */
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
#include "brand/app_data_testing.h"
#include "brand/product.h"
#include "filesystem_helper/filesystem_helper.h"
#include "logging/log_capture.h"
#include "test_support/run_process.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

// Gives the file or folder the owner, and, when given, the DACL (SDDL text).
void SetSecurity(const fs::path& path, WELL_KNOWN_SID_TYPE owner, const wchar_t* dacl = nullptr) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  // ASSERT_TRUE in a void helper returns only from this helper on failure; the calling test goes
  // on.
  ASSERT_TRUE(CreateWellKnownSid(owner, nullptr, sid, &size));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
  if (dacl != nullptr) {
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    // Only the ACL taken from the parsed descriptor is handed on below; without a dacl the DACL is
    // not part of what is set and stays as it is.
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

// aces and flags are parallel, one entry each per allowing ACE, in DACL order;
// ExpectDataFolderSecurity compares aces in that order.
struct Security {
  bool isProtected = false;
  bool ownerIsAdministrators = false;
  std::vector<Ace> aces;
  std::vector<BYTE> flags;  // of each ACE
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
    // On a read failure the default summary comes back: not protected, owner not Administrators,
    // no entries.
    return result;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  result.isProtected = (control & SE_DACL_PROTECTED) != 0;
  result.ownerIsAdministrators = IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    // Any entry that is not an allowing ACE fails the test and is left out of both vectors, so
    // they stay the same length.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ADD_FAILURE() << "not an allowing ACE: " << i;
      continue;
    }
    const PSID sid = &ace->SidStart;
    // WinNullSid stands for any SID not among the four listed, such as an owner's own account;
    // ExpectOnlyOwnersWrite lets that one write.
    WELL_KNOWN_SID_TYPE who = WinNullSid;
    for (auto known : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinBuiltinUsersSid, WinWorldSid}) {
      if (IsWellKnownSid(sid, known)) {
        who = known;
      }
    }
    result.aces.push_back({who, ace->Mask});
    result.flags.push_back(ace->Header.AceFlags);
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
  // Protection is what is checked: per the comment above, a made-up DACL is never protected, so a
  // protected reading means the set DACL was kept.
  return ReadSecurity(probe).isProtected;
}

// The entries of kDataFolderSecurity in the same order, since the comparison is order-sensitive.
const std::vector<Ace> kDataFolderAces{{WinLocalSystemSid, FILE_ALL_ACCESS},
                                       {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
                                       {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};

// What the mode bits can show: nobody but SYSTEM and the owner may write.
void ExpectOnlyOwnersWrite(const Security& security, const fs::path& path) {
  for (const Ace& ace : security.aces) {
    if (ace.who != WinLocalSystemSid && ace.who != WinNullSid /* the owner's account */) {
      // Every other trustee may hold read and execute at most; for example Everyone with
      // FILE_WRITE_DATA fails here.
      EXPECT_EQ(ace.mask & ~static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), 0u)
          << path << " " << ace.who;
    }
  }
}

void ExpectDataFolderSecurity(const fs::path& folder, bool exact) {
  const Security security = ReadSecurity(folder);
  // On a file system that makes DACLs up, only write rights can be judged.
  if (!exact) {
    ExpectOnlyOwnersWrite(security, folder);
    return;
  }
  EXPECT_TRUE(security.isProtected) << folder;
  EXPECT_TRUE(security.ownerIsAdministrators) << folder;
  EXPECT_EQ(security.aces, kDataFolderAces) << folder;
  // Each entry must carry exactly object- and container-inherit and no INHERITED_ACE bit: the
  // folder's own entries are explicit.
  for (BYTE flags : security.flags) {
    EXPECT_EQ(flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << folder;
  }
}

// Something inside the data folder: what it inherits and nothing of its own.
void ExpectInheritedOnly(const fs::path& path, bool exact) {
  const Security security = ReadSecurity(path);
  if (!exact) {
    ExpectOnlyOwnersWrite(security, path);
    return;
  }
  EXPECT_FALSE(security.isProtected) << path;
  EXPECT_TRUE(security.ownerIsAdministrators) << path;
  EXPECT_EQ(security.aces, kDataFolderAces) << path;
  // Every entry must be inherited; an explicit one left behind by the old owner would fail here.
  for (BYTE flags : security.flags) {
    EXPECT_NE(flags & INHERITED_ACE, 0) << path;
  }
}

// Used only to prove that the setup really opened an entry to Everyone before it is repaired.
bool AnyoneMayWrite(const fs::path& path) {
  const Security security = ReadSecurity(path);
  return std::any_of(security.aces.begin(), security.aces.end(),
                     [](const Ace& ace) { return ace.who == WinWorldSid && (ace.mask & FILE_WRITE_DATA) != 0; });
}

bool IsLinkAt(const fs::path& path) {
  // GetFileAttributesW reports the link's own attributes, so a link to a folder shows the
  // reparse-point bit.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsRealFolder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  // Throws when the folder is missing; the sort makes the comparison independent of listing order.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Links made in advance, in the data folder's place or inside it, each to a
// folder of someone else's with a canary file. Wine cannot remove a link
// itself (it opens the target for every delete or rename): links are removed
// from the host here, as Windows removes them.
class DataFolderLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(target_);
    Testing::WriteFile(target_ / L"canary.txt", "canary");
    // Each test in this fixture removes links from the host; TearDown puts the system's own
    // removal back for the tests that follow.
    SetLinkRemoverForTesting([](const fs::path& link) { return Testing::RemoveHostLink(link); });
  }
  void TearDown() override { SetLinkRemoverForTesting({}); }

  void ExpectTargetUntouched() {
    EXPECT_EQ(Names(target_), std::vector<std::string>{"canary.txt"});
    EXPECT_EQ(Testing::ReadFile(target_ / L"canary.txt"), "canary");
  }

  Testing::TempDir temp_{L"quorra-data-link-"};
  // Declared after temp_, so temp_ is built first and its path is ready here.
  fs::path target_ = temp_.path() / L"planted";
};

}  // namespace

TEST(DataFolderTest, IsCreatedProtectedAndRepairedWithEverythingInIt) {
  const Testing::TempDir temp(L"quorra-data-folder-");
  const bool exact = KeepsDacls(temp.path() / L"probe");
  if (!exact) {
    std::cout << "note: this file system makes DACLs up from mode bits; only their write rights are checked\n";
  }
  // Two missing levels: SecureDataFolder creates the parent, and the product folder is created
  // with its protected descriptor, so it counts as new.
  const fs::path fresh = temp.path() / L"Pellworth" / L"Quorra";
  ASSERT_TRUE(SecureDataFolder(fresh));
  ExpectDataFolderSecurity(fresh, exact);

  // Made by someone else first: open to everyone, owned by Users, and so is
  // what they put inside (explicit entries, one protected).
  const fs::path loose = temp.path() / L"loose";
  // Index 0 and 2 are folders, 1 and 3 files in them; the test reads 1 and 3 by index.
  const fs::path inside[] = {loose / L"msi-cache", loose / L"msi-cache" / L"old.msi", loose / L"settings",
                             loose / L"settings" / L"installer-config"};
  fs::create_directories(loose / L"msi-cache");
  fs::create_directories(loose / L"settings");
  Testing::WriteFile(inside[1], "package");
  Testing::WriteFile(inside[3], "{}");
  SetSecurity(loose, WinBuiltinUsersSid, L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)");
  SetSecurity(inside[0], WinBuiltinUsersSid, L"D:P(A;OICI;FA;;;WD)");
  SetSecurity(inside[1], WinBuiltinUsersSid, L"D:P(A;;FA;;;WD)");
  SetSecurity(inside[2], WinBuiltinUsersSid, L"D:(A;OICI;FA;;;WD)");
  SetSecurity(inside[3], WinBuiltinUsersSid, L"D:(A;;FA;;;WD)");
  ASSERT_TRUE(AnyoneMayWrite(loose));
  for (const fs::path& path : inside) {
    ASSERT_TRUE(AnyoneMayWrite(path)) << path;
  }

  Logging::Testing::LogCapture log;
  // The folder exists, so its security is reset and everything inside is given inherited entries
  // only; the success log line comes only from that path.
  EXPECT_TRUE(SecureDataFolder(loose));
  ExpectDataFolderSecurity(loose, exact);
  for (const fs::path& path : inside) {
    ExpectInheritedOnly(path, exact);
  }
  // Repair changes permissions, never contents.
  EXPECT_EQ(Testing::ReadFile(inside[1]), "package");
  EXPECT_TRUE(log.Contains("secured '" + loose.string() + "' and everything in it")) << log.Text();
}

TEST(DataFolderTest, TheProductsFolderAndTheMakersAreSecured) {
  const Testing::TempDir temp(L"quorra-data-folder-");
  const bool exact = KeepsDacls(temp.path() / L"probe");
  // Uses the real data folder and needs an elevated process; otherwise NotElevated comes back and
  // the test fails.
  ASSERT_EQ(SecureAppDataDir(), DataFolderState::Secured);
  ExpectDataFolderSecurity(GetAppDataDir(), exact);
  // The maker's folder is secured because the data folder's parent is exactly that folder.
  ExpectDataFolderSecurity(GetAppDataDir().parent_path(), exact);
}

TEST_F(DataFolderLinkTest, ALinkInPlaceOfTheFolderOrInsideIsRemovedNeverFollowed) {
  const bool exact = KeepsDacls(temp_.path() / L"probe");
  struct Case {
    const char* name;
    const wchar_t* link;  // below the data folder; empty: the data folder itself
  };
  const Case cases[] = {
      {"the data folder", L""},
      {"the package cache", L"msi-cache"},
      {"above the unsent events", L"statistics"},
      {"deep inside", L"logs\\old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array (0 to 3) gives each case its own folder, such as data-2 for
    // the statistics link.
    const fs::path data = temp_.path() / (std::string("data-") + std::to_string(&c - cases));
    const fs::path link = *c.link != L'\0' ? data / c.link : data;
    // For the deep case this makes data\logs; for the data folder itself only the temporary
    // folder.
    fs::create_directories(link.parent_path());
    ASSERT_TRUE(Testing::MakeHostLink(link, target_));
    ASSERT_TRUE(IsLinkAt(link));

    Logging::Testing::LogCapture log;
    // With the data folder as the link, it is removed and created anew; otherwise the existing
    // folder is repaired and the link inside is removed during the walk.
    EXPECT_TRUE(SecureDataFolder(data)) << log.Text();
    EXPECT_FALSE(IsLinkAt(link)) << log.Text();
    EXPECT_TRUE(IsRealFolder(data));
    ExpectDataFolderSecurity(data, exact);
    // All cases share one target, so it is checked after every case.
    ExpectTargetUntouched();
    // The folder the link stood for is made anew where it is used.
    if (*c.link != L'\0') {
      // The subfolder is missing after the link went; it is created with what it inherits.
      EXPECT_TRUE(EnsureDataSubfolder(link));
      EXPECT_TRUE(IsRealFolder(link));
    }
  }
}

TEST_F(DataFolderLinkTest, AFolderUnderALinkIsNeverUsed) {
  const fs::path link = temp_.path() / L"Pellworth";
  ASSERT_TRUE(Testing::MakeHostLink(link, target_));
  ASSERT_TRUE(IsLinkAt(link));
  Logging::Testing::LogCapture log;
  // Both calls refuse, each with its own 'lies under a link' line, so exactly two are counted.
  EXPECT_FALSE(SecureDataFolder(link / L"Quorra"));
  EXPECT_FALSE(EnsureDataSubfolder(link / L"msi-cache"));
  ExpectTargetUntouched();
  EXPECT_EQ(log.Count("lies under a link"), 2) << log.Text();
  // TearDown does not remove this link, so the test does.
  EXPECT_TRUE(Testing::RemoveHostLink(link));
}

TEST_F(DataFolderLinkTest, TheSystemsOwnRemovalNeverReachesTheTarget) {
  // Without the host's help: Windows removes the link itself; Wine, which
  // opens the target, must get a refusal and never remove the (empty)
  // target or anything in it.
  SetLinkRemoverForTesting({});
  const fs::path empty = temp_.path() / L"empty";
  fs::create_directories(empty);
  const fs::path data = temp_.path() / L"data";
  ASSERT_TRUE(Testing::MakeHostLink(data, empty));
  const fs::path cache = temp_.path() / L"real" / L"msi-cache";
  fs::create_directories(cache.parent_path());
  ASSERT_TRUE(Testing::MakeHostLink(cache, target_));
  // Two paths are covered: the link as the data folder, and a link as a subfolder under a real
  // parent.
  ASSERT_TRUE(IsLinkAt(data) && IsLinkAt(cache));

  const bool secured = SecureDataFolder(data);
  const bool ensured = EnsureDataSubfolder(cache);
  EXPECT_TRUE(IsRealFolder(empty));
  ExpectTargetUntouched();
  // Success goes together with the link being gone: on Windows both hold, while a refused removal
  // gives false and leaves the link.
  EXPECT_EQ(secured, !IsLinkAt(data));
  EXPECT_EQ(ensured, !IsLinkAt(cache));
  // A link left by a refusal is removed from the host so the temporary folder can go.
  if (IsLinkAt(data)) {
    Testing::RemoveHostLink(data);
  }
  if (IsLinkAt(cache)) {
    Testing::RemoveHostLink(cache);
  }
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
    // The buffer stays at full size; the bytes after the SID are not read.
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
  // TokenUser of an ordinary account fits 256 bytes here; the assertion stops the test otherwise.
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &size));
  CloseHandle(token);
  // Points into user, which lives until the end of the test.
  const PSID own = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  const Case cases[] = {
      {"SYSTEM", wellKnown(WinLocalSystemSid), true},
      {"Administrators", wellKnown(WinBuiltinAdministratorsSid), true},
      {"own account", std::vector<BYTE>(static_cast<BYTE*>(own), static_cast<BYTE*>(own) + GetLengthSid(own)), true},
      {"Users", wellKnown(WinBuiltinUsersSid), false},
      {"Everyone", wellKnown(WinWorldSid), false},
      {"another account", fromText(L"S-1-5-21-1111-2222-3333-1001"), false},
  };
  // Each case is copied, so data() points at the copy's bytes for the call.
  for (auto c : cases) {
    // The own-account case passes only because this process runs elevated; IsTrustedMarkerOwner
    // also requires Administrators membership for it.
    EXPECT_EQ(IsTrustedMarkerOwner(c.sid.data()), c.trusted) << c.name;
  }
}
TEST(BrandTest, ProductTexts) {
  EXPECT_EQ(ProductIdentity(), "Pellworth-Quorra-9.1.57803.1174");
  EXPECT_EQ(InstallerProductName(), L"Quorra Installer");
  // The built-in text keeps commas; ProductIdentity shows the same numbers with dots.
  EXPECT_STREQ(BuiltInVersionText(), "9,1,57803,1174");
}

TEST(BrandTest, AppDataDirIsBelowTheCommonApplicationData) {
  // Holds only while no private data folder is set in this process.
  EXPECT_EQ(GetAppDataDir(),
            FilesystemHelper::GetSpecialFolderPath(CSIDL_COMMON_APPDATA) / L"Pellworth" / L"Quorra");
}

TEST(BrandTest, DevModeIsFixedAtFirstUseAndVerifyPeerIsLive) {
  // The real data folder: the test must be able to write there.
  const fs::path devMode = GetAppDataDir() / L"dev-mode";
  const fs::path verifyPeer = GetAppDataDir() / L"settings" / L"verify-peer";
  fs::create_directories(verifyPeer.parent_path());
  fs::remove(devMode);
  fs::remove(verifyPeer);

  // This must be the process's first IsDevMode call, so that the cached answer is the false set up
  // above.
  EXPECT_FALSE(IsDevMode());
  EXPECT_TRUE(VerifyPeer());

  std::ofstream(devMode).put('x');
  // Created by this elevated process, so its owner passes the trust check.
  fs::create_directory(verifyPeer);  // a directory of that name counts too (made by this elevated process)
  EXPECT_FALSE(IsDevMode());  // remembered for the life of the process
  EXPECT_FALSE(VerifyPeer());
  // A new process sees the marker.
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=1");

  fs::remove(devMode);
  fs::remove(verifyPeer);
  EXPECT_TRUE(VerifyPeer());
  // A fresh process reads the marker's absence anew.
  EXPECT_EQ(TestSupport::RunProgram(fs::path(BRAND_PROBE_PATH).make_preferred(), L"").output, "dev_mode=0");
}
