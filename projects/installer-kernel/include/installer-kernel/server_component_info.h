#pragma once
// One component as the update web service offers it (UTF-8 texts, empty
// when the service named none).

#include <string>

struct ServerComponentInfo {
  std::string Id;
  std::string Notes;
  std::string Version;
  std::string DownloadUrl;
};
