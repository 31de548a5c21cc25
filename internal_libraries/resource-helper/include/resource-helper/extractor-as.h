#pragma once
// Resources read as text, for callers that treat a missing resource as an
// empty answer.

#include <exception>
#include <optional>
#include <string>

#include "logging/log.h"
#include "resource-helper/extractor.h"

namespace ResourceHelper {

inline std::optional<std::string> ReadAs(const std::wstring& name, const ResourceType& type) {
  try {
    return Extractor::ReadResource(name, type);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to read resource. error={}", e.what());
    return std::nullopt;
  }
}

}  // namespace ResourceHelper
