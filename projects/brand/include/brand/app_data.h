#pragma once
// The per-machine application data directory and the marker files in it.

#include <filesystem>
#include <functional>

// <common application data>\Pellworth\Quorra, asked of the system at every
// call and not created here; throws std::runtime_error when the system cannot
// name the folder.
std::filesystem::path GetAppDataDir();

// Test seam (brand/app_data_testing.h): from now on GetAppDataDir answers
// folder in this process; an empty path gives the real folder back. Answers
// the folder set before (empty for the real one). The product never calls it.
std::filesystem::path SetAppDataDirForTesting(const std::filesystem::path& folder);
// Test seam: from now on links in the data folder are removed by `remover`
// (true when the link is gone); an empty function gives the system's removal
// back. Wine opens a link's target for every delete or rename, so it cannot
// remove a link itself; tests remove it from the host instead.
void SetLinkRemoverForTesting(std::function<bool(const std::filesystem::path&)> remover);

// How the start left the application data directory.
enum class DataFolderState {
  Secured,      // ours: made or repaired as below
  NotElevated,  // left as it is: this process could neither make nor repair it
  Failed,       // not safe to use (logged): the run must not write there
};

// Makes the application data directory, and the maker's folder above it, safe
// for an elevated process to write in before anything is written there (the
// log included): both open to SYSTEM and Administrators (full control) and
// Users (read and execute) only, inheriting nothing from above, owned by
// Administrators. A link in the place of either folder, or anywhere inside
// the data directory, is removed (the link itself, never what it points to)
// and a real folder made in its place; an existing data directory is repaired
// with everything in it (explicit entries of what lies inside are replaced by
// what it inherits). A process that is not elevated leaves everything alone.
DataFolderState SecureAppDataDir();
// The same for any folder (without the folder above it); false (logged) when
// it could not be done.
bool SecureDataFolder(const std::filesystem::path& folder);
// Makes `folder`, which lies inside a secured data folder, a real folder again
// when a link took its place; creates it when missing (and the data folder
// too, secured, when that is missing). False (logged) when it could not be
// done.
bool EnsureDataSubfolder(const std::filesystem::path& folder);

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
