#pragma once
// The per-machine application data directory and the marker files in it.

#include <filesystem>

// <common application data>\Pellworth\Quorra, asked of the system at every
// call and not created here; throws std::runtime_error when the system cannot
// name the folder.
std::filesystem::path GetAppDataDir();

// True when the marker "dev-mode" exists in the application data directory;
// worked out once per process.
bool IsDevMode();

// False when the marker "settings\verify-peer" exists; asked at every call.
bool VerifyPeer();
