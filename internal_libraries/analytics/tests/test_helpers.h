#pragma once
// Shared set-up of the analytics tests: a fresh folder and kernel parameters.

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "analytics/kernel_params.h"
#include "testing/test_files.h"

namespace AnalyticsTest {

inline constexpr char kSalt[] = "7c3e9a41-52d8-4f6b-9e07-b1d4c8a2f5e3";

using Testing::ReadFile;
using Testing::WriteFile;

// A folder of its own below the temporary folder, removed at the end.
class TempDir : public Testing::TempDir {
 public:
  TempDir() : Testing::TempDir(L"analytics-") {}
};

inline Analytics::KernelParams MakeParams(const std::filesystem::path& root, const std::string& url) {
  Analytics::KernelParams params;
  params.web_service_url = url;
  params.auth = "Basic dGVzdA==";
  params.common_event_params = {{"EventInfo", {{"EventVersion", 1}, {"ProductId", "qv"}}},
                                {"Data", {{"Y", 2}, {"Platform", "prod"}}}};
  params.max_queue_size = 128;
  params.save_sent_events = false;
  params.sent_events_dir_path = root / "statistics" / "sent-events";
  params.unsent_events_dir_path = root / "statistics" / "unsent-events";
  params.verify_peer = false;
  params.user_agent = "Pellworth-Quorra-9.1.57803.1174";
  params.event_hash_salt = kSalt;
  params.unsent_event_file_size_limit = 1048576;
  params.filesystem_processing_interval = 5;
  params.memory_processing_interval = 15;
  params.batch_size = 10;
  params.max_event_age = 604800;
  return params;
}

inline std::vector<std::filesystem::path> ListDir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> result;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    result.push_back(it->path());
  }
  return result;
}

// Polls until the condition holds or the time is up.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace AnalyticsTest
