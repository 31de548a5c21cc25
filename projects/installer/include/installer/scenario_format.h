#pragma once
// Scenarios in log records: their names ("Install"), with the width and
// alignment of a text; a value without a name writes nothing.

#include <string_view>

#include <fmt/format.h>

#include "installer-kernel/scenario.h"

template <>
struct fmt::formatter<InstallerKernel::Scenario> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(InstallerKernel::Scenario scenario, FormatContext& context) const {
    const std::string name = InstallerKernel::ScenarioName(scenario);
    return fmt::formatter<std::string_view>::format(std::string_view(name), context);
  }
};
