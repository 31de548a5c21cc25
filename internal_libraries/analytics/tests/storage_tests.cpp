#include <functional>
#include <set>
#include <sstream>
#include <regex>

#include <boost/algorithm/string/case_conv.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/kernel.h"
#include "logging/log_capture.h"
#include "test_helpers.h"

namespace {

using namespace AnalyticsTest;
using Analytics::Event;
using Analytics::Kernel;
using nlohmann::json;
namespace fs = std::filesystem;

// Arrays nested `depth` levels deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The save hook for the life of the object.
class SaveHookScope {
 public:
  explicit SaveHookScope(Analytics::detail::SaveHook hook) { Analytics::detail::SetSaveHook(std::move(hook)); }
  ~SaveHookScope() { Analytics::detail::SetSaveHook({}); }
};

// The volume's file number: equal for the same file under any name.
std::uint64_t FileIndex(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return 0;
  }
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() : params_(MakeParams(dir_.path(), "https://a/b")), kernel_(params_, false) {}

  fs::path SaveOne(const Event& event) {
    kernel_.SaveEvent(event);
    auto files = ListDir(params_.unsent_events_dir_path);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }

  // A stored file written by hand, as another run or a damaged disk leaves it.
  fs::path WriteStored(const json& document) {
    fs::create_directories(dir_.path() / "in");
    const auto path = dir_.path() / "in" / ("f" + std::to_string(counter_++));
    WriteFile(path, document.dump(2));
    return path;
  }

  json ValidDocument(std::int64_t timestamp) {
    const json data = {{"k", "v"}};
    return {{"data", data.dump()},
            {"hash", kernel_.CalculateEventHash(data)},
            {"target_url", "aHR0cHM6Ly9hL2I="},
            {"timestamp", timestamp}};
  }

  // The document with other data and its matching hash.
  json WithData(json document, const json& data) {
    document["data"] = data.dump();
    document["hash"] = kernel_.CalculateEventHash(data);
    return document;
  }

  TempDir dir_;
  Analytics::KernelParams params_;
  Kernel kernel_;
  int counter_ = 0;
};

