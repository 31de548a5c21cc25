#pragma once
// Where the scenario detector reaches the web services: base URLs built from
// the host names of the build settings; tests point them elsewhere.

#include <string>

namespace InstallerKernel {

struct WebServiceUrls {
  std::string update_service;         // "https://<host>/qv"; the client appends "/components"
  std::string package_cdn;            // "https://<host>"; the package path is appended
  std::string feature_flags;          // "https://<host>" of the production service
  std::string feature_flags_sandbox;  // "https://<host>" of the sandbox, used in dev mode
};

WebServiceUrls DefaultWebServiceUrls();

}  // namespace InstallerKernel
