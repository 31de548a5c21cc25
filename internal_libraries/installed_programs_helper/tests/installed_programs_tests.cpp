/*
 * Tests the scan end to end on the live registry. Each test writes uninstall keys named with a
 * per-test tag and runs ExtractRegularPrograms. Scan then keeps only programs whose registryKey
 * holds that tag, so other installed software does not change the counts. SetUp makes the tag and
 * a temp folder, and TearDown deletes every key and folder the test recorded. The tests need
 * rights to create keys under HKEY_LOCAL_MACHINE and a folder in Program Files.
 */
#include "installed_programs_helper/installed_programs.h"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem_helper/filesystem_helper.h"
#include "logging/log_capture.h"

namespace {

namespace fs = std::filesystem;
using InstalledProgramsHelper::Regular::Program;

// The same paths the scanner reads; kUninstall serves under both roots.
const wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kUninstall32[] = L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Exactly one of text and number is meant to be set. AddEntry writes text when present and
// otherwise dereferences number, as in {L"SystemComponent", {}, 1}.
struct Value {
  std::wstring name;
  std::optional<std::wstring> text;  // REG_SZ, stored with every character given
  std::optional<DWORD> number;       // REG_DWORD
};

// Writes exactly size bytes, so expected folder sizes are plain sums of these counts.
void WriteFile(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Uninstall entries written for one test under unique key names, removed
// again at the end.
class InstalledProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique temp name's file name makes both the key names and the folder unique to this test
    // run.
    tag_ = FilesystemHelper::GetUniqueTempPath().filename().wstring();
    dir_ = fs::temp_directory_path() / (L"quorra-programs-" + tag_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // The keys hold only values, so RegDeleteKeyExW removes them. Failures are ignored so cleanup
    // never fails a test.
    for (const auto& [root, path] : keys_) {
      ::RegDeleteKeyExW(root, path.c_str(), KEY_WOW64_64KEY, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing when a folder is already gone or
    // locked.
    fs::remove_all(dir_, ignored);
    for (const auto& folder : extra_dirs_) {
      fs::remove_all(folder, ignored);
    }
  }

  // Writes an entry below the location; id names it within this test.
  void AddEntry(HKEY root, const std::wstring& location, const std::wstring& id, const std::vector<Value>& values) {
    // Key name "Quorra-<tag>-<id>" below the location; Scan recovers the id from the text after
    // that marker.
    const std::wstring path = location + L"Quorra-" + tag_ + L"-" + id;
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    for (const auto& value : values) {
      if (value.text) {
        // Counts the terminator as well. "Cut\0rest" has 8 characters and is stored as 18 bytes,
        // so its embedded null reaches the scanner.
        const DWORD bytes = static_cast<DWORD>((value.text->size() + 1) * sizeof(wchar_t));
        ::RegSetValueExW(key, value.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text->c_str()),
                         bytes);
      } else {
        ::RegSetValueExW(key, value.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value.number),
                         sizeof(DWORD));
      }
    }
    ::RegCloseKey(key);
    keys_.emplace_back(root, path);
  }

  // The programs of this test's entries with their ids, in scan order.
  std::vector<std::pair<std::wstring, Program>> Scan(const std::function<bool(const Program&)>& answer = {}) {
    std::vector<std::pair<std::wstring, Program>> found;
    // Every installed program passes through the callback. Those without the marker are answered
    // true so the scan goes on, and only this test's entries reach answer.
    const std::wstring marker = L"Quorra-" + tag_ + L"-";
    InstalledProgramsHelper::Regular::ExtractRegularPrograms([&](const Program& program) {
      const auto at = program.registryKey.find(marker);
      if (at == std::wstring::npos) {
        return true;
      }
      found.emplace_back(program.registryKey.substr(at + marker.size()), program);
      return answer ? answer(program) : true;
    });
    return found;
  }

  // Keyed by id, so scan order is lost; tests that check order use Scan directly.
  std::map<std::wstring, Program> ScanById() {
    std::map<std::wstring, Program> programs;
    for (auto& [id, program] : Scan()) {
      programs[id] = program;
    }
    return programs;
  }

  std::wstring tag_;
  fs::path dir_;
  std::vector<std::pair<HKEY, std::wstring>> keys_;
  std::vector<fs::path> extra_dirs_;
};

TEST_F(InstalledProgramsTest, FiltersEntries) {
  const std::wstring command = L"C:\\Quorra\\uninstall.exe";
  const std::wstring location = dir_.wstring();
  struct Case {
    std::wstring id;
    std::vector<Value> values;
    bool listed;
  };
  // Each unlisted case breaks one skip rule. Listed cases carry an InstallLocation so no fallback
  // search runs. "system0" shows that SystemComponent 0 does not hide an entry, and "live" shows
  // the name match ignores case.
  const Case cases[] = {
      {L"plain", {{L"DisplayName", L"Plain"}, {L"UninstallString", command}, {L"InstallLocation", location}}, true},
      {L"system", {{L"DisplayName", L"Hidden"}, {L"UninstallString", command}, {L"SystemComponent", {}, 1}}, false},
      {L"system0",
       {{L"DisplayName", L"Shown"}, {L"UninstallString", command}, {L"SystemComponent", {}, 0},
        {L"InstallLocation", location}},
       true},
      {L"quiet",
       {{L"DisplayName", L"Quiet"}, {L"QuietUninstallString", L"C:\\q.exe /S"}, {L"InstallLocation", location}},
       true},
      {L"nocommand", {{L"DisplayName", L"No command"}}, false},
      {L"noname", {{L"UninstallString", command}}, false},
      {L"emptyname", {{L"DisplayName", L""}, {L"UninstallString", command}}, false},
      {L"live", {{L"DisplayName", L"Windows LIVE Mail"}, {L"UninstallString", command}}, false},
  };
  for (const auto& c : cases) {
    AddEntry(HKEY_LOCAL_MACHINE, kUninstall, c.id, c.values);
  }
  const auto programs = ScanById();
  for (const auto& c : cases) {
    EXPECT_EQ(programs.count(c.id), c.listed ? 1u : 0u) << c.id;
  }
  ASSERT_EQ(programs.count(L"quiet"), 1u);
  // Only QuietUninstallString was given, so the fallback command is kept exactly.
  EXPECT_EQ(programs.at(L"quiet").uninstallString, L"C:\\q.exe /S");
  EXPECT_EQ(programs.at(L"plain").uninstallString, command);
  // Written under HKEY_LOCAL_MACHINE, so perUser stays false.
  EXPECT_FALSE(programs.at(L"plain").perUser);
}

TEST_F(InstalledProgramsTest, NormalizesNamesAndDates) {
  struct Case {
    std::wstring name;
    std::wstring normalized;
  };
  // NormalizeName alone keeps '[', ']' and '#'; the inner double blank comes from a quote turned
  // into a blank.
  const Case names[] = {
      {L"  \"Quorra\" Browser  ", L"Quorra  Browser"},
      {L"Quorra [beta] #2", L"Quorra [beta] #2"},  // marks go only from the record
      {L"Setup Tool_IS1 extra", L"Setup Tool"},
      {L"Tool_is1", L"Tool"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(InstalledProgramsHelper::Regular::detail::NormalizeName(c.name), c.normalized) << c.name;
  }
  struct Date {
    std::wstring text;
    std::wstring formatted;
  };
  const Date dates[] = {
      {L"20240115", L"01/15/2024"}, {L"2024/01/15", L"2024/01/15"}, {L"15.01.2024", L"15.01.2024"}, {L"", L""},
  };
  for (const auto& c : dates) {
    EXPECT_EQ(InstalledProgramsHelper::Regular::detail::FormatInstallDate(c.text), c.formatted) << c.text;
  }

  // The record drops brackets and number signs; an embedded null ends the name.
  Logging::Testing::LogCapture log;
  // Full path: quotes to blanks, trim, then RemoveMarks in the builder, so the expected name is
  // "Quorra beta 2". "20240115" has 8 characters and no slash, so it is rearranged.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"marks",
           {{L"DisplayName", L"  \"Quorra [beta] #2\"  "}, {L"UninstallString", L"C:\\u.exe"},
            {L"InstallLocation", dir_.wstring()}, {L"InstallDate", L"20240115"}});
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"null",
           {{L"DisplayName", std::wstring(L"Cut\0rest", 8)}, {L"UninstallString", L"C:\\u.exe"},
            {L"InstallLocation", dir_.wstring()}});
  const auto programs = ScanById();
  // Exactly two because Scan drops every program without this test's tag.
  ASSERT_EQ(programs.size(), 2u) << log.Text();
  EXPECT_EQ(programs.at(L"marks").name, L"Quorra beta 2");
  EXPECT_EQ(programs.at(L"marks").installDate, L"01/15/2024");
  EXPECT_EQ(programs.at(L"null").name, L"Cut");
  // EnsureStringValid saw 8 characters and kept the 3 before the null.
  EXPECT_TRUE(log.Contains("input string contains null characters. input_len=8, actual_len=3")) << log.Text();
}

