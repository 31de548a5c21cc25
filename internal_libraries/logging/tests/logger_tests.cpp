/*
 * Tests for the logging library's file names, level parsing, logger set-up, early records,
 * clean-up of old log files, size limit and Quote. Each LoggerTest gets a fresh temporary folder;
 * SetupLogger installs a new default spdlog logger that writes to a file there, and TearDown drops
 * every logger so the file is closed before TempDir removes the folder. Tests read the log file
 * back with ReadFile while the logger still has it open. The Counted formatter shows whether a
 * filtered record had its arguments formatted.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging/log.h"
#include "logging/logger.h"
#include "logging/quote.h"
#include "testing/host_link.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

// Counts how often a value was formatted, to prove filtered records format nothing.
struct Counted {
  // Points at an int owned by the test; each formatting of this value adds one to it.
  int* count;
};

}  // namespace

// Inherits the string formatter's parsing, so "{}" is accepted; the output is always "counted",
// whatever the count.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const Counted& value, Context& ctx) const {
    // Runs only if the logging macro actually formats its arguments, which is what
    // FilteredRecordsFormatNothing measures.
    ++*value.count;
    return fmt::formatter<std::string>::format("counted", ctx);
  }
};

namespace {

using Testing::ReadFile;

// temp_ is declared before dir_, so dir_ is copied from a path that already exists; TearDown runs
// before the members are destroyed, so the file is closed before the folder is removed.
class LoggerTest : public ::testing::Test {
 protected:
  // The log files are closed before the folder goes.
  void TearDown() override {
    // Both steps are needed: the registry and the default pointer each hold a reference to the
    // logger, and its file stays open until the last one goes.
    spdlog::drop_all();
    spdlog::set_default_logger(nullptr);
  }

  // Walks subfolders too and skips folders themselves, so the clean-up tests count files at every
  // depth; the order is unspecified, so Files()[0] is only meaningful when there is one file.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  // Creates missing parent folders, and the explicit write time lets the tests decide which files
  // the clean-up sees as oldest.
  void Touch(const fs::path& path, fs::file_time_type time) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "old";
    fs::last_write_time(path, time);
  }

  // The defaults are 20 MiB (20 × 1024 × 1024), 20 files kept and level 0, which LevelFromText
  // gives for "trace".
  Logging::LoggerConfig Config(uint32_t maxSize = 20971520, uint32_t kept = 20, int32_t level = 0) const {
    Logging::LoggerConfig config;
    config.logDirectory = dir_;
    config.level = level;
    config.maxFileSize = maxSize;
    config.filesKept = kept;
    return config;
  }

  Testing::TempDir temp_{L"quorra-log-test-"};
  fs::path dir_ = temp_.path();
};

TEST(LogFileName, FollowsTheRunsStartTimeModuleAndPid) {
  std::tm time{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 appears as month 12 in the expected name.
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 10;
  time.tm_hour = 2;
  time.tm_min = 41;
  time.tm_sec = 7;
  // Only the last extension is dropped ("setup.beta" stays); a null time gives the
  // "-invalid-date-" prefix, and a name that starts with a dot or has no dot is kept whole.
  EXPECT_EQ(Logging::MakeLogFileName(L"C:\\apps\\setup.beta.exe", 4711, &time),
            L"2026.12.10_02.41.07_setup.beta_pid=4711.txt");
  EXPECT_EQ(Logging::MakeLogFileName(L"C:\\apps\\setup.beta.exe", 4711, nullptr),
            L"-invalid-date-setup.beta_pid=4711.txt");
  EXPECT_EQ(Logging::MakeLogFileName(L"C:\\apps\\.hidden", 7, nullptr), L"-invalid-date-.hidden_pid=7.txt");
  EXPECT_EQ(Logging::MakeLogFileName(L"C:\\apps\\plain", 7, nullptr), L"-invalid-date-plain_pid=7.txt");
}

TEST(LogFileName, ALongModuleNameIsCutButThePidStays) {
  // A module path of more than MAX_PATH characters with a long file name.
  const std::wstring stem(280, L's');
  const std::wstring module = L"C:\\apps\\" + std::wstring(40, L'd') + L"\\" + stem + L".exe";
  ASSERT_GE(module.size(), 260u);
  // 4294967295 is the largest 32-bit value and so the longest pid text: the 19-character suffix
  // must survive while the stem is cut to fit 255.
  const std::wstring name = Logging::MakeLogFileName(module, 4294967295UL, nullptr);
  EXPECT_LE(name.size(), 255u);
  // The 20 characters are the 14 of "-invalid-date-" followed by 6 of the stem.
  EXPECT_EQ(name.substr(0, 20), L"-invalid-date-ssssss");
  EXPECT_EQ(name.substr(name.size() - 19), L"_pid=4294967295.txt");
  EXPECT_EQ(name.find(L'\0'), std::wstring::npos);
}

TEST(LogLevel, FromTextAndEnvironment) {
  const std::pair<const char*, int> cases[] = {{"trace", 0}, {"DEBUG", 1}, {"Info", 2}, {"warn", 3},
                                               {"error", 4}, {"verbose", 2}, {"", 2}, {"warning", 2}};
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(Logging::LevelFromText(text), level) << text;
  }
  _putenv_s("CORVANE_LOG_LEVEL", "DEBUG");
  EXPECT_EQ(Logging::LevelFromEnvironment(), 1);
  _putenv_s("CORVANE_LOG_LEVEL", "verbose");
  EXPECT_EQ(Logging::LevelFromEnvironment(), 2);
  _putenv_s("CORVANE_LOG_LEVEL", "");  // removes the variable
  EXPECT_EQ(Logging::LevelFromEnvironment(), 2);
}

TEST_F(LoggerTest, WritesEachRecordToDiskAtOnceWithSourceAndFunction) {
  Logging::SetupLogger(Config());
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::wstring name = files[0].filename().wstring();
  const std::wstring suffix = L"_pid=" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  EXPECT_NE(name.find(L"logging_tests" + suffix), std::wstring::npos) << files[0];
  // 20 is the length of the time part "YYYY.MM.DD_HH.MM.SS_": 4 + 2 + 2 + 2 + 2 + 2 digits plus 6
  // separators.
  EXPECT_EQ(name.size(), 20 + std::wstring(L"logging_tests").size() + suffix.size());

  // Takes the line of the LOG_INFO below, since the record carries its own source line.
  const int line = __LINE__ + 1;
  LOG_INFO("failed to save. error={}", 5);
  // Read while the logger still holds the file: the record must already be there.
  const std::string text = ReadFile(files[0]);
  EXPECT_NE(text.find("[info] "), std::string::npos) << text;
  EXPECT_NE(text.find("[internal_libraries\\logging\\tests\\logger_tests.cpp:" + std::to_string(line) + "][TestBody]: "
                      "failed to save. error=5"),
            std::string::npos)
      << text;
  // The logger's name is a fresh random UUID.
  EXPECT_EQ(spdlog::default_logger()->name().size(), 36u);
}

TEST_F(LoggerTest, FilteredRecordsFormatNothing) {
  // Level 2 removes debug and trace before their arguments are formatted; warn passes and formats
  // exactly once.
  Logging::SetupLogger(Config(20971520, 20, 2));
  int formatted = 0;
  LOG_DEBUG("value={}", Counted{&formatted});
  LOG_TRACE("value={}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  LOG_WARN("value={}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  const std::string text = ReadFile(Files()[0]);
  EXPECT_EQ(text.find("[debug]"), std::string::npos);
  EXPECT_NE(text.find("[warning]"), std::string::npos);
}

TEST_F(LoggerTest, RecordsFromBeforeTheFileExistsAreWrittenFirst) {
  // Holds records in memory until SetupLogger creates the file; the folder must still be empty at
  // that point.
  Logging::KeepEarlyRecords();
  LOG_WARN("made the log folder safe");
  LOG_DEBUG("filtered by the file's level");
  EXPECT_TRUE(Files().empty());
  Logging::SetupLogger(Config(20971520, 20, 2));
  LOG_INFO("after the set-up");
  const std::string text = ReadFile(Files()[0]);
  const std::string record = "[TestBody]: made the log folder safe";
  const auto early = text.find(record);
  ASSERT_NE(early, std::string::npos) << text;
  EXPECT_LT(early, text.find("after the set-up")) << text;
  EXPECT_EQ(text.find(record, early + 1), std::string::npos) << text;  // once
  // The buffered debug record is still checked against the file's level 2 when it is written out,
  // so it never appears.
  EXPECT_EQ(text.find("filtered by"), std::string::npos) << text;
}

TEST_F(LoggerTest, CleanupKeepsTheNewestFilesOfAnyNameAndDepth) {
  // 24 old files (newest first: old-00 is the newest), some in subfolders and
  // of other names; with the new file that makes 25, of which 20 stay.
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> old;
  for (int i = 0; i < 24; ++i) {
    fs::path path = dir_;
    if (i % 3 == 1) {
      path /= "sub";
    } else if (i % 3 == 2) {
      path /= "sub/deeper";
    }
    path /= fmt::format("old-{:02}{}", i, i % 2 == 0 ? ".txt" : ".dmp");
    Touch(path, now - std::chrono::hours(1 + i));
    old.push_back(path);
  }
  Logging::SetupLogger(Config());
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(fs::exists(old[i]), i < 19) << old[i];
  }
  EXPECT_EQ(Files().size(), 20u);
}

TEST_F(LoggerTest, NothingIsDeletedWhenFewerFilesThanKept) {
  // One old file and the new one make 2, which is not more than the 2 kept, so nothing goes.
  Touch(dir_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));
  Logging::SetupLogger(Config(20971520, 2));
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(LoggerTest, KeepingOneLeavesOnlyTheCurrentFile) {
  for (int i = 0; i < 3; ++i) {
    Touch(dir_ / fmt::format("x{}.txt", i), fs::file_time_type::clock::now() - std::chrono::hours(1 + i));
  }
  // With one kept, all three old files go, yet the new file still takes records afterwards.
  Logging::SetupLogger(Config(20971520, 1));
  LOG_INFO("still writable");
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("still writable"), std::string::npos);
}

TEST_F(LoggerTest, CleanupNeverDeletesThroughALink) {
  // Old files elsewhere that links in (or at) the log folder lead to.
  Testing::TempDir outside(L"quorra-log-outside-");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  const fs::path victim = outside.path() / "victim.txt";
  Touch(victim, old);
  Touch(outside.path() / "old.txt", old);

  {
    // A link to a file inside the folder (Wine shows it as a plain file).
    Touch(dir_ / "own.txt", old);
    const Testing::HostLink link(dir_ / "linked.txt", victim);
    ASSERT_TRUE(link.made());
    ASSERT_NE(link.attributes(), INVALID_FILE_ATTRIBUTES);
    Logging::SetupLogger(Config(20971520, 1));
    // Closes the log file while the link and its folder still exist, before the block ends and the
    // link is removed.
    spdlog::drop_all();
    spdlog::set_default_logger(nullptr);
    // own.txt is deleted under keep-one, but the victim that linked.txt leads to must still exist
    // after the block.
    EXPECT_FALSE(fs::exists(dir_ / "own.txt"));
  }
  EXPECT_TRUE(fs::exists(victim));

  {
    // The log folder itself is a link: nothing below it is touched.
    const fs::path linkedLogs = dir_ / "logs";
    const Testing::HostLink link(linkedLogs, outside.path());
    ASSERT_TRUE(link.isDirectoryLink()) << link.attributes();
    Logging::LoggerConfig config = Config(20971520, 1);
    config.logDirectory = linkedLogs;
    // The log folder is itself a link, so clean-up refuses and old.txt survives even with one
    // kept; the new log file is written through the link into outside.
    Logging::SetupLogger(config);
    LOG_INFO("written");
    spdlog::drop_all();
    spdlog::set_default_logger(nullptr);
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside.path() / "old.txt"));
  // The refusal is in the new log file (which went to the link's target).
  bool refusalLogged = false;
  for (const auto& entry : fs::directory_iterator(outside.path())) {
    refusalLogged = refusalLogged || ReadFile(entry.path()).find("log clean-up refused") != std::string::npos;
  }
  EXPECT_TRUE(refusalLogged);
}

TEST_F(LoggerTest, FileIsEmptiedAtTheSizeLimitWithoutASecondFile) {
  const uint32_t limit = 4096;
  Logging::SetupLogger(Config(limit));
  // Each of the 200 records is checked at once: still one file, never over 4096 bytes, so the file
  // is emptied and no second file is started.
  for (int i = 0; i < 200; ++i) {
    LOG_INFO("record number {:04} with some padding to fill the file", i);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_LE(fs::file_size(files[0]), limit);
  }
  const std::string text = ReadFile(Files()[0]);
  EXPECT_NE(text.find("record number 0199"), std::string::npos);
  EXPECT_EQ(text.find("record number 0000"), std::string::npos);
}

TEST_F(LoggerTest, ARecordFarOverTheFileSizeIsCutAndTheEarlierOnesStay) {
  const uint32_t limit = 16384;
  Logging::SetupLogger(Config(limit));
  LOG_INFO("first record");
  // The full text is the 22-character prefix plus 1048576 bytes, 1048598 in all; the cut keeps a
  // quarter of 16384, i.e. 4096 bytes, so 4074 of them are 'x'.
  const std::string body(1048576, 'x');
  LOG_ERROR("failed to parse. text={}", body);
  LOG_INFO("last record");

  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_LE(fs::file_size(files[0]), limit);
  const std::string text = ReadFile(files[0]);
  EXPECT_NE(text.find("first record"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("last record"), std::string::npos) << text.substr(0, 300);
  // The record's text is cut to a quarter of the file and says its length.
  const std::string kept = "failed to parse. text=" + std::string(4096 - 22, 'x');
  EXPECT_NE(text.find(kept + "... (1048598 bytes, first 4096 shown)"), std::string::npos);
}

TEST(Quote, ShortTextWholeLongTextCutWithItsLength) {
  // The default limit is 4096: text of exactly that length stays whole, and one byte more triggers
  // the cut with its length note.
  EXPECT_EQ(Logging::Quote(""), "");
  EXPECT_EQ(Logging::Quote(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(Logging::Quote(std::string(4097, 'a')), std::string(4096, 'a') + "... (4097 bytes, first 4096 shown)");
  EXPECT_EQ(Logging::Quote("abcdef", 3), "abc... (6 bytes, first 3 shown)");
  // A cut never splits a UTF-8 sequence: "\xC3\xA9" is one character.
  EXPECT_EQ(Logging::Quote("ab\xC3\xA9z", 3), "ab... (5 bytes, first 2 shown)");
  EXPECT_EQ(Logging::Quote("ab\xC3\xA9z", 4), "ab\xC3\xA9... (5 bytes, first 4 shown)");
}

}  // namespace
