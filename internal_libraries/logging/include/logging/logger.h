#pragma once
// Set-up of the program's log file: one file per run in the log directory,
// emptied when it reaches its size limit, every record flushed at once. A
// record's text is cut to a quarter of that limit (at most 64 KiB), so one long
// record never empties the file of the records before it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace Logging {

struct LoggerConfig {
  std::filesystem::path logDirectory;
  int32_t level = 2;                  // 0 trace, 1 debug, 2 info, 3 warn, 4 error
  uint32_t maxFileSize = 20971520;    // the file is emptied at this size
  uint32_t filesKept = 20;            // log files that survive the clean-up, the new one included
  bool console = false;               // give the process a console window first
};

// Keeps what is logged from now until SetupLogger in memory (its last 1000
// records), and SetupLogger writes that into the new file first: the start
// makes the log's own folder safe before the log may exist.
void KeepEarlyRecords();

// Installs the default logger over a fresh log file in config.logDirectory and
// deletes all but the newest config.filesKept files below that directory.
// Throws on failure.
void SetupLogger(const LoggerConfig& config);

// The level named by the text ("trace", "debug", "info", "warn", "error", any
// case); anything else means info (2).
int32_t LevelFromText(const std::string& text);

// The level named by the environment variable CORVANE_LOG_LEVEL.
int32_t LevelFromEnvironment();

// "<local start time>_<module stem>_pid=<pid>.txt"; a null time gives the date
// part "-invalid-date-".
std::wstring MakeLogFileName(const std::filesystem::path& modulePath, unsigned long pid,
                             const std::tm* localTime);

}  // namespace Logging
