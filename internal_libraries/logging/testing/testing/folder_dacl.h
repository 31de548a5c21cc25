#pragma once
// Test support: whether a folder's DACL lets only SYSTEM and the
// Administrators in. Wine keeps no DACL of its own for files: it maps the
// entries onto the owner's mode bits and reads them back from there, so under
// Wine the Administrators' entry comes back as one for the owner (the user),
// the protected flag does not come back at all, and a folder made without a
// DACL comes back with an entry for Everyone.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

namespace Testing {

// Empty when the folder's DACL is protected, inherits nothing and allows only
// SYSTEM and the Administrators (or, under Wine, the owner); else what is wrong.
inline std::string FolderDaclProblem(const std::filesystem::path& folder) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  // Asked apart: Wine answers a request for both from the mode bits alone.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR ownerDescriptor = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &ownerDescriptor) != ERROR_SUCCESS ||
      GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
    LocalFree(ownerDescriptor);
    return "the security descriptor cannot be read";
  }
  std::string problem;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if ((control & SE_DACL_PROTECTED) == 0 && !wine) {
    problem += "the DACL is not protected; ";
  }
  if (acl == nullptr || acl->AceCount != 2) {
    problem += "not exactly two entries; ";
  }
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(acl, i, &ace);
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      problem += "an entry other than an allowing one; ";
      continue;
    }
    if ((header->AceFlags & INHERITED_ACE) != 0) {
      problem += "an inherited entry; ";
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    char* text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    const std::string name = text != nullptr ? text : "?";
    LocalFree(text);
    const bool admitted = name == "S-1-5-18" || name == "S-1-5-32-544" || (wine && EqualSid(sid, owner));
    if (!admitted) {
      problem += "an entry for " + name + "; ";
    }
  }
  LocalFree(descriptor);
  LocalFree(ownerDescriptor);
  return problem;
}

}  // namespace Testing
