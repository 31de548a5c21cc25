#pragma once
// Who the installer says it is.

#include <string>

// The maker and product words and the built-in version text ("9,1,57803,1174").
inline constexpr wchar_t kMakerName[] = L"Pellworth";
inline constexpr wchar_t kProductName[] = L"Quorra";
const char* BuiltInVersionText();

// "Quorra Installer".
std::wstring InstallerProductName();

// "Pellworth-Quorra-9.1.57803.1174": the User-Agent of every web request.
std::string ProductIdentity();
