/*
 * Tests the libzippp ZipArchive wrapper on real files in a private temporary folder per test.
 * Archives are written to a file and reopened read-only from memory. Parent directory entries are
 * added automatically in order. The tests cover how open modes change or refuse to change, how
 * reads are limited to the archive that owns an entry, and that memory which is no archive opens
 * nothing.
 */
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resource-helper/zip_archive.h"
#include "string_helper/string_helper.h"
#include "testing/test_files.h"

using libzippp::ZipArchive;
using libzippp::ZipEntry;
using Testing::ReadFile;
using Testing::WriteFile;

namespace {

// A private folder for one test's files.
class ZipArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Process id plus performance counter keeps concurrent runs out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("zip_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter.QuadPart));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // ZipArchive takes paths as UTF-8 strings.
  static std::string Utf8(const std::filesystem::path& path) { return StringHelper::ToUtf8(path); }

  std::filesystem::path folder_;
  // Receives the format strings passed to the error handler in OpenModes.
  std::vector<std::string> errors_;
};

// Entry names in the order ListEntries gives them.
std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.GetName());
  }
  return names;
}

}  // namespace

TEST_F(ZipArchiveTest, WrittenArchiveReopensFromMemoryWithEntriesInOrder) {
  WriteFile(folder_ / "a.txt", "first file");
  WriteFile(folder_ / "b.bin", std::string("\0\1\2binary", 9));
  const auto archivePath = folder_ / "out.zip";
  {
    ZipArchive archive(Utf8(archivePath));
    ASSERT_TRUE(archive.Open(ZipArchive::New));
    EXPECT_TRUE(archive.AddFile("logs/a.txt", Utf8(folder_ / "a.txt")));
    EXPECT_TRUE(archive.AddFile("logs/deep/b.bin", Utf8(folder_ / "b.bin")));
    EXPECT_TRUE(archive.AddFile("top.txt", Utf8(folder_ / "a.txt")));
    // Adding under an existing name replaces that entry.
    EXPECT_TRUE(archive.AddFile("top.txt", Utf8(folder_ / "b.bin")));
    // A name that ends with "/" is no file.
    EXPECT_FALSE(archive.AddFile("logs/", Utf8(folder_ / "a.txt")));
    // Close answers 0 on success and leaves the archive closed; the file is complete only after
    // it.
    ASSERT_EQ(archive.Close(), 0);
    EXPECT_FALSE(archive.IsOpen());
  }

  const std::string bytes = ReadFile(archivePath);
  auto archive = ZipArchive::OpenFromMemory(bytes.data(), bytes.size());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->GetMode(), ZipArchive::ReadOnly);
  const auto entries = archive->ListEntries();
  // Each file's missing parent directories come right before it, so three distinct names give five
  // entries.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"logs/", "logs/a.txt", "logs/deep/", "logs/deep/b.bin",
                                                      "top.txt"}));
  // Index 2 is the "logs/deep/" directory, so the file reads use indexes 1, 3 and 4.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[0].IsDirectory());
  EXPECT_EQ(entries[1].ReadBytes(), "first file");
  EXPECT_EQ(entries[3].ReadBytes(), std::string("\0\1\2binary", 9));
  // top.txt holds b.bin's bytes because the second AddFile replaced the entry.
  EXPECT_EQ(entries[4].ReadBytes(), std::string("\0\1\2binary", 9));
  // A shorter read takes only the start of the entry.
  EXPECT_EQ(entries[1].ReadBytes(ZipArchive::Current, 5), "first");
  // The entries' time is the time of adding, not the file's own time.
  EXPECT_GT(entries[1].GetDate(), 0);

  // An entry of another archive is not read through this one.
  auto other = ZipArchive::OpenFromMemory(bytes.data(), bytes.size());
  // An entry belongs to the archive object that listed it, even when both archives hold identical
  // bytes.
  EXPECT_EQ(other->ReadEntry(entries[1]), std::nullopt);
}

TEST_F(ZipArchiveTest, AddDirectoriesAddsOnlyMissingLevels) {
  ZipArchive archive(Utf8(folder_ / "dirs.zip"));
  ASSERT_TRUE(archive.Open(ZipArchive::New));
  // Every directory level above the file is added, but not the file "c.txt" itself.
  EXPECT_TRUE(archive.AddDirectories("a/b/c.txt"));
  // A trailing "/" makes the last part a directory too; "a/" and "a/b/" already exist and are not
  // added again.
  EXPECT_TRUE(archive.AddDirectories("a/b/d/"));
  EXPECT_EQ(Names(archive.ListEntries()), (std::vector<std::string>{"a/", "a/b/", "a/b/d/"}));
  EXPECT_EQ(archive.Close(), 0);
}

TEST_F(ZipArchiveTest, OpenModes) {
  const auto path = Utf8(folder_ / "modes.zip");
  ZipArchive archive(path);
  // Only the format is recorded, so the expectation does not depend on the temporary path.
  archive.SetErrorHandler([this](const std::string& format, const std::string&) { errors_.push_back(format); });
  // Opening read only needs an existing archive.
  EXPECT_FALSE(archive.Open(ZipArchive::ReadOnly));
  EXPECT_EQ(errors_, std::vector<std::string>{"unable to open archive: %s\n"});

  // Write creates the archive missing above; opening Write again while open succeeds, but
  // switching to ReadOnly while open fails and the mode stays Write.
  ASSERT_TRUE(archive.Open(ZipArchive::Write));
  EXPECT_TRUE(archive.Open(ZipArchive::Write));
  EXPECT_FALSE(archive.Open(ZipArchive::ReadOnly));
  EXPECT_EQ(archive.GetMode(), ZipArchive::Write);
  EXPECT_EQ(archive.Close(), 0);
  // Closing an archive that is already closed still answers 0.
  EXPECT_EQ(archive.Close(), 0);

  // A read-only archive takes no files.
  WriteFile(folder_ / "f.txt", "x");
  {
    ZipArchive writer(path);
    ASSERT_TRUE(writer.Open(ZipArchive::New));
    ASSERT_TRUE(writer.AddFile("f.txt", Utf8(folder_ / "f.txt")));
  }  // the destructor writes the archive
  // The same object opens again after Close and reads what the writer saved.
  ASSERT_TRUE(archive.Open(ZipArchive::ReadOnly));
  EXPECT_EQ(Names(archive.ListEntries()), std::vector<std::string>{"f.txt"});
  EXPECT_FALSE(archive.AddFile("g.txt", Utf8(folder_ / "f.txt")));
  EXPECT_FALSE(archive.AddDirectories("d/e.txt"));
}

TEST_F(ZipArchiveTest, MemoryThatIsNoArchiveOpensNothing) {
  const std::string notZip = "this is not a zip archive";
  // OpenFromMemory answers null instead of throwing.
  EXPECT_EQ(ZipArchive::OpenFromMemory(notZip.data(), notZip.size()), nullptr);

  // These 22 bytes open as an archive with no entries.
  const std::string emptyArchive("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  auto archive = ZipArchive::OpenFromMemory(emptyArchive.data(), emptyArchive.size());
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->ListEntries().empty());
}
