#include "analytics/kernel.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include <boost/chrono.hpp>

#include "cpr-helper/cpr_helper.h"
#include "files.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "string_helper/string_helper.h"

namespace Analytics {

namespace fs = std::filesystem;
using nlohmann::json;
using detail::RemoveEntry;

bool detail::RemoveEntry(const fs::path& path, DWORD& error) {
  HANDLE handle = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const BOOL deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition));
  error = deleted ? ERROR_SUCCESS : GetLastError();
  CloseHandle(handle);
  return deleted;
}

namespace {

std::int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

constexpr wchar_t kUuidPattern[] = LR"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
const std::wstring kStoredNamePattern =
    std::wstring(LR"(\d{4}-\d{2}-\d{2}T\d{2}_\d{2}_\d{2}(_\d+)?_)") + kUuidPattern;

// The workers' name patterns are made with the program, not at their first
// use: a kernel that lives to the end of its process is destroyed while the
// C runtime runs the exit functions, holding the lock that the first use of
// a function's static object takes to register its destruction, and waits
// for its workers; and an object made by a worker during the run would be
// destroyed before that kernel, while the workers still use it.
const std::wregex kSaveTemporaryNamePattern(kStoredNamePattern + LR"(\.tmp)");
const std::wregex kStoredFileNamePattern(kStoredNamePattern);
const std::wregex kSpillFileNamePattern(kUuidPattern + std::wstring(LR"(\.spill)"));

// Name of a file that SaveToFile writes before renaming it into its folder.
bool IsSaveTemporaryName(const std::wstring& name) { return std::regex_match(name, kSaveTemporaryNamePattern); }

// Limits of one upload: a host that accepts and then stays silent costs the
// worker no more than this.
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kRequestTimeout{30000};
constexpr std::chrono::milliseconds kDiscoverySlice{100};

// A temporary file older than this was left by a process that ended while
// saving; a younger one may still be written to.
constexpr auto kOrphanAge = std::chrono::minutes(1);

}  // namespace

bool detail::IsStoredFileName(const std::wstring& name) { return std::regex_match(name, kStoredFileNamePattern); }

bool detail::IsSpillFileName(const std::wstring& name) { return std::regex_match(name, kSpillFileNamePattern); }

Kernel::Kernel(const KernelParams& params, bool start_threads) : params_(params) {
  LOG_DEBUG("");
  ValidateParams();
  if (!start_threads) {
    return;
  }
  // The workers use this object: those started end before it goes.
  StartSpillProcessing();
  try {
    StartMemoryEventsProcessing();
  } catch (...) {
    StopSpillProcessing();
    throw;
  }
  try {
    StartFilesystemEventsProcessing();
  } catch (...) {
    InterruptMemoryEventsProcessing();
    StopSpillProcessing();
    throw;
  }
}

Kernel::~Kernel() {
  LOG_DEBUG("");
  shutdown_deadline_ =
      SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShutdownBudget).count();
  InterruptFilesystemEventsProcessing();
  InterruptMemoryEventsProcessing();
  // Last: what the final flush could not send is spilled.
  StopSpillProcessing();
  CloseSpillFile();
}

bool Kernel::ShutdownBudgetSpent() const {
  const std::int64_t deadline = shutdown_deadline_;
  return deadline != 0 && SteadyNow() >= deadline;
}

std::optional<std::chrono::milliseconds> Kernel::UploadLimit() const {
  std::chrono::milliseconds limit = kRequestTimeout;
  if (const std::int64_t deadline = shutdown_deadline_; deadline != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration(deadline - SteadyNow()));
    if (left.count() <= 0) {
      return std::nullopt;
    }
    limit = std::min(limit, left);
  }
  return limit;
}

void Kernel::ValidateParams() {
  LOG_DEBUG("");
  auto fail = [](const char* text) {
    LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  };
  if (params_.web_service_url.empty()) {
    fail("empty web service url");
  }
  if (params_.auth.empty()) {
    fail("empty auth");
  }
  if (params_.common_event_params.empty()) {
    fail("empty common event params");
  }
  if (params_.save_sent_events && params_.sent_events_dir_path.empty()) {
    fail("empty sent events dir path");
  }
  if (params_.unsent_events_dir_path.empty()) {
    fail("empty unsent events dir path");
  }
  if (params_.event_hash_salt.empty()) {
    fail("empty event hash salt");
  }
}

