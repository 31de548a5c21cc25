#pragma once
// Test seam: a private application data directory for one test program, so
// that test programs running side by side in one Wine prefix neither see nor
// change each other's settings, partner parameters, installation id, stored
// analytics events or marker files.

#include <filesystem>

#include "brand/app_data.h"
#include "testing/test_files.h"

namespace Testing {

// A fresh folder below the temporary folder that is the application data
// directory while this object lives; removed with its contents afterwards.
// They nest: the enclosing one's folder is back at the end.
class PrivateAppDataDir {
 public:
  PrivateAppDataDir() : previous_(SetAppDataDirForTesting(dir_.path())) {}
  ~PrivateAppDataDir() { SetAppDataDirForTesting(previous_); }
  PrivateAppDataDir(const PrivateAppDataDir&) = delete;
  PrivateAppDataDir& operator=(const PrivateAppDataDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{L"quorra-app-data-"};
  std::filesystem::path previous_;  // an enclosing one's, or empty
};

}  // namespace Testing