TEST_F(InstalledProgramsTest, FillsMissingValuesFromFiles) {
  WriteFile(dir_ / L"small.exe", 10);
  fs::create_directories(dir_ / L"sub");
  // Inside a subfolder, so the expected size of "fallback" proves the size walk recurses while the
  // publisher search does not look there.
  WriteFile(dir_ / L"sub" / L"data.bin", 1000);
  // The largest program file gives the publisher: a copy of this program.
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A copy of the running test binary becomes the largest .exe. The expected publisher is the
  // company name of that binary's version information.
  fs::copy_file(self, dir_ / L"program.exe");
  const auto program_size = fs::file_size(dir_ / L"program.exe");

  const fs::path empty_dir = dir_ / L"empty";
  fs::create_directories(empty_dir);
  // A folder named like the "programfiles" entry, so that entry can only find it by the Program
  // Files search.
  const fs::path program_files = FilesystemHelper::GetSpecialFolderPath(CSIDL_PROGRAM_FILES) / (L"Quorra " + tag_);
  fs::create_directories(program_files);
  extra_dirs_.push_back(program_files);

  // Every value present, so no fallback runs. EstimatedSize 100 KiB gives 102400, and a date
  // containing a slash is kept as stored.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"full",
           {{L"DisplayName", L"Full"}, {L"UninstallString", L"C:\\u.exe"}, {L"InstallLocation", dir_.wstring()},
            {L"Publisher", L"Quorra Ltd"}, {L"EstimatedSize", {}, 100}, {L"InstallDate", L"2024/01/15"}});
  // No Publisher, EstimatedSize or InstallDate, so the publisher comes from program.exe, the size
  // from walking dir_, and the date from dir_'s creation time.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"fallback",
           {{L"DisplayName", L"Fallback"}, {L"UninstallString", L"C:\\u.exe"}, {L"InstallLocation", dir_.wstring()}});
  // An empty but present InstallLocation stops the location fallbacks. The date lookup then fails
  // on the empty path, and the size is 0.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"emptylocation",
           {{L"DisplayName", L"Empty location"}, {L"UninstallString", L"C:\\u.exe"}, {L"InstallLocation", L""}});
  // The ".EXE" suffix in capitals still counts as a file path, so the parent folder is expected.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"inno",
           {{L"DisplayName", L"Inno"}, {L"UninstallString", L"C:\\u.exe"},
            {L"Inno Setup: App Path", (empty_dir / L"Tool.EXE").wstring()}});
  // No ".exe" in the text, so the path is expected unchanged.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"innofolder",
           {{L"DisplayName", L"Inno folder"}, {L"UninstallString", L"C:\\u.exe"},
            {L"Inno Setup: App Path", empty_dir.wstring()}});
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"programfiles",
           {{L"DisplayName", L"Quorra " + tag_}, {L"UninstallString", L"C:\\u.exe"}});
  // No location values, and no Program Files folder carries this name, so only the folder of the
  // quoted uninstall executable is left.
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"command",
           {{L"DisplayName", L"Command " + tag_},
            {L"UninstallString", L"\"" + (empty_dir / L"Uninstall Me.exe").wstring() + L"\" /S"}});

  // Captured before the scan so the creation-time failure of "emptylocation" is recorded.
  Logging::Testing::LogCapture log;
  const auto programs = ScanById();
  ASSERT_EQ(programs.size(), 7u);
  const auto& full = programs.at(L"full");
  EXPECT_EQ(full.installLocation, dir_.wstring());
  EXPECT_EQ(full.publisher, L"Quorra Ltd");
  EXPECT_DOUBLE_EQ(full.size, 102400.0);
  EXPECT_EQ(full.installDate, L"2024/01/15");

  const auto& fallback = programs.at(L"fallback");
  EXPECT_EQ(fallback.publisher, L"Quorra Test Publisher");
  // 10 bytes from small.exe, 1000 from sub\data.bin, plus the copied binary.
  EXPECT_DOUBLE_EQ(fallback.size, static_cast<double>(10 + 1000 + program_size));
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  wchar_t today[16] = {};
  swprintf(today, 16, L"%02u/%02u/%u", now.wMonth, now.wDay, now.wYear);
  EXPECT_EQ(fallback.installDate, today);

  const auto& empty = programs.at(L"emptylocation");
  EXPECT_EQ(empty.installLocation, L"");
  EXPECT_EQ(empty.installDate, L"");
  EXPECT_EQ(empty.size, 0.0);
  EXPECT_TRUE(log.Contains("Failed to get creation time. Error=")) << log.Text();

  EXPECT_EQ(programs.at(L"inno").installLocation, empty_dir.wstring());
  EXPECT_EQ(programs.at(L"innofolder").installLocation, empty_dir.wstring());
  EXPECT_EQ(programs.at(L"programfiles").installLocation, program_files.wstring());
  std::wstring lower = empty_dir.wstring();
  for (auto& c : lower) {
    c = static_cast<wchar_t>(::towlower(c));
  }
  // The expected folder is the lowercase form of empty_dir.
  EXPECT_EQ(programs.at(L"command").installLocation, lower);
}