void Kernel::StartMemoryEventsProcessing() {
  LOG_DEBUG("");
  memory_thread_ = boost::thread([this] { MemoryEventsLoop(); });
}

void Kernel::StartFilesystemEventsProcessing() {
  LOG_DEBUG("");
  filesystem_thread_ = boost::thread([this] { FilesystemEventsLoop(); });
}

void Kernel::InterruptMemoryEventsProcessing() {
  LOG_DEBUG("");
  if (memory_thread_.joinable()) {
    memory_thread_.interrupt();
    memory_thread_.join();
  }
}

void Kernel::InterruptFilesystemEventsProcessing() {
  LOG_DEBUG("");
  if (filesystem_thread_.joinable()) {
    filesystem_thread_.interrupt();
    filesystem_thread_.join();
  }
}

void Kernel::Track(const json& event) {
  if (event.empty()) {
    LOG_ERROR("empty event");
    return;
  }
  LOG_DEBUG("json={}", Dump(event, 2));
  Event record;
  record.target_url = params_.web_service_url;
  record.data = params_.common_event_params;
  record.data.merge_patch(event);
  // Moved, not copied, into the queue or to the spill worker: the caller's
  // thread allocates no more than it must (the heap is shared with the
  // workers).
  bool log_full = false;
  if (!AddEventToQueue(record, log_full)) {
    if (log_full) {
      // The log is written through to disk: the spill worker writes it.
      queue_full_to_log_ = true;
    }
    Spill(std::move(record));
  }
}

bool Kernel::AddEventToQueue(Event& event, bool& log_full) {
  LOG_DEBUG("event={}", event);
  log_full = false;
  const bool stored = !event.source_file.empty();
  if (stored) {
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      if (claimed_files_.count(event.source_file) != 0) {
        return false;
      }
      claimed_files_.insert(event.source_file);
    }
    // Checked again once claimed: the scan read the file before, and
    // meanwhile its event may have been sent and the file deleted (deleted
    // before its claim is let go). Not under the lock, which Track waits for.
    std::error_code ec;
    if (!fs::exists(event.source_file, ec)) {
      ReleaseEventFile(event.source_file);
      return false;
    }
  }
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (queue_.size() >= params_.max_queue_size) {
      log_full = !std::exchange(queue_full_logged_, true);
      if (stored) {
        claimed_files_.erase(event.source_file);  // the file stays for a later scan
      }
      return false;
    }
    queue_.push_back(std::move(event));
    queue_full_logged_ = false;
  }
  condition_.notify_one();
  return true;
}

