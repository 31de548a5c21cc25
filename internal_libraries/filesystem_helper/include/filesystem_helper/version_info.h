#pragma once
// Strings of a file's version resource.

#include <string>

namespace FilesystemHelper {

class VersionInfo {
 public:
  // Reads the strings of an .exe or .dll (any letter case); other files and
  // files without a version resource leave every member empty.
  explicit VersionInfo(const std::wstring& filePath);

  std::wstring productVersion;
  std::wstring companyName;
  std::wstring legalTrademarks;
  std::wstring fileDescription;
  std::wstring comments;
};

}  // namespace FilesystemHelper
