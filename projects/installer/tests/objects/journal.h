#pragma once
// Test support: the calls a script object's listeners received.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "string_helper/string_helper.h"

namespace InstallerTests {

// Records every call of the listeners of some events: name, then arguments.
struct Journal {
  std::vector<std::pair<std::wstring, std::vector<sciter::value>>> calls;
  void Listen(som_asset_t* object, std::initializer_list<const wchar_t*> events) {
    for (const wchar_t* event : events) {
      auto listener = FakeEngine::MakeFunction([this, event](const std::vector<sciter::value>& args) {
        calls.emplace_back(event, args);
        return sciter::value();
      });
      const auto id = FakeEngine::CallMethod(object, "on", {sciter::value(event), listener}).result.get_string();
      EXPECT_EQ(id.size(), 36u) << StringHelper::ToUtf8(event);
    }
  }
};

}  // namespace InstallerTests
