#pragma once
// Test seam: a private application data directory for one test program, so
// that test programs running side by side in one Wine prefix neither see nor
// change each other's settings, partner parameters, installation id, stored
// analytics events or marker files.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

// From now on GetAppDataDir answers folder in this process; an empty path
// gives the real folder back. The product never calls it.
void SetAppDataDirForTesting(const std::filesystem::path& folder);

namespace Testing {

// A fresh folder below the temporary folder that is the application data
// directory while this object lives; removed with its contents afterwards.
class PrivateAppDataDir {
 public:
  PrivateAppDataDir() {
    static std::atomic<int> made{0};
    // The process id keeps programs that run at the same time apart.
    path_ = std::filesystem::temp_directory_path() /
            (L"quorra-app-data-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++made));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);  // left by an ended process with the same id
    std::filesystem::create_directories(path_);
    SetAppDataDirForTesting(path_);
  }
  ~PrivateAppDataDir() {
    SetAppDataDirForTesting({});
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateAppDataDir(const PrivateAppDataDir&) = delete;
  PrivateAppDataDir& operator=(const PrivateAppDataDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace Testing
