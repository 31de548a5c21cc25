// The spill file: events that go to disk from a running kernel, appended by
// the spill worker, and split into stored files by the filesystem worker.
#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "analytics/kernel.h"
#include "files.h"
#include "impersonation_helper/handle_guard.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Analytics {

namespace fs = std::filesystem;
using nlohmann::json;
using StringHelper::ToUtf8;

namespace {

bool WriteAll(HANDLE file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

bool ReadAll(HANDLE file, std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!ReadFile(file, text.data() + done, chunk, &read, nullptr)) {
      return false;
    }
    if (read == 0) {
      text.resize(done);  // shorter than it said: what is there counts
      return true;
    }
    done += read;
  }
  return true;
}

// Writes one stored file of a split under its fixed name, through a
// temporary file beside the folder as SaveToFile does. The temporary name is
// known to whoever reads the spill file, so a leftover entry there is
// removed (never followed) and the file is created new, never opened.
bool WriteSplitFile(const fs::path& directory, const std::string& name, const std::string& text) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  const fs::path temporary = detail::StagingFolder(directory) / (name + ".tmp");
  const fs::path path = directory / name;
  DWORD error = ERROR_SUCCESS;
  detail::RemoveEntry(temporary, error);
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LOG_ERROR("failed to open file for writing. file_path={}. error={}", ToUtf8(temporary), GetLastError());
    return false;
  }
  const bool written = WriteAll(file, text);
  CloseHandle(file);
  if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    LOG_ERROR("failed to write file. file_path={}. error={}", ToUtf8(path), GetLastError());
    detail::RemoveEntry(temporary, error);
    return false;
  }
  return true;
}

// Bytes beyond ASCII widen to characters that the pattern refuses.
bool IsStoredName(const std::string& name) {
  return detail::IsStoredFileName(std::wstring(name.begin(), name.end()));
}

std::mutex g_spill_hook_mutex;
detail::SpillHook g_spill_hook;

void RunSpillHook(const fs::path& spill_file) {
  std::lock_guard lock(g_spill_hook_mutex);
  if (g_spill_hook) {
    g_spill_hook(spill_file);
  }
}

}  // namespace

void detail::SetSpillHook(SpillHook hook) {
  std::lock_guard lock(g_spill_hook_mutex);
  g_spill_hook = std::move(hook);
}

void Kernel::StartSpillProcessing() {
  LOG_DEBUG("");
  {
    boost::unique_lock<boost::mutex> lock(spill_mutex_);
    spill_worker_running_ = true;
  }
  try {
    spill_thread_ = boost::thread([this] { SpillEventsLoop(); });
  } catch (...) {
    boost::unique_lock<boost::mutex> lock(spill_mutex_);
    spill_worker_running_ = false;
    throw;
  }
}

void Kernel::StopSpillProcessing() {
  LOG_DEBUG("");
  {
    boost::unique_lock<boost::mutex> lock(spill_mutex_);
    spill_worker_running_ = false;
  }
  spill_condition_.notify_one();
  if (spill_thread_.joinable()) {
    spill_thread_.join();
  }
}

void Kernel::Spill(Event event) {
  {
    boost::unique_lock<boost::mutex> lock(spill_mutex_);
    if (spill_worker_running_) {
      spilled_.push_back(std::move(event));
      lock.unlock();
      spill_condition_.notify_one();
      return;
    }
  }
  LogQueueFull();
  SpillEvents({std::move(event)});
}

void Kernel::LogQueueFull() {
  if (queue_full_to_log_.exchange(false)) {
    LOG_WARN("unable to add event to queue due to limit reached");
  }
}

