/*
 * Exercises SettingsStorage against real files. Each test gets a fresh folder under the temp
 * directory, named by a new GUID and removed in TearDown, plus a LogCapture that records what the
 * storage logs. Tests write raw bytes with WriteBytes, build storages from the Plain or Encrypted
 * option helpers, then compare the file's exact bytes, the folder's entry count and the captured
 * log text. Inner scopes end a storage's life before the file is checked wherever the write is
 * expected at destruction.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log_capture.h"
#include "settings_helper/storage.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

using Testing::ReadFile;

// Creates missing parent folders first, since the settings file sits two levels below the test
// folder. The temporary ofstream is closed at the end of the statement, before any storage opens
// the file.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SettingsStorageTest : public testing::Test {
 protected:
  // A random GUID keeps the folders of separate runs apart. file_ lies in a subfolder that does
  // not exist yet, so the first save must create both folders.
  void SetUp() override {
    GUID guid;
    CoCreateGuid(&guid);
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    dir_ = fs::temp_directory_path() / (std::wstring(L"quorra-settings-") + text);
    file_ = dir_ / L"nested" / L"settings";
  }
  // The error code is taken so that cleanup reports nothing when removal fails.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The default, true, makes every Set write the file at once. With false, the write waits for the
  // storage's destruction (see SavingOnlyOnDestructionWritesOnce).
  static SettingsStorageOptions Plain(bool saveOnEveryChange = true) {
    SettingsStorageOptions options;
    options.saveOnEveryChange = saveOnEveryChange;
    return options;
  }
  // The IV is fixed at 16 characters, while the key length varies by test (16 and 32 characters).
  static SettingsStorageOptions Encrypted(const std::string& key) {
    SettingsStorageOptions options;
    options.key = key;
    options.iv = "0123456789abcdef";
    options.encrypt = true;
    return options;
  }

  fs::path dir_;
  fs::path file_;
  // Tests that loop replace this capture so that each round starts with an empty log.
  std::unique_ptr<Logging::Testing::LogCapture> log_ = std::make_unique<Logging::Testing::LogCapture>();
};

}  // namespace

TEST_F(SettingsStorageTest, FirstSetCreatesTheFileInTheFormatOnDisk) {
  {
    // The inner scope destroys the storage before the final file check.
    SettingsStorage storage(file_, Plain());
    EXPECT_TRUE(storage.Get<bool>("missing", true));
    EXPECT_FALSE(fs::exists(dir_));  // reading creates nothing
    storage.Set<std::string>("zeta", "last");
    // One key gives one indented line between braces; this check proves the first Set already
    // wrote the file.
    EXPECT_EQ(ReadFile(file_), "{\r\n  \"zeta\": \"last\"\r\n}");
    storage.Set<bool>("alpha", true);
    storage.Set<std::string>("mid", "caf\xC3\xA9");
  }
  // Sorted keys, two-blank indent, CR LF, no final line break.
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"alpha\": true,\r\n  \"mid\": \"caf\xC3\xA9\",\r\n  \"zeta\": \"last\"\r\n}");
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);

  // A second storage on the same path shows that the written text reads back, including the
  // multi-byte UTF-8 value.
  SettingsStorage again(file_, Plain());
  EXPECT_TRUE(again.Get<bool>("alpha", false));
  EXPECT_EQ(again.Get<std::string>("mid", ""), "caf\xC3\xA9");
  EXPECT_TRUE(log_->Text().empty()) << log_->Text();
}

// Get answers the stored value only when its JSON type matches the requested type. The number 1 is
// neither bool nor string, the string "true" is not a bool, and null gives the default; int reads
// the number.
TEST_F(SettingsStorageTest, ReadsOnlyValuesOfTheRequestedJsonType) {
  WriteBytes(file_, "{\"one\": 1, \"text\": \"true\", \"flag\": true, \"null\": null}");
  SettingsStorage storage(file_, Plain());
  EXPECT_FALSE(storage.Get<bool>("one", false));
  EXPECT_EQ(storage.Get<std::string>("one", "default"), "default");
  EXPECT_FALSE(storage.Get<bool>("text", false));
  EXPECT_EQ(storage.Get<std::string>("text", ""), "true");
  EXPECT_TRUE(storage.Get<bool>("flag", false));
  EXPECT_EQ(storage.Get<std::string>("flag", "d"), "d");
  EXPECT_TRUE(storage.Get<bool>("null", true));
  EXPECT_EQ(storage.Get<int>("one", 0), 1);
}

// A valid document that is not an object stays untouched and unlogged: every Get answers its
// default and Set leaves the file as it was.
TEST_F(SettingsStorageTest, ArrayDocumentGivesDefaultsAndRefusesSets) {
  WriteBytes(file_, "[1, 2]");
  {
    SettingsStorage storage(file_, Plain());
    EXPECT_TRUE(storage.Get<bool>("a", true));
    EXPECT_EQ(storage.Get<std::string>("a", "d"), "d");
    storage.Set<std::string>("a", "b");
  }
  EXPECT_EQ(ReadFile(file_), "[1, 2]");
  EXPECT_TRUE(log_->Text().empty()) << log_->Text();
}

TEST_F(SettingsStorageTest, DamagedFileIsLoggedDeletedAndReplaced) {
  // The four inputs are empty text, truncated JSON, a trailing comment and bytes that are not
  // UTF-8. Each is logged with the source path and the Deserialize tag, deleted by the
  // constructor, and replaced by the first Set.
  for (const std::string damaged : {"", "{\"a\": tr", "{\"a\": 1} // comment", "\xFF\xFE"}) {
    WriteBytes(file_, damaged);
    // The capture is reset and recreated each round, so the checks below see only this round's
    // log.
    log_.reset();
    log_ = std::make_unique<Logging::Testing::LogCapture>();
    SettingsStorage storage(file_, Plain());
    EXPECT_FALSE(fs::exists(file_)) << damaged;
    EXPECT_TRUE(log_->Contains("[error] [settings_helper\\src\\storage.cpp:")) << log_->Text();
    EXPECT_TRUE(log_->Contains("[Deserialize]: Error during decryption: ")) << log_->Text();
    EXPECT_TRUE(log_->Contains(". Deleting file: ")) << log_->Text();
    EXPECT_EQ(storage.Get<std::string>("a", "d"), "d");
    storage.Set<std::string>("a", "fresh");
    EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"fresh\"\r\n}");
  }
}

TEST_F(SettingsStorageTest, SavingOnlyOnDestructionWritesOnce) {
  {
    // With saveOnEveryChange false, the Sets only change memory; leaving this scope writes both
    // keys in one file.
    SettingsStorage storage(file_, Plain(false));
    storage.Set<std::string>("a", "1");
    storage.Set<std::string>("b", "2");
    EXPECT_FALSE(fs::exists(file_));
  }
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"1\",\r\n  \"b\": \"2\"\r\n}");

  // A storage that neither loaded a file nor took a set writes nothing.
  const fs::path other = dir_ / L"untouched";
  { SettingsStorage storage(other, Plain(false)); }
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(SettingsStorageTest, InvalidUtf8IsLoggedAndKeepsTheFile) {
  // The second value is not valid UTF-8, so its save fails. The error is logged under the
  // Serialize tag, and the file keeps the earlier text that holds only "a".
  SettingsStorage storage(file_, Plain());
  storage.Set<std::string>("a", "ok");
  storage.Set<std::string>("b", "\xFF");
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"ok\"\r\n}");
  EXPECT_TRUE(log_->Contains("[error] [settings_helper\\src\\storage.cpp:")) << log_->Text();
  EXPECT_TRUE(log_->Contains("[Serialize]: Error during serialization: ")) << log_->Text();
}

TEST_F(SettingsStorageTest, AWriteWhileAReaderHoldsTheFileIsNotLost) {
  SettingsStorage storage(file_, Plain());
  storage.Set<std::string>("a", "old");
  // Each reader opens the existing file for reading with a chosen sharing mode, giving three cases
  // for how a save reacts to another open handle.
  const auto openReader = [this](DWORD share) {
    return CreateFileW(file_.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  const auto filesInFolder = [this] {
    return std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator());
  };

  // A reader that lets go soon: the file is replaced as a whole.
  HANDLE brief = openReader(FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(brief, INVALID_HANDLE_VALUE);
  // The handle closes 100 ms into the Set. The file is still expected to be replaced whole, and
  // the log must not mention the in-place path.
  std::thread release([brief] {
    Sleep(100);
    CloseHandle(brief);
  });
  storage.Set<std::string>("a", "after a pause");
  release.join();
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"after a pause\"\r\n}");
  EXPECT_FALSE(log_->Contains("writing it in place")) << log_->Text();

  // A reader that stays (and shares writing, as most readers do): the file
  // is written in place.
  HANDLE held = openReader(FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The reader stays open across this Set. The log reports the in-place write, and the folder
  // holds one entry, so no temporary file is left beside the settings file.
  storage.Set<std::string>("a", "new");
  CloseHandle(held);
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"new\"\r\n}");
  EXPECT_TRUE(log_->Contains("writing it in place")) << log_->Text();
  EXPECT_EQ(filesInFolder(), 1);

  // A reader that shares nothing: the write fails, loudly, and the file keeps
  // what it had.
  held = openReader(FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Without FILE_SHARE_WRITE no writer can open the file. This Set fails with the logged
  // serialization error and the file keeps "new".
  storage.Set<std::string>("a", "lost");
  CloseHandle(held);
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"new\"\r\n}");
  EXPECT_TRUE(log_->Contains("[error]")) << log_->Text();
  EXPECT_TRUE(log_->Contains("Error during serialization: failed to open the file for writing")) << log_->Text();
  EXPECT_EQ(filesInFolder(), 1);
  // Once the handle is closed, the next Set succeeds, so a failed save does not block later ones.
  storage.Set<std::string>("a", "newer");
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"newer\"\r\n}");
}

TEST_F(SettingsStorageTest, TemporaryFilesHaveFreshNamesAndPlantedOnesAreLeftAlone) {
  // Files planted under names a writer might pick are never opened, so their
  // owners never get the settings text.
  fs::create_directories(file_.parent_path());
  const fs::path planted = fs::path(file_) += L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                              std::to_wstring(GetCurrentThreadId()) + L".0.tmp";
  WriteBytes(planted, "planted");
  SettingsStorage storage(file_, Plain());
  // A second Set checks that the next save also avoids the planted name.
  storage.Set<std::string>("secret", "value");
  storage.Set<std::string>("secret", "value2");
  EXPECT_EQ(ReadFile(planted), "planted");
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"secret\": \"value2\"\r\n}");
  // The two entries are the settings file and the planted one; none of the storage's temporary
  // files remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(SettingsStorageTest, DeeplyNestedDocumentsAreReplaced) {
  // nested(n) wraps n - 1 arrays in one object, giving n levels. For 64 that is the object plus 63
  // arrays.
  const auto nested = [](int levels) {
    return "{\"a\": " + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
  };
  {
    // 64 levels are read.
    WriteBytes(file_, nested(64));
    SettingsStorage storage(file_, Plain());
    // A document at exactly the limit stays on disk and logs no nesting message.
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_FALSE(log_->Contains("nested deeper")) << log_->Text();
  }
  // 65 is one level past the limit, and 200 * 1024 checks that a far deeper document is refused
  // the same way.
  for (int levels : {65, 200 * 1024}) {
    WriteBytes(file_, nested(levels));
    log_.reset();
    log_ = std::make_unique<Logging::Testing::LogCapture>();
    {
      SettingsStorage storage(file_, Plain());
      EXPECT_FALSE(fs::exists(file_)) << levels;
      EXPECT_TRUE(log_->Contains("document nested deeper than 64 levels. Deleting file: ")) << log_->Text();
      EXPECT_EQ(storage.Get<std::string>("a", "d"), "d");
      storage.Set<std::string>("a", "fresh");
    }
    // The next start reads the replacement.
    SettingsStorage next(file_, Plain());
    EXPECT_EQ(next.Get<std::string>("a", "d"), "fresh");
  }
}

// The encrypted save writes a single run of uppercase hex, and a storage with the same
// 32-character key reads it back.
TEST_F(SettingsStorageTest, EncryptedFileIsOneLineOfHexAndReadsBack) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  {
    SettingsStorage storage(file_, Encrypted(key));
    storage.Set<std::string>("secret", "value");
  }
  const std::string stored = ReadFile(file_);
  ASSERT_FALSE(stored.empty());
  // npos means no character outside the uppercase hex digits, so the file has no line break, brace
  // or other plain JSON character.
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
  {
    SettingsStorage storage(file_, Encrypted(key));
    EXPECT_EQ(storage.Get<std::string>("secret", ""), "value");
  }
  // A hexadecimal file under another key fails to decrypt and is deleted.
  SettingsStorage wrong(file_, Encrypted("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(wrong.Get<std::string>("secret", "d"), "d");
  // As with damaged plain files, the constructor removes a file it cannot decrypt.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(log_->Contains("Error during decryption")) << log_->Text();
}

// With encryption on, an existing plain JSON file is still read. After the scope ends the file is
// hex, and a new storage with the same key reads both keys.
TEST_F(SettingsStorageTest, PlainFileIsReadAndWrittenBackEncrypted) {
  const std::string key = "0123456789abcdef";
  WriteBytes(file_, "{\"a\": \"plain\"}");
  {
    SettingsStorage storage(file_, Encrypted(key));
    EXPECT_EQ(storage.Get<std::string>("a", ""), "plain");
    storage.Set<bool>("b", true);
  }
  const std::string stored = ReadFile(file_);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
  SettingsStorage storage(file_, Encrypted(key));
  EXPECT_EQ(storage.Get<std::string>("a", ""), "plain");
  EXPECT_TRUE(storage.Get<bool>("b", false));
}