TEST_F(InstalledProgramsTest, ScansThreeLocationsAndStopsOnlyOne) {
  const std::vector<Value> values = {{L"DisplayName", L"Program"}, {L"UninstallString", L"C:\\u.exe"},
                                     {L"InstallLocation", dir_.wstring()}};
  AddEntry(HKEY_CURRENT_USER, kUninstall, L"user1", values);
  AddEntry(HKEY_CURRENT_USER, kUninstall, L"user2", values);
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"machine", values);
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall32, L"machine32", values);

  const auto all = Scan();
  ASSERT_EQ(all.size(), 4u);
  // Enumeration order within a location is not asserted, so only the "user" prefix of the first id
  // is checked.
  EXPECT_EQ(all[0].first.rfind(L"user", 0), 0u);
  EXPECT_TRUE(all[0].second.perUser);
  EXPECT_EQ(all[2].first, L"machine");
  EXPECT_FALSE(all[2].second.perUser);
  // registryKey is the full path below the root, location prefix included.
  EXPECT_EQ(all[2].second.registryKey, std::wstring(kUninstall) + L"Quorra-" + tag_ + L"-machine");
  EXPECT_EQ(all[3].first, L"machine32");

  // Stopping in the per-user location skips its other entry only.
  const auto stopped = Scan([](const Program& program) { return !program.perUser; });
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(stopped[1].first, L"machine");
  EXPECT_EQ(stopped[2].first, L"machine32");
}

