/*
 * Reads resources from the running executable's own image, and writes resources into another
 * executable file. Extract combines ReadResource with a read-only in-memory zip archive to return
 * one item's bytes. The update calls go through replaceable Api pointers, so tests can substitute
 * them.
 */
#include "resource-helper/extractor.h"

#include <windows.h>

#include <stdexcept>

#include "resource-helper/resource_update_api.h"
#include "resource-helper/zip_archive.h"

namespace ResourceHelper {
namespace Api {
// Default to the system functions, and tests reassign them.
UpdateResourceFunction updateResource = &UpdateResourceW;
EndUpdateResourceFunction endUpdateResource = &EndUpdateResourceW;
}  // namespace Api

namespace {

// A numeric id becomes a MAKEINTRESOURCEW pointer. A name returns a pointer into the variant,
// valid only while `type` lives unchanged.
LPCWSTR TypeArgument(const ResourceType& type) {
  if (const auto* id = std::get_if<std::uint16_t>(&type)) {
    return MAKEINTRESOURCEW(*id);
  }
  return std::get<std::wstring>(type).c_str();
}

}  // namespace

std::string Extractor::ReadResource(const std::wstring& name, const ResourceType& type) {
  // A null name gives the executable's module, even when this code runs inside a DLL.
  HMODULE module = GetModuleHandleW(nullptr);
  if (module == nullptr) {
    throw std::runtime_error("failed to get module handle");
  }
  HRSRC info = FindResourceW(module, name.c_str(), TypeArgument(type));
  if (info == nullptr) {
    throw std::runtime_error("failed to find resource");
  }
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) {
    throw std::runtime_error("failed to load resource");
  }
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr) {
    throw std::runtime_error("failed to lock resource");
  }
  const DWORD size = SizeofResource(module, info);
  // A zero size is treated as an error, so an empty resource cannot be read.
  if (size == 0) {
    throw std::runtime_error("failed to get size of resource. error=" + std::to_string(GetLastError()));
  }
  // Copies the bytes out of the loaded image into an owned string.
  return std::string(static_cast<const char*>(bytes), size);
}

std::string Extractor::Extract(std::uint16_t type, const std::wstring& name, const std::string& itemName) {
  // Declared before the archive, so the bytes the archive reads in place are destroyed after it.
  const std::string bytes = ReadResource(name, type);

  // The archive is closed and freed on every way out by its owner.
  auto archive = libzippp::ZipArchive::OpenFromMemory(bytes.data(), bytes.size());
  if (!archive) {
    throw std::runtime_error("failed to create zip archive from buffer");
  }
  // The first entry whose stored name matches exactly is returned.
  for (const auto& entry : archive->ListEntries(libzippp::ZipArchive::Current)) {
    if (entry.GetName() != itemName) {
      continue;
    }
    auto content = entry.ReadBytes(libzippp::ZipArchive::Current);
    if (!content) {
      // A damaged entry: callers rely on an exception rather than no bytes.
      throw std::runtime_error("failed to read item from archive");
    }
    return std::move(*content);
  }
  throw std::runtime_error("no item in archive");
}

bool WriteRcDataResource(const std::wstring& targetPath, const std::wstring& name, const std::string& data) {
  return WriteResource(targetPath, ResourceToWrite{name, kRcDataType, data});
}

bool WriteResource(const std::wstring& targetPath, const ResourceToWrite& resource) {
  // FALSE keeps the target's existing resources, so only the named one is added or replaced.
  HANDLE update = BeginUpdateResourceW(targetPath.c_str(), FALSE);
  if (update == nullptr) {
    return false;
  }
  // 1033 is the US English language id.
  const WORD language = 1033;
  if (!Api::updateResource(update, TypeArgument(resource.type), resource.name.c_str(), language,
                       const_cast<char*>(resource.data.data()), static_cast<DWORD>(resource.data.size()))) {
    // Discard: frees the handle and leaves the target as it was.
    Api::endUpdateResource(update, TRUE);
    return false;
  }
  // Commits the change, and the commit's result is the answer.
  return Api::endUpdateResource(update, FALSE) != FALSE;
}

}  // namespace ResourceHelper