TEST(Md5Test, UpperCaseHex) { EXPECT_EQ(Analytics::GetMd5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72"); }

TEST_F(StorageTest, SavedFileByteForByte) {
  Event event;
  event.target_url = "https://a/b";
  event.data = {{"b", 1}, {"a", "\xC3\xA9"}};
  // The temporary file the save opened is held open here; the stored file
  // must turn out to be that same file under its final name.
  fs::path temporary;
  HANDLE held = INVALID_HANDLE_VALUE;
  SaveHookScope hook([&](const fs::path& path, std::ofstream&) {
    temporary = path;
    held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  const auto before = Now();
  const auto path = SaveOne(event);
  const auto after = Now();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto written = FileIndex(held);
  CloseHandle(held);
  // Written beside the folder, so that a scan never sees half a file, and
  // renamed into it.
  EXPECT_EQ(temporary.parent_path(), params_.unsent_events_dir_path.parent_path());
  EXPECT_EQ(temporary.filename().wstring(), path.filename().wstring() + L".tmp");
  EXPECT_FALSE(fs::exists(temporary));
  HANDLE renamed = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(renamed, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileIndex(renamed), written);
  CloseHandle(renamed);

  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}_\d{2}_\d{2}(_\d{6})?_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << path.filename().string();
  const std::string text = ReadFile(path);
  const auto stored = json::parse(text);
  const auto timestamp = stored.at("timestamp").get<std::int64_t>();
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  EXPECT_EQ(text, "{\n"
                  "  \"data\": \"{\\\"a\\\":\\\"\xC3\xA9\\\",\\\"b\\\":1}\",\n"
                  "  \"hash\": \"F27B83207646DBFC82E335FEE7FFF51E\",\n"
                  "  \"target_url\": \"aHR0cHM6Ly9hL2I=\",\n"
                  "  \"timestamp\": " +
                      std::to_string(timestamp) + "\n}");
  // Nothing is left beside the folder.
  EXPECT_EQ(ListDir(params_.unsent_events_dir_path.parent_path()).size(), 1u);

  auto loaded = kernel_.LoadEvent(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->target_url, "https://a/b");
  EXPECT_EQ(loaded->data, event.data);
  EXPECT_EQ(loaded->timestamp, timestamp);
}

TEST_F(StorageTest, ResavedEventKeepsHashAndTimestampInANewFile) {
  Event event;
  event.target_url = "https://a/b";
  event.data = {{"k", 1}};
  event.hash = "0123456789ABCDEF0123456789ABCDEF";
  event.timestamp = 1700000000;
  kernel_.SaveEvent(event);
  kernel_.SaveEvent(event);
  auto files = ListDir(params_.unsent_events_dir_path);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    auto stored = json::parse(ReadFile(file));
    EXPECT_EQ(stored["hash"], event.hash);
    EXPECT_EQ(stored["timestamp"], event.timestamp);
  }
}

// Text that is not valid UTF-8 is stored with replacement characters, and the
// stored event still verifies.
TEST_F(StorageTest, InvalidUtf8IsReplacedNotLost) {
  Event event;
  event.target_url = "https://a/b";
  event.data = {{"k", std::string("bad \xFF\xFE text")}};
  const auto path = SaveOne(event);
  auto loaded = kernel_.LoadEvent(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data["k"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

// An open that fails, and a stream that refuses the data (as on a full
// volume): false, a log line, and nothing is left behind.
TEST_F(StorageTest, SaveToFileReportsFailure) {
  WriteFile(dir_.path() / "plain-file", "x");
  EXPECT_FALSE(kernel_.SaveToFile(dir_.path() / "plain-file" / "sub", json::array()));

  {
    Logging::Testing::LogCapture log;
    fs::path temporary;
    SaveHookScope hook([&](const fs::path& path, std::ofstream& file) {
      temporary = path;
      file.setstate(std::ios::badbit);
    });
    EXPECT_FALSE(kernel_.SaveToFile(dir_.path() / "full" / "events", json::array({1})));
    EXPECT_TRUE(log.Contains("failed to write file")) << log.Text();
    ASSERT_FALSE(temporary.empty());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(ListDir(dir_.path() / "full" / "events").empty());
  }

  EXPECT_TRUE(kernel_.SaveToFile(dir_.path() / "sent", json::array({1})));
  auto files = ListDir(dir_.path() / "sent");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), "[\n  1\n]");
}

TEST_F(StorageTest, LoadChecks) {
  const auto now = Now();
  struct Case {
    const char* name;
    std::function<json(json)> change;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"valid", [](json d) { return d; }, true},
      {"blanks in data", [](json d) { d["data"] = "{ \"k\" :  \"v\" }"; return d; }, true},
      {"changed value", [](json d) { d["data"] = R"({"k":"w"})"; return d; }, false},
      {"lower-case hash", [](json d) { d["hash"] = boost::algorithm::to_lower_copy(d["hash"].get<std::string>()); return d; }, false},
      {"no hash", [](json d) { d.erase("hash"); return d; }, false},
      {"no data", [](json d) { d.erase("data"); return d; }, false},
      {"changed url", [](json d) { d["target_url"] = "aHR0cHM6Ly9vdGhlcg=="; return d; }, true},
      {"url with foreign characters", [](json d) { d["target_url"] = "aHR0cHM6Ly9h*L2I="; return d; }, true},
      {"no url", [](json d) { d.erase("target_url"); return d; }, false},
      {"future", [now](json d) { d["timestamp"] = now + 100000; return d; }, true},
      {"after 2038", [](json d) { d["timestamp"] = 4102444800LL; return d; }, true},
      {"no timestamp", [](json d) { d.erase("timestamp"); return d; }, false},
      {"timestamp text", [](json d) { d["timestamp"] = "1"; return d; }, false},
      {"not an object", [](json) { return json::array({1}); }, false},
      {"data nested 64 levels", [this](json d) { return WithData(d, json::parse(Nested(64))); }, true},
      {"data nested 65 levels", [this](json d) { return WithData(d, json::parse(Nested(65))); }, false},
      {"file nested 65 levels", [](json d) { d["extra"] = json::parse(Nested(64)); return d; }, false},
  };
  for (const auto& c : cases) {
    const auto path = WriteStored(c.change(ValidDocument(now)));
    auto loaded = kernel_.LoadEvent(path);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    if (loaded && std::string(c.name) == "after 2038") {
      EXPECT_EQ(loaded->timestamp, 4102444800LL);
    }
  }

  // Another salt fails the hash.
  auto other = params_;
  other.event_hash_salt = "other";
  Kernel other_kernel(other, false);
  EXPECT_FALSE(other_kernel.LoadEvent(WriteStored(ValidDocument(now))));

  // Text that is not JSON, a folder, a missing file.
  fs::create_directories(dir_.path() / "in");
  WriteFile(dir_.path() / "in" / "garbage", "{not json");
  EXPECT_FALSE(kernel_.LoadEvent(dir_.path() / "in" / "garbage"));
  fs::create_directories(dir_.path() / "in" / "folder");
  EXPECT_FALSE(kernel_.LoadEvent(dir_.path() / "in" / "folder"));
  EXPECT_FALSE(kernel_.LoadEvent(dir_.path() / "in" / "missing"));
}

// An age of exactly max_event_age loads, one second more is old. Retried when
// the clock's second changed during the check, so the boundary is exact.
TEST_F(StorageTest, AgeLimitBoundary) {
  for (const auto& [age, loads] : {std::pair{604800, true}, std::pair{604801, false}}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto now = Now();
      const auto path = WriteStored(ValidDocument(now - age));
      const bool loaded = kernel_.LoadEvent(path).has_value();
      if (Now() == now) {
        EXPECT_EQ(loaded, loads) << "age " << age;
        break;
      }
    }
  }
}

TEST_F(StorageTest, SizeLimitBoundary) {
  const auto path = WriteStored(ValidDocument(Now()));
  const auto size = static_cast<std::uint32_t>(fs::file_size(path));
  auto params = params_;
  params.unsent_event_file_size_limit = size;
  EXPECT_TRUE(Kernel(params, false).LoadEvent(path));
  params.unsent_event_file_size_limit = size - 1;
  EXPECT_FALSE(Kernel(params, false).LoadEvent(path));
}

// Events with data {"n": i} for i in [first, last).
std::vector<Event> NumberedEvents(int first, int last) {
  std::vector<Event> events;
  for (int i = first; i < last; ++i) {
    events.push_back({"https://a/b", json{{"n", i}}, "", 0});
  }
  return events;
}

// The lines of one spill file that a kernel of its own wrote and closed; the
// file itself is removed.
std::vector<std::string> SpilledLines(const Analytics::KernelParams& params, const std::vector<Event>& events) {
  { Kernel(params, false).SpillEvents(events); }
  const auto files = SpillFiles(params);
  EXPECT_EQ(files.size(), 1u);
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(files.at(0)));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line + "\n");
  }
  fs::remove(files.at(0));
  return lines;
}

