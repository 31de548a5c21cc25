#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "analytics/event.h"
#include "analytics/i_kernel.h"
#include "analytics/kernel_params.h"

namespace Analytics {

// Queues tracked events, uploads them in batches from a worker thread and
// keeps on disk what cannot be queued or sent; a second worker re-reads the
// stored events at start and then every few minutes. On destruction every
// event is either sent or on disk.
class Kernel : public IKernel {
 public:
  // Throws std::runtime_error when a required parameter is empty. With
  // `start_threads` false only the storage operations work (tools and tests).
  explicit Kernel(const KernelParams& params, bool start_threads = true);
  ~Kernel() override;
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
  void RemoveEventFile(const std::filesystem::path& path);

  KernelParams params_;
  boost::thread memory_thread_;
  boost::thread filesystem_thread_;
  std::deque<Event> queue_;
  boost::mutex mutex_;
  boost::condition_variable condition_;
  // Files whose deletion is left to the next restart: never queued again in
  // this run (filesystem thread only).
  std::set<std::filesystem::path> scheduled_for_removal_;
};

}  // namespace Analytics
