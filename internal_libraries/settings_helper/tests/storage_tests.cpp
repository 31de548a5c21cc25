#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "logging/log_capture.h"
#include "settings_helper/storage.h"
#include "testing/test_files.h"

namespace fs = std::filesystem;

namespace {

using Testing::ReadFile;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class SettingsStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    GUID guid;
    CoCreateGuid(&guid);
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    dir_ = fs::temp_directory_path() / (std::wstring(L"quorra-settings-") + text);
    file_ = dir_ / L"nested" / L"settings";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static SettingsStorageOptions Plain(bool saveOnEveryChange = true) {
    SettingsStorageOptions options;
    options.saveOnEveryChange = saveOnEveryChange;
    return options;
  }
  static SettingsStorageOptions Encrypted(const std::string& key) {
    SettingsStorageOptions options;
    options.key = key;
    options.iv = "0123456789abcdef";
    options.encrypt = true;
    return options;
  }

  fs::path dir_;
  fs::path file_;
  std::unique_ptr<Logging::Testing::LogCapture> log_ = std::make_unique<Logging::Testing::LogCapture>();
};

}  // namespace

TEST_F(SettingsStorageTest, FirstSetCreatesTheFileInTheFormatOnDisk) {
  {
    SettingsStorage storage(file_, Plain());
    EXPECT_TRUE(storage.Get<bool>("missing", true));
    EXPECT_FALSE(fs::exists(dir_));  // reading creates nothing
    storage.Set<std::string>("zeta", "last");
    EXPECT_EQ(ReadFile(file_), "{\r\n  \"zeta\": \"last\"\r\n}");
    storage.Set<bool>("alpha", true);
    storage.Set<std::string>("mid", "caf\xC3\xA9");
  }
  // Sorted keys, two-blank indent, CR LF, no final line break.
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"alpha\": true,\r\n  \"mid\": \"caf\xC3\xA9\",\r\n  \"zeta\": \"last\"\r\n}");
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);

  SettingsStorage again(file_, Plain());
  EXPECT_TRUE(again.Get<bool>("alpha", false));
  EXPECT_EQ(again.Get<std::string>("mid", ""), "caf\xC3\xA9");
  EXPECT_TRUE(log_->Text().empty()) << log_->Text();
}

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
  for (const std::string damaged : {"", "{\"a\": tr", "{\"a\": 1} // comment", "\xFF\xFE"}) {
    WriteBytes(file_, damaged);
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
  SettingsStorage storage(file_, Plain());
  storage.Set<std::string>("a", "ok");
  storage.Set<std::string>("b", "\xFF");
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"ok\"\r\n}");
  EXPECT_TRUE(log_->Contains("[error] [settings_helper\\src\\storage.cpp:")) << log_->Text();
  EXPECT_TRUE(log_->Contains("[Serialize]: Error during serialization: ")) << log_->Text();
}

TEST_F(SettingsStorageTest, FileThatCannotBeReplacedKeepsItsContent) {
  SettingsStorage storage(file_, Plain());
  storage.Set<std::string>("a", "old");
  // Another holder that does not share deletion blocks the replacement.
  HANDLE held = CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  storage.Set<std::string>("a", "new");
  CloseHandle(held);
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"old\"\r\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
  storage.Set<std::string>("a", "newer");
  EXPECT_EQ(ReadFile(file_), "{\r\n  \"a\": \"newer\"\r\n}");
}

TEST_F(SettingsStorageTest, EncryptedFileIsOneLineOfHexAndReadsBack) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  {
    SettingsStorage storage(file_, Encrypted(key));
    storage.Set<std::string>("secret", "value");
  }
  const std::string stored = ReadFile(file_);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
  {
    SettingsStorage storage(file_, Encrypted(key));
    EXPECT_EQ(storage.Get<std::string>("secret", ""), "value");
  }
  // A hexadecimal file under another key fails to decrypt and is deleted.
  SettingsStorage wrong(file_, Encrypted("fedcba9876543210fedcba9876543210"));
  EXPECT_EQ(wrong.Get<std::string>("secret", "d"), "d");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(log_->Contains("Error during decryption")) << log_->Text();
}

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