void Kernel::MemoryEventsLoop() {
  // A batch size of 0 would never move an event out of the queue.
  const std::size_t batch_size = std::max<std::uint32_t>(params_.batch_size, 1);
  try {
    while (!boost::this_thread::interruption_requested()) {
      std::vector<Event> batch;
      {
        boost::unique_lock<boost::mutex> lock(mutex_);
        const auto deadline = boost::chrono::steady_clock::now() +
                              boost::chrono::nanoseconds(static_cast<std::int64_t>(params_.memory_processing_interval) *
                                                         60'000'000'000LL);
        condition_.wait_until(lock, deadline, [&] { return queue_.size() >= batch_size; });
        while (!queue_.empty() && batch.size() < batch_size) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      if (!batch.empty()) {
        boost::this_thread::disable_interruption no_interruption;
        ProcessEvents(batch);
      }
    }
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG("memory events processing interrupted");
  }
  boost::this_thread::disable_interruption no_interruption;
  ProcessUnsentEvents();
}

void Kernel::ProcessUnsentEvents() {
  LOG_DEBUG("");
  std::vector<Event> events;
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  ProcessEvents(events);
}

void Kernel::ProcessEvents(const std::vector<Event>& events) {
  LOG_DEBUG("");
  std::map<std::string, std::vector<Event>> groups;
  for (const auto& event : events) {
    groups[event.target_url].push_back(event);
  }
  for (const auto& [url, list] : groups) {
    bool sent = false;
    try {
      sent = ProcessTargetUrlEvents(url, list);
    } catch (const std::exception& e) {
      // Nothing here may end the worker: the events go to disk instead.
      LOG_ERROR("failed to process events. error={}", e.what());
    }
    for (const auto& event : list) {
      if (event.source_file.empty()) {
        if (!sent) {
          Spill(event);
        }
      } else if (sent) {
        RemoveEventFile(event.source_file);
      } else {
        // Still on disk: a later scan (or the next run) offers it again.
        ReleaseEventFile(event.source_file);
      }
    }
  }
}

bool Kernel::ProcessTargetUrlEvents(const std::string& target_url, const std::vector<Event>& events) {
  LOG_DEBUG("");
  if (!SendEvents(target_url, events)) {
    LOG_ERROR("failed to send event");
    return false;
  }
  if (params_.save_sent_events) {
    json array = json::array();
    for (const auto& event : events) {
      array.push_back(event.data);
    }
    SaveToFile(params_.sent_events_dir_path, array);
  }
  return true;
}

bool Kernel::SendEvents(const std::string& target_url, const std::vector<Event>& events) {
  if (events.empty()) {
    LOG_ERROR("empty events");
    return false;
  }
  json array = json::array();
  for (const auto& event : events) {
    array.push_back(event.data);
  }
  const std::string body = Dump(array);
  LOG_DEBUG("target_url={}. body={}", target_url, body);
  if (!upload_session_) {
    upload_session_ = std::make_unique<cpr::Session>();
    // At shutdown the upload under way ends with the budget.
    upload_session_->SetProgressCallback(
        cpr::ProgressCallback{[this](auto, auto, auto, auto) { return !ShutdownBudgetSpent(); }});
  }
  // Every upload is bounded; at shutdown also by what is left of the budget
  // (the progress callback ends an upload that began before it there).
  std::optional<std::chrono::milliseconds> limit = UploadLimit();
  if (!limit) {
    LOG_WARN("no time left to send events at shutdown. count={}", events.size());
    return false;
  }
  // The proxy discovery is waited for in slices, so that the start of
  // shutdown ends the wait too, not only the limit the upload began with. At
  // shutdown the wait ends with the first half of the budget: the upload
  // keeps the other half and goes without proxies, as after the discovery
  // limit (a discovery that hangs would otherwise leave no time to send).
  const auto discovery_end = std::chrono::steady_clock::now() + std::min(*limit, CprHelper::kProxyDiscoveryLimit);
  while (true) {
    auto wait_end = discovery_end;
    if (const std::int64_t deadline = shutdown_deadline_; deadline != 0) {
      const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShutdownBudget) / 2;
      wait_end = std::min(wait_end, std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline)) - half);
    }
    const auto slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wait_end - std::chrono::steady_clock::now()),
                                  std::chrono::milliseconds(0), kDiscoverySlice);
    if (CprHelper::TryGetProxies(cpr::Url{target_url}, slice)) {
      break;
    }
    if (std::chrono::steady_clock::now() >= wait_end) {
      LOG_WARN("proxy discovery has not ended in time: going without proxies. url={}", target_url);
      break;
    }
  }
  // What the wait left of the budget bounds the upload.
  limit = UploadLimit();
  if (!limit) {
    LOG_WARN("no time left to send events at shutdown. count={}", events.size());
    return false;
  }
  upload_session_->SetConnectTimeout(cpr::ConnectTimeout{std::min(*limit, kConnectTimeout)});
  upload_session_->SetTimeout(cpr::Timeout{*limit});
  const auto response = CprHelper::PostWithSystemProxies(
      *upload_session_, cpr::Url{target_url},
      cpr::Header{{"User-Agent", params_.user_agent}, {"Content-Type", "application/json"},
                  {"Authorization", params_.auth}},
      cpr::Ssl(cpr::ssl::VerifyPeer{params_.verify_peer}), cpr::Body{body}, std::chrono::milliseconds(0));
  if (response.status_code != 200) {
    LOG_ERROR("failed to send events. status_code={}. text={}, error={}", response.status_code,
              Logging::Quote(response.text), response.error.message);
    return false;
  }
  LOG_DEBUG("events sent. duration={}", response.elapsed);
  return true;
}