std::set<int> StoredNumbers(Kernel& kernel, const fs::path& folder) {
  std::set<int> numbers;
  for (const auto& path : ListDir(folder)) {
    auto event = kernel.LoadEvent(path);
    EXPECT_TRUE(event) << path.string();
    if (event) {
      numbers.insert(event->data["n"].get<int>());
    }
  }
  return numbers;
}

// Spilled events become one stored file each, with the hash and time fixed
// when they were spilled; a spill file that survives its split (the run
// ended before deleting it) is split again into the same files, not copies.
TEST_F(StorageTest, SpillFileSplitsIntoStoredFilesOnce) {
  const auto lines = SpilledLines(params_, NumberedEvents(0, 3));
  ASSERT_EQ(lines.size(), 3u);
  const auto spill = params_.unsent_events_dir_path.parent_path() / (Testing::NewUuid() + L".spill");
  std::string text;
  for (const auto& line : lines) {
    text += line;
  }
  WriteFile(spill, text);
  EXPECT_EQ(kernel_.SplitSpillFiles(), 3u);
  EXPECT_EQ(StoredNumbers(kernel_, params_.unsent_events_dir_path), (std::set<int>{0, 1, 2}));
  const auto stored = ListDir(params_.unsent_events_dir_path);
  const auto first = json::parse(ReadFile(stored.at(0)));
  EXPECT_FALSE(fs::exists(spill));

  WriteFile(spill, text);
  EXPECT_EQ(kernel_.SplitSpillFiles(), 3u);
  EXPECT_EQ(ListDir(params_.unsent_events_dir_path), stored);
  EXPECT_EQ(json::parse(ReadFile(stored.at(0))), first);
  // Beside the folder only the folder is left: no spill or temporary file.
  EXPECT_EQ(ListDir(params_.unsent_events_dir_path.parent_path()).size(), 1u);
}

