#pragma once
// The progress record of one scenario run. It lives in the scenario's
// context; scenarios and components change it and then send it by reference
// through the executor's ProgressChanged signal.

#include <cstdint>
#include <string>

#include "installer-kernel/component_type.h"

namespace InstallerKernel {

struct Progress {
  std::int32_t component_index = 0;   // the component at work, counted from 0
  std::int32_t components_count = 0;  // components the scenario works on
  // TotalCount until a component has started.
  ComponentType current_component_type = ComponentType::TotalCount;
  bool downloading = false;
  std::wstring description;  // nothing sets it; sent empty
  double position = 0.0;     // percent of the current step, 0 to 100
};

}  // namespace InstallerKernel
