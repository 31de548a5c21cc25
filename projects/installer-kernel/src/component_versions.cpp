/*
 * Works out the versions and offers that the installer compares. The wanted version comes from the
 * stamped VERSION resource, or else from the command line. The installed application version comes
 * from the MSI product registered under the application upgrade code, and the offers come from the
 * update web service. GetServerComponentsInfo asks for all components on the process's platform
 * and, under WOW64, adds a separate 32-bit installer offer; FindServerComponentInfo then picks one
 * offer by id.
 */
#include "installer-kernel/component_versions.h"

#include <stdexcept>

#include <fmt/format.h>

#include "brand/app_data.h"
#include "brand/product.h"
#include "installer-kernel/cmd_line.h"
#include "installer-kernel/component_type.h"
#include "logging/log.h"
#include "msi-helper/product.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"
#include "system_info/system_info.h"
#include "system_info/version.h"

namespace InstallerKernel {

std::string ReadVersionFromResources() {
  LOG_DEBUG("");
  return ResourceHelper::Extractor::ReadResource(L"VERSION", ResourceHelper::kRcDataType);
}

// An empty result means neither source gave a version; GetInstallVersion then falls back to the
// built-in one.
std::string GetRequiredVersion(const CmdLine& cmd_line) {
  LOG_DEBUG("");
  try {
    auto version = ReadVersionFromResources();
    LOG_DEBUG("version_from_resources={}", version);
    if (!version.empty()) {
      return version;
    }
  } catch (const std::exception&) {
    // No stamped version: the command line decides.
  }
  if (auto version = cmd_line.GetVersion()) {
    LOG_DEBUG("version_from_cmd={}", *version);
    return *version;
  }
  return {};
}

std::string GetInstalledApplicationVersion() {
  LOG_DEBUG("");
  // No product under the upgrade code means no installed application, which is reported as an
  // empty version.
  const auto product = MsiHelper::Product::FindByUpgradeCode(GetComponentUpgradeCode(ComponentType::Application));
  if (!product) {
    return {};
  }
  return StringHelper::ToUtf8(product->GetVersion().ToWString());
}

// A 32-bit process running under WOW64 on 64-bit Windows reports x64; otherwise the result is
// win32.
std::string GetOsPlatform() { return SystemHelper::SystemInfo::IsWow64() ? "x64" : "win32"; }

std::string GetInstallVersion(const std::string& required_version) {
  // The built-in version text is run through Version, so its ToString form is used rather than the
  // raw text.
  return required_version.empty() ? SystemHelper::Version(BuiltInVersionText()).ToString() : required_version;
}

std::string MakePackageLink(const std::string& cdn_base, const std::string& deploy_platform,
                            const std::string& version, const std::string& os_platform) {
  // For example, base B, platform prod, version 1.2.3 and x64 give
  // B/products/qv/prod/1.2.3/x64/application.msi.
  return fmt::format("{}/products/qv/{}/{}/{}/application.msi", cdn_base, deploy_platform, version, os_platform);
}

std::vector<UpdateWebService::ServerComponentInfo> GetServerComponentsInfo(const std::string& service_url,
                                                                           const ServerRequestFields& fields) {
  LOG_DEBUG("");
  const bool wow64 = SystemHelper::SystemInfo::IsWow64();
  const UpdateWebService::Wrapper wrapper(service_url, VerifyPeer(), ProductIdentity());

  auto list = wrapper.GetComponentsInfo({fields.deploy_platform, wow64 ? "x64" : "win32", fields.partner,
                                         fields.required_version, fields.installed_version});
  // Alternative 0 of the returned variant holds the offers; any other alternative is a failure and
  // aborts the whole query.
  if (list.index() != 0) {
    LOG_ERROR("failed to get server components info");
    throw std::runtime_error("failed to get server components info");
  }
  auto offers = std::get<0>(std::move(list));

  if (wow64) {
    // The installer stays a 32-bit program on 64-bit Windows.
    auto installer = wrapper.GetComponentInfo({GetComponentId(ComponentType::Installer), fields.deploy_platform,
                                               "win32", fields.partner, fields.required_version,
                                               fields.installed_version});
    if (installer.index() != 0) {
      LOG_ERROR("failed to get server installer component info");
      throw std::runtime_error("failed to get server installer component info");
    }
    offers.push_back(std::get<0>(std::move(installer)));
  }
  return offers;
}

UpdateWebService::ServerComponentInfo FindServerComponentInfo(
    const std::vector<UpdateWebService::ServerComponentInfo>& offers, const std::string& id,
    const std::string& type_name) {
  for (const auto& offer : offers) {
    if (offer.Id == id) {
      return offer;
    }
  }
  LOG_WARN("no server component info. component_type={}", type_name);
  // A default-constructed info stands for no offer; type_name only labels the warning.
  return {};
}

}  // namespace InstallerKernel