// Spill files lie in a folder that another user may write: a record whose
// name leads elsewhere, that nests deeply or is not a record is skipped; a
// record cut short by the end of its run is dropped; a spill file too big is
// deleted unread; a link is never followed (Wine cannot delete a host link to
// a folder, Windows deletes the link itself); a file that a running writer
// holds is left until it is let go. Valid records beside them are split.
TEST_F(StorageTest, SpillFilesFromOthersAreNeitherTrustedNorFollowed) {
  const auto lines = SpilledLines(params_, NumberedEvents(0, 4));
  ASSERT_EQ(lines.size(), 4u);
  const auto staging = params_.unsent_events_dir_path.parent_path();
  auto spill_path = [&] { return staging / (Testing::NewUuid() + L".spill"); };
  auto with_name = [&](const std::string& line, const json& name) {
    auto record = json::parse(line);
    record["name"] = name;
    return record.dump() + "\n";
  };

  WriteFile(spill_path(), lines[0] + lines[1].substr(0, lines[1].size() / 2));
  WriteFile(spill_path(), with_name(lines[2], "..\\..\\escaped") + with_name(lines[2], "a/../../escaped") +
                              with_name(lines[2], 7) + std::string(100000, '[') + "\n" + "not json\n" +
                              R"({"name":"2026-01-02T03_04_05_0f1e2d3c-4b5a-4697-8887-a6b5c4d3e2f1","event":"x"})" +
                              "\n" + lines[2]);
  const auto too_big = spill_path();
  WriteFile(too_big, std::string(Kernel::kSpillFileLimit + 1, '\n'));

  const auto target = dir_.path() / "elsewhere";
  fs::create_directories(target);
  WriteFile(target / "precious.txt", "keep me");
  const auto link = spill_path();
  ASSERT_TRUE(MakeHostLink(link, UnixPath(target)));

  const auto held = spill_path();
  WriteFile(held, lines[3]);
  HANDLE writer = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);

  Logging::Testing::LogCapture log;
  EXPECT_EQ(kernel_.SplitSpillFiles(), 2u);
  EXPECT_EQ(StoredNumbers(kernel_, params_.unsent_events_dir_path), (std::set<int>{0, 2}));
  EXPECT_TRUE(log.Contains("incomplete spill record dropped"));
  EXPECT_TRUE(log.Contains("invalid spill record"));
  EXPECT_TRUE(log.Contains("spill file size is greater than limit"));
  EXPECT_FALSE(fs::exists(too_big));
  EXPECT_TRUE(log.Contains("not a file. file_path=" + link.string()));
  EXPECT_EQ(ReadFile(target / "precious.txt"), "keep me");
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path().string();
  }
  EXPECT_TRUE(fs::exists(held));

  CloseHandle(writer);
  EXPECT_EQ(kernel_.SplitSpillFiles(), 1u);
  EXPECT_EQ(StoredNumbers(kernel_, params_.unsent_events_dir_path), (std::set<int>{0, 2, 3}));
  EXPECT_FALSE(fs::exists(held));
}

// Timestamps are read whole: 2^32 + 5 does not wrap to 5 (which would be old).
TEST_F(StorageTest, TimestampIsReadAs64Bit) {
  Event event;
  json document = ValidDocument((1LL << 32) + 5);
  Analytics::from_json(document, event);
  EXPECT_EQ(event.timestamp, (1LL << 32) + 5);
}

}  // namespace
