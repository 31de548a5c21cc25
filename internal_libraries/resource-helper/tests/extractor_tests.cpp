/*
 * Tests the resource helper against resources built into this test program and into a copied probe
 * program. Extractor reads a resource by numeric type or type name, and Extract opens a resource
 * as a zip and returns one item's bytes, throwing std::runtime_error with a fixed message on
 * failure. ReadAs wraps the read, logging and answering nullopt instead of throwing.
 * WriteRcDataResource stamps bytes into an executable, and each stamp is checked by running the
 * copy, which prints what it reads. The failure test swaps the function pointers in
 * ResourceHelper::Api to force a failed update and to record how the update was ended.
 */
#include <windows.h>

#include <filesystem>
#include <utility>
#include <vector>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "resource-helper/extractor-as.h"
#include "resource-helper/extractor.h"
#include "resource-helper/resource_update_api.h"
#include "logging/log_capture.h"
#include "test_support/log_lines.h"
#include "test_support/run_process.h"
#include "testing/test_files.h"

using ResourceHelper::Extractor;
using ResourceHelper::kRcDataType;
using testing::HasSubstr;
using Logging::Testing::LogCapture;
using TestSupport::HasLogLine;
using TestSupport::RunProgram;
using Testing::ReadFile;

namespace {

// Turns a std::runtime_error from Extract into its message, and answers "no exception" when
// Extract returns, so one EXPECT_EQ can check each failure message; other exception types still
// propagate.
std::string ExtractError(std::uint16_t type, const std::wstring& name, const std::string& item) {
  try {
    Extractor::Extract(type, name, item);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// Joins the process id and the performance counter, so parallel test processes and repeated calls
// get different names; process 1234 at counter 987654 gives "1234_987654".
std::wstring UniqueName() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter.QuadPart);
}

// A copy of the probe program in the temp folder, removed again at the end.
class ProbeCopy {
 public:
  ProbeCopy() {
    path_ = std::filesystem::temp_directory_path() / (L"resource_probe_" + UniqueName() + L".exe");
    // copy_file with default options throws when the target already exists, which the unique name
    // avoids.
    std::filesystem::copy_file(Testing::ProgramFolder() / L"resource_probe.exe", path_);
  }
  ~ProbeCopy() {
    // The error_code overload keeps the destructor from throwing when the copy cannot be removed.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(ExtractorTest, ReadsResourcesByNumericTypeAndByTypeName) {
  EXPECT_EQ(Extractor::ReadResource(L"GREETING", kRcDataType), "hello from the resource");
  // The same bytes are found under RCDATA and under a named custom type.
  EXPECT_EQ(Extractor::ReadResource(L"GREETING", std::wstring(L"QUORRA_TEXT")), "hello from the resource");
  // Resource names are found whatever their letter case.
  EXPECT_EQ(Extractor::ReadResource(L"greeting", kRcDataType), "hello from the resource");
}

TEST(ExtractorTest, ReadResourceReportsAMissingResource) {
  try {
    Extractor::ReadResource(L"NO_SUCH_RESOURCE", kRcDataType);
    // Reached only if ReadResource returns instead of throwing.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to find resource");
  }
}

TEST(ExtractorTest, ExtractsItemsOfAZippedResource) {
  EXPECT_EQ(Extractor::Extract(kRcDataType, L"LOCALIZATION", "config.json"), R"({"default":"English"})");
  // The resource name matches in any case, while the item path inside the archive must match
  // exactly.
  EXPECT_EQ(Extractor::Extract(kRcDataType, L"localization", "lang/English.json"), R"({"hello":"Hello"})");
  // A directory entry is an item with no bytes.
  EXPECT_EQ(Extractor::Extract(kRcDataType, L"LOCALIZATION", "lang/"), "");
}

TEST(ExtractorTest, ExtractFailures) {
  // Item names are compared exactly, letter case and separators included.
  EXPECT_EQ(ExtractError(kRcDataType, L"LOCALIZATION", "Config.json"), "no item in archive");
  EXPECT_EQ(ExtractError(kRcDataType, L"LOCALIZATION", "lang\\English.json"), "no item in archive");
  // This resource opens as an archive but does not hold the item.
  EXPECT_EQ(ExtractError(kRcDataType, L"EMPTYZIP", "config.json"), "no item in archive");
  // A resource that exists but is no zip fails at archive creation; a missing one fails earlier
  // with the find message.
  EXPECT_EQ(ExtractError(kRcDataType, L"GREETING", "config.json"), "failed to create zip archive from buffer");
  EXPECT_EQ(ExtractError(kRcDataType, L"MISSING", "config.json"), "failed to find resource");
  // The resource holds the item, but its bytes do not match its checksum.
  EXPECT_EQ(ExtractError(kRcDataType, L"DAMAGED", "broken.txt"), "failed to read item from archive");
}

TEST(ExtractorTest, ReadAsAnswersTheTextOrLogsAndAnswersNothing) {
  LogCapture log;
  EXPECT_EQ(ResourceHelper::ReadAs(L"GREETING", kRcDataType), "hello from the resource");
  // A successful read writes nothing to the log.
  EXPECT_EQ(log.Text(), "");

  EXPECT_EQ(ResourceHelper::ReadAs(L"MISSING", kRcDataType), std::nullopt);
  EXPECT_TRUE(HasLogLine(log.Text(), "error", "failed to read resource. error=failed to find resource"))
      << log.Text();
  // The record names the header as its source location, so the logging is done inside ReadAs
  // itself.
  EXPECT_THAT(log.Text(), HasSubstr("[resource-helper\\extractor-as.h:"));
}

TEST(WriteResourceTest, StampedCopyReadsTheStampedBytes) {
  ProbeCopy probe;
  // Bytes that are not text on purpose: a zero byte must survive.
  const std::string data("partner\0data\xff", 13);
  ASSERT_TRUE(ResourceHelper::WriteRcDataResource(probe.Path().wstring(), L"STAMPED", data));

  // The probe writes the resource raw to stdout, and exit code 0 means it found it; RunProgram
  // keeps every byte, so the zero and 0xff bytes are compared too.
  auto stamped = RunProgram(probe.Path(), L"STAMPED");
  EXPECT_EQ(stamped.exitCode, 0u);
  EXPECT_EQ(stamped.output, data);

  // Stamping the same name again replaces the bytes; the program's own
  // resources stay.
  ASSERT_TRUE(ResourceHelper::WriteRcDataResource(probe.Path().wstring(), L"STAMPED", "second"));
  EXPECT_EQ(RunProgram(probe.Path(), L"STAMPED").output, "second");
  EXPECT_EQ(RunProgram(probe.Path(), L"PROBE_OWN").output, "hello from the resource");

  // The unstamped name is still missing.
  EXPECT_EQ(RunProgram(probe.Path(), L"OTHER").exitCode, 2u);
}

namespace {
// Holds the discard flag of each end call; it is a global because the hooks are plain function
// pointers and cannot capture.
std::vector<BOOL> endUpdateCalls;
// Fails every resource update with ERROR_NOT_ENOUGH_MEMORY, so WriteRcDataResource takes its
// failure path.
BOOL WINAPI FailUpdate(HANDLE, LPCWSTR, LPCWSTR, WORD, LPVOID, DWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}
BOOL WINAPI RecordEndUpdate(HANDLE update, BOOL discard) {
  endUpdateCalls.push_back(discard);
  // Forwards to the real call so that the update handle is released.
  return EndUpdateResourceW(update, discard);
}
}  // namespace

TEST(WriteResourceTest, FailedUpdateIsDiscarded) {
  ProbeCopy probe;
  const std::string before = ReadFile(probe.Path());
  endUpdateCalls.clear();
  {
    // std::exchange installs the hooks and keeps the real pointers; EXPECT_FALSE does not return
    // early, so the restore below always runs before later tests.
    auto savedUpdate = std::exchange(ResourceHelper::Api::updateResource, &FailUpdate);
    auto savedEnd = std::exchange(ResourceHelper::Api::endUpdateResource, &RecordEndUpdate);
    EXPECT_FALSE(ResourceHelper::WriteRcDataResource(probe.Path().wstring(), L"STAMPED", "x"));
    ResourceHelper::Api::updateResource = savedUpdate;
    ResourceHelper::Api::endUpdateResource = savedEnd;
  }
  // The pending update was ended (its handle freed) without writing.
  EXPECT_EQ(endUpdateCalls, std::vector<BOOL>{TRUE});
  // The file is compared byte for byte with its contents before the failed write.
  EXPECT_EQ(ReadFile(probe.Path()), before);
  // And the target can be stamped afterwards.
  EXPECT_TRUE(ResourceHelper::WriteRcDataResource(probe.Path().wstring(), L"STAMPED", "later"));
  EXPECT_EQ(RunProgram(probe.Path(), L"STAMPED").output, "later");
}

TEST(WriteResourceTest, FailuresAnswerFalseAndLeaveTheTargetUnchanged) {
  const auto missing = std::filesystem::temp_directory_path() / (L"missing_" + UniqueName() + L".exe");
  EXPECT_FALSE(ResourceHelper::WriteRcDataResource(missing.wstring(), L"STAMPED", "x"));
  // A failed write to a missing target does not create the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
}
