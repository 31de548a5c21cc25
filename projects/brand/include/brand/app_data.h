#pragma once
// The per-machine application data directory and the marker files in it.

#include <filesystem>

// <common application data>\Pellworth\Quorra, asked of the system at every
// call and not created here; throws std::runtime_error when the system cannot
// name the folder.
std::filesystem::path GetAppDataDir();

// Test seam (brand/app_data_testing.h): from now on GetAppDataDir answers
// folder in this process; an empty path gives the real folder back. The
// product never calls it.
void SetAppDataDirForTesting(const std::filesystem::path& folder);

// Creates the application data directory, open to SYSTEM and Administrators
// (full control) and Users (read and execute) only, inheriting nothing from
// above; an existing one with other permissions or another owner is repaired
// (Administrators become its owner). Call it at start, before anything is
// written there; false (logged) when that could not be done. A process that
// is not elevated leaves the folder alone (and gets false).
bool SecureAppDataDir();
// The same for any folder.
bool SecureDataFolder(const std::filesystem::path& folder);

// Whether a marker file with this owner may change what the product does:
// SYSTEM, Administrators, or this process's own account while the process
// runs elevated (only an administrator's account then).
bool IsTrustedMarkerOwner(void* ownerSid);

// True when the marker "dev-mode" exists in the application data directory;
// worked out once per process.
bool IsDevMode();

// False when the marker "settings\verify-peer" exists and its owner is trusted
// (IsTrustedMarkerOwner; one an ordinary user planted is ignored, with a log
// line); asked at every call.
bool VerifyPeer();