TEST_F(InstalledProgramsTest, UnreadableEntryDoesNotHideTheRest) {
  const std::vector<Value> values = {{L"DisplayName", L"Program"}, {L"UninstallString", L"C:\\u.exe"},
                                     {L"InstallLocation", dir_.wstring()}};
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"1-first", values);
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"2-locked", values);
  AddEntry(HKEY_LOCAL_MACHINE, kUninstall, L"3-last", values);
  // An empty access list lets nobody read the key.
  const std::wstring locked = std::wstring(kUninstall) + L"Quorra-" + tag_ + L"-2-locked";
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, locked.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  // An ACL with no entries set as the DACL grants access to nobody. The key was opened with
  // WRITE_DAC alone to change it.
  ACL empty_acl;
  ::InitializeAcl(&empty_acl, sizeof(empty_acl), ACL_REVISION);
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_acl, FALSE);
  ASSERT_EQ(::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
  ::RegCloseKey(key);
  HKEY probe = nullptr;
  // Checks whether the lock took effect, since the expectation for "2-locked" and the skip below
  // depend on it.
  const bool readable =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, locked.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &probe) == ERROR_SUCCESS;
  if (probe != nullptr) {
    ::RegCloseKey(probe);
  }

  const auto programs = ScanById();
  EXPECT_EQ(programs.count(L"1-first"), 1u);
  EXPECT_EQ(programs.count(L"3-last"), 1u);
  // A readable key is simply listed. A locked one must be skipped while its neighbours stay
  // listed.
  EXPECT_EQ(programs.count(L"2-locked"), readable ? 1u : 0u);
  if (readable) {
    GTEST_SKIP() << "this system does not enforce registry access lists";
  }
}

}  // namespace
