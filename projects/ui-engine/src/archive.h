// The engine's archive format, made by tools/ui-pack.py:
//   "SAr\0", u32 version (1), u32 item count,
//   per item: u32 path length, u32 data offset, u32 data size, path (UTF-8, "/"-separated),
//   then the items' bytes; offsets count from the start of the block. Little-endian.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace ui_engine {

class Archive {
 public:
  // Null when the block is not a well-formed archive.
  static Archive* Open(const BYTE* data, UINT size);
  bool Get(const std::wstring& path, const BYTE** data, UINT* size) const;

 private:
  std::map<std::wstring, std::pair<const BYTE*, UINT>> items_;
};

}  // namespace ui_engine
