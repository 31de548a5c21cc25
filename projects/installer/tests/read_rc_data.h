/*
 * Loads another executable as a data image only, with no code run, and returns the bytes of one
 * named RCDATA resource (type 10). It returns nothing when the file does not load or lacks that
 * resource.
 */
#pragma once
// Test helper: an RCDATA resource of another executable file.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

inline std::optional<std::string> ReadRcData(const std::filesystem::path& file, const wchar_t* name) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  // A resource that is found but yields no data pointer reads as an empty string, unlike a missing
  // resource, which gives nullopt.
  if (HRSRC resource = FindResourceW(module, name, MAKEINTRESOURCEW(10))) {
    const DWORD size = SizeofResource(module, resource);
    const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    text = data != nullptr ? std::string(data, size) : std::string();
  }
  // The text has already been copied into a std::string, so unloading the image here leaves the
  // result valid.
  FreeLibrary(module);
  return text;
}
