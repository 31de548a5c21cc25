#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <chrono>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "analytics/event.h"
#include "analytics/i_kernel.h"
#include "analytics/kernel_params.h"

namespace cpr {
class Session;
}

namespace Analytics {

// Queues tracked events, uploads them in batches from a worker thread and
// keeps on disk what cannot be queued or sent; a second worker re-reads the
// stored events at start and then every few minutes. A stored event's file is
// deleted only once its upload was accepted. On destruction every event is
// either sent or on disk: the upload under way and the final flush together
// get kShutdownBudget, what they do not send is kept for the next run.
namespace detail {
// Called with each temporary file that SaveToFile has opened, before it
// writes: tests see where it writes and make the stream fail as a full volume
// would.
using SaveHook = std::function<void(const std::filesystem::path& temporary, std::ofstream& file)>;
void SetSaveHook(SaveHook hook);
}  // namespace detail

class Kernel : public IKernel {
 public:
  // Throws std::runtime_error when a required parameter is empty. With
  // `start_threads` false only the storage operations work (tools and tests).
  explicit Kernel(const KernelParams& params, bool start_threads = true);
  ~Kernel() override;

  static constexpr std::chrono::seconds kShutdownBudget{8};
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  void Track(const nlohmann::json& event) override;

  // Stored events.
  void SaveEvent(const Event& event);
  bool SaveToFile(const std::filesystem::path& directory, const nlohmann::json& document);
  std::optional<Event> LoadEvent(const std::filesystem::path& file);
  std::string CalculateEventHash(const nlohmann::json& data) const;
  static std::string GetTimestamp();

 private:
  void ValidateParams();
  void StartMemoryEventsProcessing();
  void StartFilesystemEventsProcessing();
  void InterruptMemoryEventsProcessing();
  void InterruptFilesystemEventsProcessing();
  bool AddEventToQueue(const Event& event);
  void ProcessEvents(const std::vector<Event>& events);
  bool ProcessTargetUrlEvents(const std::string& target_url, const std::vector<Event>& events);
  bool SendEvents(const std::string& target_url, const std::vector<Event>& events);
  void ProcessUnsentEvents();
  void MemoryEventsLoop();
  void FilesystemEventsLoop();
  void ScanUnsentEvents();
  void RecoverOrphanTemporaryFiles();
  void RemoveEventFile(const std::filesystem::path& path);
  void ReleaseEventFile(const std::filesystem::path& path);
  bool ShutdownBudgetSpent() const;

  KernelParams params_;
  boost::thread memory_thread_;
  boost::thread filesystem_thread_;
  std::deque<Event> queue_;
  boost::mutex mutex_;
  boost::condition_variable condition_;
  // Stored files whose events are queued or being sent, and files whose
  // deletion is left to the next restart (never queued again in this run).
  // Guarded by mutex_.
  std::set<std::filesystem::path> claimed_files_;
  // Steady-clock time (in its ticks) by which shutdown must be done; zero
  // while running.
  std::atomic<std::int64_t> shutdown_deadline_{0};
  // The uploads' connection, kept between batches (memory thread only).
  std::unique_ptr<cpr::Session> upload_session_;
};

}  // namespace Analytics
