/*
 * Parses an in-memory archive block into a map from each wide item path to a pointer and length
 * inside that block, so the block must outlive the Archive. Open checks the header and each item's
 * bounds first; Get looks paths up with leading slashes stripped.
 */
#include "archive.h"

#include <cstring>
#include <memory>

#include "gdi_container.h"

namespace ui_engine {

namespace {

bool ReadU32(const BYTE* data, UINT size, UINT at, UINT* out) {
  // at > size is tested first so that size - at cannot wrap; with size 14 and at 12, only two
  // bytes remain and the read fails.
  if (at > size || size - at < 4) return false;
  *out = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<UINT>(data[at + 3]) << 24);
  return true;
}

}  // namespace

Archive* Archive::Open(const BYTE* data, UINT size) {
  if (!data || size < 12 || memcmp(data, "SAr\0", 4) != 0) return nullptr;
  UINT version = 0, count = 0;
  if (!ReadU32(data, size, 4, &version) || version != 1 || !ReadU32(data, size, 8, &count)) return nullptr;
  auto archive = std::make_unique<Archive>();
  UINT at = 12;
  for (UINT i = 0; i < count; ++i) {
    UINT path_len, offset, item_size;
    if (!ReadU32(data, size, at, &path_len) || !ReadU32(data, size, at + 4, &offset) ||
        !ReadU32(data, size, at + 8, &item_size))
      return nullptr;
    at += 12;
    // offset > size is tested before size - offset so that subtraction cannot wrap; path_len is
    // measured against the bytes left after the 12-byte entry header.
    if (path_len > size - at || offset > size || item_size > size - offset) return nullptr;
    std::string path(reinterpret_cast<const char*>(data + at), path_len);
    at += path_len;
    // A path that appears twice keeps the later entry.
    archive->items_[Widen(path)] = {data + offset, item_size};
  }
  return archive.release();
}

bool Archive::Get(const std::wstring& path, const BYTE** data, UINT* size) const {
  std::wstring key = path;
  while (!key.empty() && key[0] == L'/') key.erase(0, 1);
  auto it = items_.find(key);
  if (it == items_.end()) {
    if (size) *size = 0;
    return false;
  }
  if (data) *data = it->second.first;
  if (size) *size = it->second.second;
  return true;
}

}  // namespace ui_engine
