/*
 * Maps each ComponentType to a log name, a lowercase id and, for the application only, a fixed MSI
 * upgrade code. The id and upgrade-code lookups log every call and reject any value other than the
 * two real components.
 */
#include "installer-kernel/component_type.h"

#include <stdexcept>

#include "logging/log.h"

namespace InstallerKernel {

const std::wstring kApplicationUpgradeCode = L"{6E6D9F62-E9BE-4B33-AD6C-CFDD9094887D}";

std::string_view ToString(ComponentType type) {
  switch (type) {
    case ComponentType::Installer:
      return "Installer";
    case ComponentType::Application:
      return "Application";
    case ComponentType::TotalCount:
      return "TotalCount";
  }
  // Reached only for a value outside the enumerators, which then logs as an empty name.
  return {};
}

std::string GetComponentId(ComponentType type) {
  LOG_DEBUG("get component id. component_type={}", ToString(type));
  switch (type) {
    case ComponentType::Installer:
      return "installer";
    case ComponentType::Application:
      return "application";
    default:
      LOG_ERROR("unknown component_type={}", ToString(type));
      return {};
  }
}

std::wstring GetComponentUpgradeCode(ComponentType type) {
  LOG_DEBUG("get component upgrade code. component_type={}", ToString(type));
  switch (type) {
    case ComponentType::Application:
      return kApplicationUpgradeCode;
    case ComponentType::Installer:
      LOG_ERROR("installer can't have upgrade code");
      // Only Application has an upgrade code, so asking for the installer's is an error rather
      // than an empty result.
      throw std::runtime_error("installer can't have upgrade code");
    default:
      LOG_ERROR("unknown component_type={}", ToString(type));
      throw std::runtime_error("unknown component_type=" + std::to_string(static_cast<std::int32_t>(type)));
  }
}

}  // namespace InstallerKernel