// Takes what was handed over, all at once, until asked to stop; what is
// handed over before the stop is still written.
void Kernel::SpillEventsLoop() {
  while (true) {
    std::deque<Event> taken;
    bool running = true;
    {
      boost::unique_lock<boost::mutex> lock(spill_mutex_);
      spill_condition_.wait(lock, [&] { return !spilled_.empty() || !spill_worker_running_; });
      taken.swap(spilled_);
      running = spill_worker_running_;
    }
    LogQueueFull();
    if (!taken.empty()) {
      SpillEvents(std::vector<Event>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())));
    } else if (!running) {
      return;
    }
  }
}

void Kernel::SpillEvents(const std::vector<Event>& events) {
  // One line per event: its stored form and the name its stored file will
  // have. The hash and the time of the first save are fixed here.
  std::vector<std::pair<std::string, const Event*>> lines;
  lines.reserve(events.size());
  for (const auto& event : events) {
    try {
      Event copy = event;
      if (copy.hash.empty()) {
        copy.hash = CalculateEventHash(copy.data);
      }
      if (copy.timestamp == 0) {
        copy.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      }
      json document;
      to_json(document, copy);
      lines.emplace_back(Dump(json{{"event", document}, {"name", detail::NewStoredFileName()}}) + "\n", &event);
    } catch (const std::exception& e) {
      LOG_ERROR("failed to save event. error={}. event={}", e.what(), event);
    }
  }
  boost::unique_lock<boost::mutex> lock(spill_file_mutex_);
  std::string chunk;
  std::vector<const Event*> chunk_events;
  auto flush = [&] {
    if (!chunk.empty() && !AppendToSpillFile(chunk)) {
      for (const Event* event : chunk_events) {
        SaveEvent(*event);
      }
    }
    chunk.clear();
    chunk_events.clear();
  };
  for (const auto& [line, event] : lines) {
    if (chunk.size() + line.size() > kSpillFileLimit) {
      flush();
    }
    if (line.size() > kSpillFileLimit) {
      SaveEvent(*event);  // a file of its own; the scan judges its size
      continue;
    }
    chunk += line;
    chunk_events.push_back(event);
  }
  flush();
  LOG_DEBUG("events spilled. count={}. file_path={}", lines.size(), ToUtf8(spill_file_path_));
}

// With spill_file_mutex_ held. False when the text is not in the file (a
// write cut short is taken back, so that no line is there twice).
bool Kernel::AppendToSpillFile(const std::string& text) {
  if (spill_file_ != nullptr && spill_file_size_ + text.size() > kSpillFileLimit) {
    CloseHandle(spill_file_);
    spill_file_ = nullptr;
  }
  if (spill_file_ == nullptr) {
    const fs::path folder = detail::StagingFolder(params_.unsent_events_dir_path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A new random name, created new: nothing that another user put in the
    // folder is opened. No sharing: a split leaves it alone while we write.
    spill_file_path_ = folder / (boost::uuids::to_string(boost::uuids::random_generator()()) + ".spill");
    HANDLE file = CreateFileW(spill_file_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      LOG_ERROR("failed to open file for writing. file_path={}. error={}", ToUtf8(spill_file_path_), GetLastError());
      return false;
    }
    spill_file_ = file;
    spill_file_size_ = 0;
  }
  RunSpillHook(spill_file_path_);
  if (WriteAll(spill_file_, text)) {
    spill_file_size_ += text.size();
    return true;
  }
  LOG_ERROR("failed to write file. file_path={}. error={}", ToUtf8(spill_file_path_), GetLastError());
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(spill_file_size_);
  if (!SetFilePointerEx(spill_file_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(spill_file_)) {
    // Some of these lines may stay: they are split with the rest and may
    // then arrive twice, which beats losing them.
    LOG_ERROR("failed to take back a write cut short. file_path={}. error={}", ToUtf8(spill_file_path_),
              GetLastError());
    CloseHandle(spill_file_);
    spill_file_ = nullptr;
    return true;
  }
  CloseHandle(spill_file_);
  spill_file_ = nullptr;
  return false;
}

void Kernel::CloseSpillFile() {
  boost::unique_lock<boost::mutex> lock(spill_file_mutex_);
  if (spill_file_ != nullptr) {
    CloseHandle(spill_file_);
    spill_file_ = nullptr;
  }
}

std::size_t Kernel::SplitSpillFiles() {
  CloseSpillFile();
  const fs::path folder = detail::StagingFolder(params_.unsent_events_dir_path);
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (detail::IsSpillFileName(it->path().filename().wstring())) {
      paths.push_back(it->path());
    }
  }
  std::size_t written = 0;
  for (const auto& path : paths) {
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      if (claimed_files_.count(path) != 0) {
        continue;
      }
    }
    written += SplitSpillFile(path);
  }
  return written;
}

