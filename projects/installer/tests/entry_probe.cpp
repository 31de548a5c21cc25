// Runs the process entry around a small application main that reports where
// the engine was unpacked, runs the pump and answers 42. Its SCITER resource
// decides which engine it meets. With the argument "no-temp" no unpack
// folder can be named.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "installer/process_entry.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int AppMain(Installer::Pump pump) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(GetModuleHandleW(L"sciter.dll"), path, MAX_PATH);
  Say("app_main " + std::filesystem::path(path).parent_path().string());
  Say("pump " + std::to_string(pump()));
  return 42;
}

}  // namespace

int main(int argc, char** argv) {
  Installer::ProcessEntryParams params = Installer::DefaultProcessEntryParams();
  if (argc > 1 && std::strcmp(argv[1], "no-temp") == 0) {
    params.makeUnpackDir = [] { return std::filesystem::path{}; };
  }
  return Installer::RunProcessEntry(GetModuleHandleW(nullptr), &AppMain, params);
}
