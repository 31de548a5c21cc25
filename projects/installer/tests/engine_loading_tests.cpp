// SAPI(): the stored table first, else "sciter.dll" by bare name, else the
// process ends with -1. Each case is a probe program beside its own library.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

DWORD RunProbe(const std::wstring& path) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + path + L"\"";
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start the probe, error " << GetLastError();
    return 1000;
  }
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1000;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(EngineLoadingTest, StoredTableElseLibraryByBareNameElseExitMinusOne) {
  const struct {
    const wchar_t* probe;
    DWORD exit_code;
  } cases[] = {
      {SAPI_PROBE_WITH_LIBRARY, 7},                       // "SciterAPI" of the library beside it
      {SAPI_PROBE_WITH_NULL_TABLE, static_cast<DWORD>(-1)},  // the export answers null
      {SAPI_PROBE_STORED, 42},                            // no library there: the stored table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunProbe(c.probe), c.exit_code) << c.probe;
  }
}

}  // namespace

namespace {

// The installer restricts the search of libraries loaded by name to System32
// before anything runs: a "sciter.dll" planted beside it is never loaded by
// the fallback, which finds no engine and ends the process with -1.
TEST(EngineLoadingTest, RestrictedSearchIgnoresALibraryPlantedBeside) {
  const std::filesystem::path marker = std::filesystem::path(SAPI_PROBE_RESTRICTED).parent_path() / L"sciter.dll.loaded";
  std::filesystem::remove(marker);
  ASSERT_TRUE(std::filesystem::exists(marker.parent_path() / L"sciter.dll"));
  EXPECT_EQ(RunProbe(SAPI_PROBE_RESTRICTED), static_cast<DWORD>(-1));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted sciter.dll was loaded";
}

}  // namespace