void Kernel::RemoveEventFile(const fs::path& path) {
  DWORD error = ERROR_SUCCESS;
  if (RemoveEntry(path, error)) {
    LOG_DEBUG("file deleted successfully. file_path={}", StringHelper::ToUtf8(path));
    boost::unique_lock<boost::mutex> lock(mutex_);
    claimed_files_.erase(path);
    return;
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    LOG_WARN("file doesn't exist. path={}", StringHelper::ToUtf8(path));
    boost::unique_lock<boost::mutex> lock(mutex_);
    claimed_files_.erase(path);
    return;
  }
  LOG_ERROR("failed to delete file. file_path={}. error={}", StringHelper::ToUtf8(path), error);
  if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to schedule file removal. file_path={}. error={}", StringHelper::ToUtf8(path), error);
  }
  // Whether or not the restart takes it, the file is not read again in this
  // run: its event may have been sent already.
  boost::unique_lock<boost::mutex> lock(mutex_);
  claimed_files_.insert(path);
}

void Kernel::ReleaseEventFile(const fs::path& path) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  claimed_files_.erase(path);
}

// A process that ended while saving leaves the event's temporary file beside
// the folder: a complete one is moved in, anything else is removed.
void Kernel::RecoverOrphanTemporaryFiles() {
  const fs::path& directory = params_.unsent_events_dir_path;
  if (!directory.has_parent_path()) {
    return;
  }
  std::error_code ec;
  std::vector<fs::path> orphans;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(directory.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!IsSaveTemporaryName(it->path().filename().wstring()) || !it->is_regular_file(entry_ec)) {
      continue;
    }
    const auto written = it->last_write_time(entry_ec);
    if (!entry_ec && now - written >= kOrphanAge) {
      orphans.push_back(it->path());
    }
  }
  for (const auto& orphan : orphans) {
    boost::this_thread::interruption_point();
    if (LoadEvent(orphan)) {
      fs::create_directories(directory, ec);
      const fs::path target = directory / orphan.stem();
      if (MoveFileExW(orphan.c_str(), target.c_str(), 0)) {
        LOG_INFO("recovered an unsent event. file_path={}", StringHelper::ToUtf8(target));
        continue;
      }
      LOG_ERROR("failed to recover an unsent event. file_path={}. error={}", StringHelper::ToUtf8(orphan),
                GetLastError());
    }
    DWORD error = ERROR_SUCCESS;
    if (RemoveEntry(orphan, error)) {
      LOG_INFO("removed an incomplete event file. file_path={}", StringHelper::ToUtf8(orphan));
    } else {
      LOG_ERROR("failed to remove an incomplete event file. file_path={}. error={}", StringHelper::ToUtf8(orphan),
                error);
    }
  }
}

void Kernel::ScanUnsentEvents() {
  const auto& directory = params_.unsent_events_dir_path;
  std::error_code ec;
  if (!fs::exists(directory, ec)) {
    return;
  }
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    boost::this_thread::interruption_point();
    // Only when the folder has no parent do the spill files lie in it.
    if (!detail::IsSpillFileName(it->path().filename().wstring())) {
      paths.push_back(it->path());
    }
  }
  LOG_DEBUG("unsent events count={}", paths.size());
  for (const auto& path : paths) {
    boost::this_thread::interruption_point();
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      if (claimed_files_.count(path) != 0) {
        continue;
      }
    }
    auto event = LoadEvent(path);
    if (!event) {
      RemoveEventFile(path);
      continue;
    }
    // The file stays until the upload is accepted; a full queue leaves it
    // for a later scan.
    event->source_file = path;
    bool log_full = false;
    if (AddEventToQueue(*event, log_full)) {
      LOG_DEBUG("queued stored event. file_path={}", StringHelper::ToUtf8(path));
    } else if (log_full) {
      LOG_WARN("unable to add event to queue due to limit reached");
    }
  }
}

void Kernel::FilesystemEventsLoop() {
  while (!boost::this_thread::interruption_requested()) {
    try {
      RecoverOrphanTemporaryFiles();
      SplitSpillFiles();
      ScanUnsentEvents();
    } catch (const std::exception& e) {
      LOG_ERROR("failed to iterate directory. error={}", e.what());
    }
    boost::this_thread::sleep_for(boost::chrono::minutes(params_.filesystem_processing_interval));
  }
}

}  // namespace Analytics
