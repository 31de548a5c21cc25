// Runs the process entry around a small application main that reports where
// the engine was unpacked and what is wrong with that folder's DACL, runs
// the pump and answers 42. Its SCITER resource decides which engine it
// meets. With the argument "no-temp" no unpack folder can be named; with
// "taken" the unpack folder is named "taken" in the temporary folder, which
// the test made in advance.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "installer/process_entry.h"
#include "testing/folder_dacl.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int AppMain(Installer::Pump pump) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(GetModuleHandleW(L"sciter.dll"), path, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  Say("app_main " + folder.string());
  Say("folder " + Testing::FolderDaclProblem(folder));
  Say("pump " + std::to_string(pump()));
  return 42;
}

}  // namespace

int main(int argc, char** argv) {
  Installer::ProcessEntryParams params = Installer::DefaultProcessEntryParams();
  if (argc > 1 && std::strcmp(argv[1], "no-temp") == 0) {
    params.makeUnpackDir = [] { return std::filesystem::path{}; };
  }
  if (argc > 1 && std::strcmp(argv[1], "taken") == 0) {
    params.makeUnpackDir = [] { return std::filesystem::temp_directory_path() / L"taken"; };
  }
  return Installer::RunProcessEntry(GetModuleHandleW(nullptr), &AppMain, params);
}
