#include "logging/logger.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "filesystem_helper/safe_remove.h"
#include "filesystem_helper/scan.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "string_helper/string_helper.h"

namespace Logging {
namespace {

// What KeepEarlyRecords collects until the log file exists.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& EarlyRecords() {
  static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  return sink;
}

// Cuts each record's text to a share of the file's size limit before the file
// sees it. Written whole, a record longer than the limit left a file that the
// next record emptied, and every earlier record of the run was lost with it.
class RecordLimitSink final : public spdlog::sinks::sink {
 public:
  RecordLimitSink(spdlog::sink_ptr file, std::size_t limit) : file_(std::move(file)), limit_(limit) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.payload.size() <= limit_) {
      file_->log(msg);
      return;
    }
    const std::string cut = Quote(std::string_view(msg.payload.data(), msg.payload.size()), limit_);
    spdlog::details::log_msg shortened = msg;
    shortened.payload = spdlog::string_view_t(cut.data(), cut.size());
    file_->log(shortened);
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr file_;
  std::size_t limit_;
};

// The longest record text a log file takes: a quarter of the file, at most 64 KiB.
std::size_t RecordLimit(std::uint32_t maxFileSize) {
  return std::min<std::size_t>(64 * 1024, maxFileSize / 4);
}

constexpr const char* kPattern = "[%D %H:%M:%S %e] [%^%l%$] [%t] [%@][%!]: %v";

std::filesystem::path ModuleFileName() {
  // The path may be longer than MAX_PATH; a cut one would name the wrong file.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::runtime_error("failed to get module file name. error=" + std::to_string(GetLastError()));
    }
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Deletes all but the `keep` newest files anywhere below `directory`. Never
// through a link: the folder may hold links planted to make an elevated
// clean-up delete files elsewhere.
void CleanupOldLogFiles(const std::filesystem::path& directory, unsigned keep) {
  using Clock = std::filesystem::file_time_type;
  if (FilesystemHelper::IsOrUnderReparsePoint(directory)) {
    LOG_WARN("log clean-up refused: '{}' is or lies under a link", StringHelper::ToUtf8(directory));
    return;
  }
  std::vector<std::pair<std::filesystem::path, Clock>> files;
  FilesystemHelper::ScanParams params{directory, L"*", 1, 0};
  FilesystemHelper::Scan(params, [&files](const std::filesystem::path& path, const WIN32_FIND_DATAW&) {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(path, ec);
    // An unreadable time counts as older than every other file.
    files.emplace_back(path, ec ? Clock::min() : time);
    return true;
  });
  if (keep >= files.size()) {
    return;
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = keep; i < files.size(); ++i) {
    FilesystemHelper::RemoveFileInTree(directory, files[i].first);
  }
}

}  // namespace

std::wstring MakeLogFileName(const std::filesystem::path& modulePath, unsigned long pid,
                             const std::tm* localTime) {
  std::wostringstream name;
  if (localTime != nullptr) {
    name << std::put_time(localTime, L"%Y.%m.%d_%H.%M.%S_");
  } else {
    name << L"-invalid-date-";
  }
  const std::wstring suffix = L"_pid=" + std::to_wstring(pid) + L".txt";
  // A file name has at most 255 characters: a long module name is cut, never
  // the pid that tells the runs apart.
  constexpr std::size_t kMaxName = 255;
  const std::wstring prefix = name.str();
  std::wstring stem = modulePath.stem().wstring();
  const std::size_t room = kMaxName > prefix.size() + suffix.size() ? kMaxName - prefix.size() - suffix.size() : 0;
  if (stem.size() > room) {
    stem.resize(room);
  }
  return prefix + stem + suffix;
}

int32_t LevelFromText(const std::string& text) {
  const std::string lowered = boost::algorithm::to_lower_copy(text);
  static const std::pair<const char*, int32_t> kLevels[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}};
  for (const auto& [name, level] : kLevels) {
    if (lowered == name) {
      return level;
    }
  }
  return 2;
}

int32_t LevelFromEnvironment() {
  const char* value = std::getenv("CORVANE_LOG_LEVEL");
  return LevelFromText(value != nullptr ? value : "");
}

void KeepEarlyRecords() {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  auto logger = std::make_shared<spdlog::logger>("early", sink);
  logger->set_level(spdlog::level::trace);
  EarlyRecords() = sink;
  spdlog::set_default_logger(std::move(logger));
}

void SetupLogger(const LoggerConfig& config) {
  if (config.console && !AllocConsole()) {
    throw std::runtime_error("Failed to create console");
  }

  const std::filesystem::path module = ModuleFileName();
  const unsigned long pid = GetCurrentProcessId();

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  const bool haveLocal = localtime_s(&local, &now) == 0;
  const std::filesystem::path file =
      config.logDirectory / MakeLogFileName(module, pid, haveLocal ? &local : nullptr);

  // No backup files: at the size limit the same file is emptied.
  auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      StringHelper::ToUtf8(file), config.maxFileSize, 0, true);
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<RecordLimitSink>(fileSink, RecordLimit(config.maxFileSize))};
  for (auto& s : sinks) {
    s->set_pattern(kPattern);
  }

  const std::string name = boost::uuids::to_string(boost::uuids::random_generator()());
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(static_cast<spdlog::level::level_enum>(config.level));
  logger->flush_on(spdlog::level::trace);
  if (auto early = std::exchange(EarlyRecords(), nullptr)) {
    for (const auto& record : early->last_raw()) {
      if (logger->should_log(record.level)) {
        for (auto& s : logger->sinks()) {
          s->log(record);
        }
      }
    }
    logger->flush();
  }
  spdlog::set_default_logger(std::move(logger));

  // After the set-up, so that what the clean-up refuses is in the new file.
  CleanupOldLogFiles(config.logDirectory, config.filesKept);
}

}  // namespace Logging
