#pragma once
// The versions the components are to be brought to: the update web service's
// offers for an installed application, or for a fresh install the version to
// install and its package link.

#include <string>
#include <vector>

#include "update-web-service/wrapper.h"

namespace InstallerKernel {

class CmdLine;

// The bytes of the stamped RCDATA resource "VERSION", unchanged; throws when
// it cannot be read.
std::string ReadVersionFromResources();

// The stamped "VERSION" when it is there and not empty, else the option
// "version" (also an empty one), else an empty text.
std::string GetRequiredVersion(const CmdLine& cmd_line);

// The installed application's version with dots, or an empty text.
std::string GetInstalledApplicationVersion();

// "x64" on 64-bit Windows, else "win32".
std::string GetOsPlatform();

// The version a fresh install installs: the required version unchanged, or
// the built-in version with dots when it is empty.
std::string GetInstallVersion(const std::string& required_version);

// "<cdn>/products/qv/<platform>/<version>/<os platform>/application.msi"
std::string MakePackageLink(const std::string& cdn_base, const std::string& deploy_platform,
                            const std::string& version, const std::string& os_platform);

// What the detector tells the update web service about this machine.
struct ServerRequestFields {
  std::string deploy_platform;
  std::string partner;
  std::string required_version;
  std::string installed_version;
};

// The offers for this machine, in the order received; on 64-bit Windows the
// 32-bit installer's offer is appended. Throws std::runtime_error "failed to
// get server components info" or "failed to get server installer component
// info" when a request fails (the client logs why).
std::vector<UpdateWebService::ServerComponentInfo> GetServerComponentsInfo(const std::string& service_url,
                                                                           const ServerRequestFields& fields);

// The first offer with exactly this id, or an empty offer (logged as a
// warning naming the component type).
UpdateWebService::ServerComponentInfo FindServerComponentInfo(
    const std::vector<UpdateWebService::ServerComponentInfo>& offers, const std::string& id,
    const std::string& type_name);

}  // namespace InstallerKernel
