#pragma once
// Shared set-up of the analytics tests: a fresh folder and kernel parameters.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <windows.h>

#include "analytics/kernel.h"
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

// The spill files beside the unsent-events folder.
inline std::vector<std::filesystem::path> SpillFiles(const Analytics::KernelParams& params) {
  std::vector<std::filesystem::path> result;
  for (const auto& path : ListDir(params.unsent_events_dir_path.parent_path())) {
    if (path.extension() == ".spill") {
      result.push_back(path);
    }
  }
  return result;
}

// Events in spill files: one line each.
inline std::size_t SpilledCount(const Analytics::KernelParams& params) {
  std::size_t count = 0;
  for (const auto& path : SpillFiles(params)) {
    for (const char c : Testing::ReadFile(path)) {
      count += c == '\n';
    }
  }
  return count;
}

// The stored files once the spill files are split, as the next run sees them.
inline std::vector<std::filesystem::path> StoredAfterSplit(const Analytics::KernelParams& params) {
  Analytics::Kernel(params, false).SplitSpillFiles();
  return ListDir(params.unsent_events_dir_path);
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

// Ends the test program when `work` has not returned within `limit`: a hang
// becomes a failure with its own message instead of ctest's time-out.
template <typename F>
std::chrono::steady_clock::duration TimeWithWatchdog(F work, std::chrono::seconds limit, const char* what) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "watchdog: %s has not returned after %lld s\n", what,
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_one();
  watchdog.join();
  return elapsed;
}

// The host path of a prefix path (Wine's own export); empty when not under Wine.
inline std::string UnixPath(const std::filesystem::path& path) {
  using Function = char*(__cdecl*)(const wchar_t*);
  auto function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* text = function != nullptr ? function(path.c_str()) : nullptr;
  if (text == nullptr) {
    return {};
  }
  std::string result(text);
  HeapFree(GetProcessHeap(), 0, text);
  return result;
}

// A host symbolic link at `link` to the host path `target`, made with the
// host's ln: Wine sees a link to a folder as a directory reparse point and a
// link to a file as that file (its own CreateSymbolicLinkW makes nothing).
// True once the link is there.
inline bool MakeHostLink(const std::filesystem::path& link, const std::string& target) {
  const std::string unix_link = UnixPath(link);
  if (unix_link.empty()) {
    return false;
  }
  std::wstring command = L"/bin/ln -s \"" + std::filesystem::path(target).wstring() + L"\" \"" +
                         std::filesystem::path(unix_link).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // A host program gives no usable handles: wait for its effect.
  return WaitFor([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

}  // namespace AnalyticsTest
