#pragma once
// Resources of the running executable (read) and of another executable
// (written by the stamping runs).

#include <cstdint>
#include <string>
#include <variant>

namespace ResourceHelper {

// A resource type: a type name, or a numeric type id used as MAKEINTRESOURCE.
using ResourceType = std::variant<std::wstring, std::uint16_t>;

constexpr std::uint16_t kRcDataType = 10;  // RT_RCDATA

struct ResourceToWrite {
  std::wstring name;
  ResourceType type;
  std::string data;
};

class Extractor {
 public:
  // The bytes of a resource of the own executable. Throws std::runtime_error.
  static std::string ReadResource(const std::wstring& name, const ResourceType& type);

  // The bytes of the item `itemName` (stored name, "/" separators, compared
  // exactly) of the zip archive held in the resource. Throws std::runtime_error.
  static std::string Extract(std::uint16_t type, const std::wstring& name, const std::string& itemName);
};

// Adds or replaces an RCDATA resource (language 1033) in the target
// executable; false on any failure, the target then unchanged.
bool WriteRcDataResource(const std::wstring& targetPath, const std::wstring& name, const std::string& data);
bool WriteResource(const std::wstring& targetPath, const ResourceToWrite& resource);

}  // namespace ResourceHelper
