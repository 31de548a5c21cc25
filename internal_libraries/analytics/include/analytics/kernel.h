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
//
// What goes to disk from a running kernel (a full queue, a failed upload) is
// handed to a third worker, which appends it to the spill file of this run:
// one line per event, beside the unsent-events folder, held open without
// sharing. Track itself never waits for the disk, and one append is quick
// enough for the end of the run. The filesystem worker splits every spill
// file that no running kernel holds (this run's own after closing it) into
// stored files, each under the name fixed when it was spilled, so that a
// split cut short and done again writes no event twice.
namespace detail {
// Called with each temporary file that SaveToFile has opened, before it
// writes: tests see where it writes and make the stream fail as a full volume
// would.
using SaveHook = std::function<void(const std::filesystem::path& temporary, std::ofstream& file)>;
void SetSaveHook(SaveHook hook);
// Called with the spill file before each append to it: tests see which
// thread writes.
using SpillHook = std::function<void(const std::filesystem::path& spill_file)>;
void SetSpillHook(SpillHook hook);
}  // namespace detail

class Kernel : public IKernel {
 public:
  // Throws std::runtime_error when a required parameter is empty. With
  // `start_threads` false only the storage operations work (tools and tests).
  explicit Kernel(const KernelParams& params, bool start_threads = true);
  ~Kernel() override;

  static constexpr std::chrono::seconds kShutdownBudget{2};
  // Largest spill file: the writer starts a new one before it would grow
  // past it, and a bigger one found on disk is not ours and is deleted.
  static constexpr std::uint64_t kSpillFileLimit = 8u << 20;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  void Track(const nlohmann::json& event) override;

  // Stored events.
  void SaveEvent(const Event& event);
  bool SaveToFile(const std::filesystem::path& directory, const nlohmann::json& document);
  std::optional<Event> LoadEvent(const std::filesystem::path& file);
  std::string CalculateEventHash(const nlohmann::json& data) const;
  static std::string GetTimestamp();

  // Appends the events to this run's spill file now, on the calling thread;
  // an event that cannot be appended is saved as a stored file instead.
  void SpillEvents(const std::vector<Event>& events);
  // Closes this run's spill file and turns every spill file that no running
  // kernel holds into stored files, deleting it once done. Returns the
  // number of stored files written.
  std::size_t SplitSpillFiles();

 private:
  void ValidateParams();
  void StartMemoryEventsProcessing();
  void StartFilesystemEventsProcessing();
  void StartSpillProcessing();
  void StopSpillProcessing();
  void SpillEventsLoop();
  // Hands the event to the spill worker (written at once without one).
  void Spill(Event event);
  // Logs the full queue that Track met, once.
  void LogQueueFull();
  void CloseSpillFile();
  bool AppendToSpillFile(const std::string& text);
  std::size_t SplitSpillFile(const std::filesystem::path& path);
  void InterruptMemoryEventsProcessing();
  void InterruptFilesystemEventsProcessing();
  // Moves the event into the queue; false (the event untouched) when the
  // queue is full or its stored file is queued already or gone. `log_full`
  // tells the caller to log the full queue (once while it stays full).
  bool AddEventToQueue(Event& event, bool& log_full);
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
  // The time an upload may take now: the request time-out, at shutdown no
  // more than what is left of the budget; nullopt when nothing is left.
  std::optional<std::chrono::milliseconds> UploadLimit() const;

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
  // Set while the queue refuses events, so that a full queue is logged once
  // and not at every Track (the log is written through to disk). Guarded by
  // mutex_.
  bool queue_full_logged_ = false;
  // A full queue that Track met: the spill worker logs it, as Track writes
  // nothing to the log file on the caller's thread.
  std::atomic<bool> queue_full_to_log_{false};

  // Events waiting for the spill worker, and whether it takes any (false
  // before it starts and once it was asked to stop); guarded by
  // spill_mutex_.
  boost::thread spill_thread_;
  std::deque<Event> spilled_;  // a deque: Track never waits for it to move
  bool spill_worker_running_ = false;
  boost::mutex spill_mutex_;
  boost::condition_variable spill_condition_;
  // This run's spill file (a Windows handle; null while none is open), its
  // size and its path; guarded by spill_file_mutex_, which the filesystem
  // worker takes to close it before a split.
  boost::mutex spill_file_mutex_;
  void* spill_file_ = nullptr;
  std::uint64_t spill_file_size_ = 0;
  std::filesystem::path spill_file_path_;
};

}  // namespace Analytics
