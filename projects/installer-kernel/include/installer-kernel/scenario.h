/*
 * Gives each kind of installer job a fixed 32-bit number and turns a value back into its
 * enumerator's name through ScenarioName.
 */
#pragma once
// The job of one installer run.

#include <cstdint>
#include <string>

namespace InstallerKernel {

enum class Scenario : std::int32_t {
  Unknown = 0,
  Install = 1,
  Uninstall = 2,
  Update = 3,
  InstallerUpdate = 4,
  Modify = 5,
  Repair = 6,
  LatestVersion = 7,
  UnsupportedSystem = 8,
  RemoveLumo = 9,
  RemoveVesk = 10,
};

// The enumerator's name ("Install"); a value without an enumerator gives "".
inline std::string ScenarioName(Scenario scenario) {
  // The switch has no default, so a compiler's unhandled-enumerator warning can flag a new
  // enumerator missing here.
  switch (scenario) {
    case Scenario::Unknown: return "Unknown";
    case Scenario::Install: return "Install";
    case Scenario::Uninstall: return "Uninstall";
    case Scenario::Update: return "Update";
    case Scenario::InstallerUpdate: return "InstallerUpdate";
    case Scenario::Modify: return "Modify";
    case Scenario::Repair: return "Repair";
    case Scenario::LatestVersion: return "LatestVersion";
    case Scenario::UnsupportedSystem: return "UnsupportedSystem";
    case Scenario::RemoveLumo: return "RemoveLumo";
    case Scenario::RemoveVesk: return "RemoveVesk";
  }
  // Reached only for an integer cast without an enumerator, such as static_cast<Scenario>(11).
  return {};
}

}  // namespace InstallerKernel
