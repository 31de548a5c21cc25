// Event files: saving with a hash and first-save time, loading with checks.
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "analytics/kernel.h"
#include "files.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards the save hook, because SetSaveHook may replace it while a save on another thread is
// running it.
std::mutex g_save_hook_mutex;
detail::SaveHook g_save_hook;

// The hook runs while the lock is held, after the temporary file is opened and before any text is
// written to it, on the thread that saves; while it runs, SetSaveHook waits.
void RunSaveHook(const fs::path& temporary, std::ofstream& file) {
  std::lock_guard lock(g_save_hook_mutex);
  if (g_save_hook) {
    g_save_hook(temporary, file);
  }
}

// Whole seconds since the epoch on the system clock, the same scale as the timestamp that
// SaveEvent stamps and LoadEvent compares.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Turns the microsecond UTC time into a file name: '.' and ':' become '_', so "T03:04:05.123456"
// gives "T03_04_05_123456", and a random UUID follows, so two names made in the same microsecond
// still differ.
std::string detail::NewStoredFileName() {
  std::string name = Kernel::GetTimestamp();
  boost::replace_all(name, ".", "_");
  boost::replace_all(name, ":", "_");
  return name + "_" + boost::uuids::to_string(boost::uuids::random_generator()());
}

void detail::SetSaveHook(SaveHook hook) {
  std::lock_guard lock(g_save_hook_mutex);
  g_save_hook = std::move(hook);
}

std::string Kernel::GetTimestamp() {
  const auto text = boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::universal_time());
  LOG_TRACE("timestamp={}", text);
  return text;
}

// MD5 hex of the compact dump of data followed by the salt; LoadEvent recomputes it, so a
// different salt or dump format makes every stored file fail its check.
std::string Kernel::CalculateEventHash(const json& data) const {
  return GetMd5Hex(Dump(data) + params_.event_hash_salt);
}

// Hash and time are set only when missing, so an event saved again keeps its first save time and
// its age counts from then; errors are logged, never thrown, and SaveToFile's result is not looked
// at.
void Kernel::SaveEvent(const Event& event) {
  LOG_DEBUG("event={}", event);
  try {
    Event copy = event;
    if (copy.hash.empty()) {
      copy.hash = CalculateEventHash(copy.data);
    }
    if (copy.timestamp == 0) {
      copy.timestamp = NowSeconds();
    }
    json document;
    to_json(document, copy);
    SaveToFile(params_.unsent_events_dir_path, document);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to save event. error={}. event={}", e.what(), event);
  }
}

// False on any failure, with the temporary file removed; true only after the rename put the file
// in place.
bool Kernel::SaveToFile(const fs::path& directory, const json& document) {
  fs::path temporary;
  try {
    const std::string text = Dump(document, 2);
    LOG_DEBUG("json={}", text);
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
      fs::create_directories(directory, ec);
    }
    const std::string name = detail::NewStoredFileName();
    const fs::path path = directory / name;
    LOG_DEBUG("file_path={}", StringHelper::ToUtf8(path));

    // Written beside the directory and renamed into it, so that a scan of the
    // directory never sees a half-written file.
    temporary = detail::StagingFolder(directory) / (name + ".tmp");
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
      LOG_ERROR("failed to open file for writing. file_path={}", StringHelper::ToUtf8(path));
      return false;
    }
    RunSaveHook(temporary, file);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // close flushes the stream, so fail() here catches a failed write as well as a failed flush.
    if (file.fail()) {
      LOG_ERROR("failed to write file. file_path={}", StringHelper::ToUtf8(temporary));
      fs::remove(temporary, ec);
      return false;
    }
    // A failed rename throws and is handled below, where the temporary file is removed.
    fs::rename(temporary, path);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to save sent event. error={}", e.what());
    if (!temporary.empty()) {
      std::error_code ec;
      fs::remove(temporary, ec);
    }
    return false;
  }
}

std::optional<Event> Kernel::LoadEvent(const fs::path& file) {
  LOG_DEBUG("file_path={}", StringHelper::ToUtf8(file));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    LOG_ERROR("not a file. file_path={}", StringHelper::ToUtf8(file));
    return std::nullopt;
  }
  // A size that cannot be read becomes the largest value, so the file is refused by the limit
  // rather than read.
  auto size = fs::file_size(file, ec);
  if (ec) {
    size = static_cast<std::uintmax_t>(-1);
  }
  if (size > params_.unsent_event_file_size_limit) {
    LOG_ERROR("event file size is greater than limit. file_size={}. unsent_event_file_size_limit={}", size,
              params_.unsent_event_file_size_limit);
    return std::nullopt;
  }
  try {
    std::ifstream stream(file);
    if (!stream) {
      throw std::runtime_error("failed to open file");
    }
    std::stringstream content;
    content << stream.rdbuf();
    const std::string text = content.str();
    // Nesting is checked before anything recurses over the document: a deep
    // one would overflow this thread's stack on every start.
    bool too_deep = NestsDeeperThan(text, kMaxNesting);
    json document;
    if (!too_deep) {
      document = json::parse(text);
      too_deep = document.is_object() && document.contains("data") && document["data"].is_string() &&
                 NestsDeeperThan(document["data"].get_ref<const std::string&>(), kMaxNesting);
    }
    if (too_deep) {
      LOG_ERROR("event nests deeper than {} levels. file_path={}", kMaxNesting, StringHelper::ToUtf8(file));
      return std::nullopt;
    }
    Event event;
    from_json(document, event);
    LOG_DEBUG("event={}", event);
    if (event.target_url.empty()) {
      LOG_ERROR("no target url");
      return std::nullopt;
    }
    // A mismatch refuses a file whose data was changed or that was saved with another salt.
    if (CalculateEventHash(event.data) != event.hash) {
      LOG_ERROR("hash is invalid");
      return std::nullopt;
    }
    LOG_DEBUG("event hash is valid");
    const std::int64_t now = NowSeconds();
    // A timestamp in the future gives a negative difference, so only events older than
    // max_event_age are refused.
    const std::int64_t diff = now - event.timestamp;
    LOG_DEBUG("current_time={}. diff={}", now, diff);
    if (diff > params_.max_event_age) {
      LOG_DEBUG("event is old");
      return std::nullopt;
    }
    return event;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to load unsent event. error={}", e.what());
    return std::nullopt;
  }
}

}  // namespace Analytics
