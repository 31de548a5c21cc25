// The process entry in probe programs that carry different engines: the
// order of the engine's start-up and shut-down, the exit codes of a missing
// or broken engine, and that no unpack folder is left behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "test_support/run_process.h"
#include "testing/test_files.h"

namespace {

// Points the probes' temporary folder (TMP and TEMP) at a fresh folder.
class PrivateTemp {
 public:
  PrivateTemp() : folder_(std::filesystem::temp_directory_path() / (L"entry-" + Testing::NewUuid())) {
    std::filesystem::create_directories(folder_);
  }
  ~PrivateTemp() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::filesystem::path& Folder() const { return folder_; }
  bool IsEmpty() const { return std::filesystem::is_empty(folder_); }

 private:
  std::filesystem::path folder_;
  Testing::EnvironmentVariable tmp_{L"TMP", folder_.c_str()};
  Testing::EnvironmentVariable temp_{L"TEMP", folder_.c_str()};
};

std::filesystem::path Probe(const wchar_t* variant) {
  return Testing::ProgramFolder() / L"entry-probes" / variant / L"entry_probe.exe";
}

// The probe's report without the unpack folder and its DACL, which are
// checked apart.
std::string WithoutFolder(const std::string& output, std::string* folder, std::string* daclOut = nullptr) {
  std::string dacl;
  std::istringstream lines(output);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.rfind("app_main ", 0) == 0) {
      *folder = line.substr(9);
      line = "app_main";
    }
    if (line.rfind("folder ", 0) == 0) {
      dacl = line.substr(7);  // what is wrong with its DACL
      continue;
    }
    result += line + "\n";
  }
  if (daclOut != nullptr) {
    *daclOut = dacl;
  }
  return result;
}

TEST(ProcessEntryTest, EngineIsStartedAroundTheAppMainAndGoneAfterIt) {
  PrivateTemp temp;
  std::string firstFolder;
  for (int run = 0; run < 2; ++run) {
    const auto result = TestSupport::RunProgram(Probe(L"engine"), L"one two");
    std::string folder;
    std::string dacl;
    // UX theming and the arguments before the main, the shutdown after it,
    // and the library unloaded only after the shutdown.
    EXPECT_EQ(WithoutFolder(result.output, &folder, &dacl),
              "option 11 1\ninit 3 one two\napp_main\nrun\npump 7\nshutdown\nunload\n");
    // The exit code is the application main's.
    EXPECT_EQ(result.exitCode, 42u);
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), temp.Folder()) << folder;
    EXPECT_NE(folder, firstFolder);  // a fresh folder on every start
    // The temporary folder is the user's to write: the engine's folder was
    // made with only SYSTEM and the Administrators, nothing inherited.
    EXPECT_EQ(dacl, "");
    firstFolder = folder;
    EXPECT_TRUE(temp.IsEmpty());
  }
}

TEST(ProcessEntryTest, WithoutAUsableEngineTheRunEndsWithOneAndLeavesNothing) {
  const struct {
    const wchar_t* variant;
    const wchar_t* arguments;
  } cases[] = {
      {L"no-export", L""},        // a library without "SciterAPI"
      {L"not-a-library", L""},    // the unpacked file does not load
      {L"no-engine-item", L""},   // the archive lacks the library
      {L"engine", L"no-temp"},    // no unpack folder can be named
  };
  for (const auto& c : cases) {
    PrivateTemp temp;
    const auto result = TestSupport::RunProgram(Probe(c.variant), c.arguments);
    EXPECT_EQ(result.exitCode, 1u) << c.variant << " " << c.arguments;
    // The application main never ran and no engine call was made.
    EXPECT_EQ(result.output.find("app_main"), std::string::npos) << c.variant;
    EXPECT_EQ(result.output.find("init"), std::string::npos) << c.variant;
    EXPECT_TRUE(temp.IsEmpty()) << c.variant;
  }
}

TEST(ProcessEntryTest, AnUnpackFolderMadeInAdvanceIsRefusedAndLeftAlone) {
  // Someone else's folder under the expected name, with a library in it.
  PrivateTemp temp;
  const std::filesystem::path taken = temp.Folder() / L"taken";
  std::filesystem::create_directory(taken);
  Testing::WriteFile(taken / L"sciter.dll", "planted");
  const auto result = TestSupport::RunProgram(Probe(L"engine"), L"taken");
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.output.find("app_main"), std::string::npos) << result.output;
  EXPECT_EQ(Testing::ReadFile(taken / L"sciter.dll"), "planted");
}

}  // namespace
