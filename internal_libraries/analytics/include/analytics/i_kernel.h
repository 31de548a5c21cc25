#pragma once

#include <nlohmann/json.hpp>

namespace Analytics {

// The sender of usage events that every producer holds. Track never waits for
// the network and reports nothing back.
struct IKernel {
  virtual ~IKernel() = default;
  virtual void Track(const nlohmann::json& event) = 0;
};

}  // namespace Analytics
