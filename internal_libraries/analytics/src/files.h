#pragma once
// File operations shared by the kernel's workers.

#include <filesystem>
#include <string>

#include <windows.h>

namespace Analytics::detail {

// Removes one entry of a folder: a file, an empty folder, or a link itself
// (never what it points to). Nothing recursive: a folder with content stays.
bool RemoveEntry(const std::filesystem::path& path, DWORD& error);

// A new stored file's name: the save time and a random UUID.
std::string NewStoredFileName();

// Whether the name is one that NewStoredFileName gives (no folder part).
bool IsStoredFileName(const std::wstring& name);

// Name of a spill file: a random UUID and ".spill".
bool IsSpillFileName(const std::wstring& name);

// The folder beside the unsent-events folder where files are written before
// they are renamed into it, and where the spill files lie.
inline std::filesystem::path StagingFolder(const std::filesystem::path& directory) {
  return directory.has_parent_path() ? directory.parent_path() : directory;
}

}  // namespace Analytics::detail