std::size_t Kernel::SplitSpillFile(const fs::path& path) {
  // A folder or a link is not one we wrote: removed itself, never followed
  // (it may not open for writing at all).
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    LOG_ERROR("not a file. file_path={}", ToUtf8(path));
    DWORD error = ERROR_SUCCESS;
    if (!detail::RemoveEntry(path, error)) {
      LOG_ERROR("failed to delete file. file_path={}. error={}", ToUtf8(path), error);
      boost::unique_lock<boost::mutex> lock(mutex_);
      claimed_files_.insert(path);  // not looked at again in this run
    }
    return 0;
  }
  // Without sharing: a kernel that still writes the file holds it, and then
  // it is left for a later cycle. Links are opened as themselves.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
      LOG_DEBUG("spill file in use. file_path={}", ToUtf8(path));
    } else {
      LOG_ERROR("failed to open spill file. file_path={}. error={}", ToUtf8(path), error);
    }
    return 0;
  }
  ImpersonationHelper::HandleGuard closer(file);
  auto remove = [&] {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition))) {
      return;
    }
    // Emptied instead: its lines must not be split a second time.
    LOG_ERROR("failed to delete file. file_path={}. error={}", ToUtf8(path), GetLastError());
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      LOG_ERROR("failed to empty a split spill file. file_path={}. error={}", ToUtf8(path), GetLastError());
      boost::unique_lock<boost::mutex> lock(mutex_);
      claimed_files_.insert(path);
    }
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    LOG_ERROR("failed to query spill file. file_path={}. error={}", ToUtf8(path), GetLastError());
    return 0;
  }
  // A folder, a link, or a file with other names elsewhere is not one we
  // wrote.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    LOG_ERROR("not a file. file_path={}", ToUtf8(path));
    remove();
    return 0;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kSpillFileLimit) {
    LOG_ERROR("spill file size is greater than limit. file_size={}. limit={}", size, kSpillFileLimit);
    remove();
    return 0;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!ReadAll(file, text)) {
    LOG_ERROR("failed to read spill file. file_path={}. error={}", ToUtf8(path), GetLastError());
    return 0;
  }
  std::size_t written = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    boost::this_thread::interruption_point();
    const std::string_view line(text.data() + start, end - start);
    // A record nests two levels: anything deeper is refused before parsing,
    // which recurses once per level.
    json record = NestsDeeperThan(line, 2) ? json() : json::parse(line, nullptr, false);
    const bool valid = record.is_object() && record.contains("name") && record["name"].is_string() &&
                       record.contains("event") && record["event"].is_object() &&
                       IsStoredName(record["name"].get_ref<const std::string&>());
    if (!valid) {
      LOG_ERROR("invalid spill record. file_path={}. offset={}", ToUtf8(path), start);
      continue;
    }
    if (WriteSplitFile(params_.unsent_events_dir_path, record["name"].get<std::string>(),
                       Dump(record["event"], 2))) {
      ++written;
    }
  }
  if (start < text.size()) {
    LOG_WARN("incomplete spill record dropped (its run ended while writing it). file_path={}", ToUtf8(path));
  }
  remove();
  LOG_DEBUG("spill file split. file_path={}. stored={}", ToUtf8(path), written);
  return written;
}

}  // namespace Analytics
