#include "analytics/kernel.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include <boost/chrono.hpp>

#include "cpr-helper/cpr_helper.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Analytics {

namespace fs = std::filesystem;
using nlohmann::json;

Kernel::Kernel(const KernelParams& params, bool start_threads) : params_(params) {
  LOG_DEBUG("");
  ValidateParams();
  if (!start_threads) {
    return;
  }
  StartMemoryEventsProcessing();
  try {
    StartFilesystemEventsProcessing();
  } catch (...) {
    // The memory thread uses this object: it ends before the object goes.
    InterruptMemoryEventsProcessing();
    throw;
  }
}

Kernel::~Kernel() {
  LOG_DEBUG("");
  InterruptFilesystemEventsProcessing();
  InterruptMemoryEventsProcessing();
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
  if (!AddEventToQueue(record)) {
    SaveEvent(record);
  }
}

bool Kernel::AddEventToQueue(const Event& event) {
  LOG_DEBUG("event={}", event);
  {
    boost::unique_lock<boost::mutex> lock(mutex_);
    if (queue_.size() >= params_.max_queue_size) {
      lock.unlock();
      LOG_WARN("unable to add event to queue due to limit reached");
      return false;
    }
    queue_.push_back(event);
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
    if (!sent) {
      for (const auto& event : list) {
        SaveEvent(event);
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
  const auto response = CprHelper::PostWithSystemProxies(
      cpr::Url{target_url},
      cpr::Header{{"User-Agent", params_.user_agent}, {"Content-Type", "application/json"},
                  {"Authorization", params_.auth}},
      cpr::Ssl(cpr::ssl::VerifyPeer{params_.verify_peer}), cpr::Body{body});
  if (response.status_code != 200) {
    LOG_ERROR("failed to send events. status_code={}. text={}, error={}", response.status_code, response.text,
              response.error.message);
    return false;
  }
  LOG_DEBUG("events sent. duration={}", response.elapsed);
  return true;
}

void Kernel::RemoveEventFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    LOG_WARN("file doesn't exist. path={}", StringHelper::ToUtf8(path));
    return;
  }
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) {
    LOG_DEBUG("file deleted successfully. file_path={}", StringHelper::ToUtf8(path));
    return;
  }
  LOG_ERROR("failed to delete file. file_path={}. error={}", StringHelper::ToUtf8(path), ec.message());
  if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    LOG_ERROR("failed to schedule file removal. file_path={}. error={}", StringHelper::ToUtf8(path), GetLastError());
  }
  // Whether or not the restart takes it, the file is not read again in this
  // run: its event may already be queued.
  scheduled_for_removal_.insert(path);
}

void Kernel::FilesystemEventsLoop() {
  const auto& directory = params_.unsent_events_dir_path;
  while (!boost::this_thread::interruption_requested()) {
    std::error_code ec;
    if (fs::exists(directory, ec)) {
      try {
        std::vector<fs::path> paths;
        for (fs::directory_iterator it(directory), end; it != end; ++it) {
          boost::this_thread::interruption_point();
          paths.push_back(it->path());
        }
        LOG_DEBUG("unsent events count={}", paths.size());
        for (const auto& path : paths) {
          boost::this_thread::interruption_point();
          if (scheduled_for_removal_.count(path) != 0) {
            continue;
          }
          bool remove = true;
          if (auto event = LoadEvent(path)) {
            remove = AddEventToQueue(*event);
          }
          if (remove) {
            RemoveEventFile(path);
          }
        }
      } catch (const std::exception& e) {
        LOG_ERROR("failed to iterate directory. error={}", e.what());
      }
    }
    boost::this_thread::sleep_for(boost::chrono::minutes(params_.filesystem_processing_interval));
  }
}

}  // namespace Analytics
