#include "installer/process_entry.h"

#include <shellapi.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem_helper/filesystem_helper.h"
#include "filesystem_helper/protected_directory.h"
#include "filesystem_helper/safe_remove.h"
#include "installer/engine.h"
#include "resource-helper/extractor.h"

namespace Installer {
namespace {

constexpr wchar_t kEngineResource[] = L"sciter";
constexpr char kEngineItem[] = "sciter.dll";
constexpr wchar_t kEngineFile[] = L"sciter.dll";

// Runs when the entry returns: the library goes before its folder, and the
// folder is let go of before it is removed.
class EngineUnloadGuard {
 public:
  EngineUnloadGuard(HMODULE& library, FilesystemHelper::ProtectedDirectory& directory)
      : library_(library), held_(directory), directory_(directory.Path()) {}
  ~EngineUnloadGuard() {
    if (library_ != nullptr) {
      FreeLibrary(library_);
    }
    held_.Release();
    if (!RemoveDirectoryW(directory_.c_str()) && GetLastError() == ERROR_DIR_NOT_EMPTY) {
      FilesystemHelper::RemoveTree(directory_);
    }
  }
  EngineUnloadGuard(const EngineUnloadGuard&) = delete;
  EngineUnloadGuard& operator=(const EngineUnloadGuard&) = delete;

 private:
  HMODULE& library_;
  FilesystemHelper::ProtectedDirectory& held_;
  const std::filesystem::path directory_;
};

bool WriteWhole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

}  // namespace

bool RestrictLibrarySearch() {
  // Libraries loaded by name (the delay-loaded system libraries, the engine's
  // fallback) come from System32 only, never from the folder the installer
  // was downloaded to or the current folder.
  return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

ProcessEntryParams DefaultProcessEntryParams() {
  return ProcessEntryParams{[] { return FilesystemHelper::GetUniqueTempPath(); }};
}

void StartEngineApplication() {
  static std::vector<std::wstring> arguments;
  static std::once_flag filled;
  std::call_once(filled, [] {
    int count = 0;
    if (LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count)) {
      arguments.assign(split, split + count);
      LocalFree(split);
    }
  });
  std::vector<const wchar_t*> pointers;
  pointers.reserve(arguments.size());
  for (const std::wstring& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  SAPI()->SciterExec(SCITER_APP_INIT, pointers.size(), reinterpret_cast<UINT_PTR>(pointers.data()));
}

int RunProcessEntry(HINSTANCE instance, const AppMain& appMain, const ProcessEntryParams& params) {
  Engine::SetModuleInstance(instance);

  // Without a folder of its own the engine would be looked for wherever the
  // loader searches (the current folder among them): refuse instead.
  const std::filesystem::path directory = params.makeUnpackDir ? params.makeUnpackDir() : std::filesystem::path{};
  if (directory.empty()) {
    return 1;
  }
  // The folder lies in the user's temporary folder, which the user's other,
  // unelevated processes can write: it is made protected and held, so that
  // nobody else can put a library in it or swap it before it is loaded. A
  // folder that is already there is not ours and is left alone.
  FilesystemHelper::ProtectedDirectory unpacked;
  try {
    unpacked = FilesystemHelper::CreateProtectedDirectory(directory);
  } catch (const std::exception&) {
    return 1;
  }

  HMODULE library = nullptr;
  EngineUnloadGuard guard(library, unpacked);

  const std::filesystem::path libraryPath = directory / kEngineFile;
  try {
    if (!WriteWhole(libraryPath, ResourceHelper::Extractor::Extract(ResourceHelper::kRcDataType, kEngineResource,
                                                                    kEngineItem))) {
      return 1;
    }
  } catch (const std::exception&) {
    // Logging is not set up yet, and nothing can be shown without the engine.
    return 1;
  }

  // By its full path; what it imports comes from its own folder or System32.
  HMODULE loaded = LoadLibraryExW(libraryPath.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loaded == nullptr) {
    return 1;
  }
  auto* entry = reinterpret_cast<SciterAPI_ptr*>(GetProcAddress(loaded, SCITER_API_EXPORT_NAME));
  if (entry == nullptr) {
    FreeLibrary(loaded);
    return 1;
  }
  if (ISciterAPI* api = entry()) {
    Engine::SetApi(api);
  }
  // Only now: the guard must never free a library that was freed above.
  library = loaded;

  SAPI()->SciterSetOption(nullptr, SCITER_SET_UX_THEMING, 1);
  StartEngineApplication();

  const int exitCode = appMain([] { return static_cast<int>(SAPI()->SciterExec(SCITER_APP_RUN, 0, 0)); });
  SAPI()->SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  return exitCode;
}

}  // namespace Installer
