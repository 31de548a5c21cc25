// A stand-in "sciter.dll" for the process entry: it writes every engine call
// the entry makes, and its own unloading, to standard output. Built with
// FAKE_ENGINE_NO_EXPORT it lacks the "SciterAPI" export.
#include <windows.h>

#include <string>

#include <sciter/sciter-api.h>

namespace {

// Writes each line with a single WriteFile on the process's standard output handle, with no buffer
// of its own, so every line reaches the captured output at once and in call order, including the
// one written while the library is being unloaded.
void Say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

BOOL SetOption(HWND, UINT option, UINT_PTR value) {
  Say("option " + std::to_string(option) + " " + std::to_string(value));
  return TRUE;
}

INT_PTR Exec(UINT command, UINT_PTR p1, UINT_PTR p2) {
  switch (command) {
    // p1 is the argument count and p2 points at the wide argument array. Entry 0 is skipped, so a
    // run with "one two" prints "init 3 one two".
    case SCITER_APP_INIT: {
      std::string line = "init " + std::to_string(p1);
      const auto* arguments = reinterpret_cast<const WCHAR* const*>(p2);
      for (UINT_PTR i = 1; i < p1; ++i) {
        line += " ";
        for (const WCHAR* c = arguments[i]; *c != 0; ++c) {
          // Each wide character is narrowed by plain truncation, which keeps ASCII arguments as
          // they are.
          line += static_cast<char>(*c);
        }
      }
      Say(line);
      return 1;
    }
    case SCITER_APP_RUN:
      Say("run");
      return 7;
    case SCITER_APP_SHUTDOWN:
      Say("shutdown");
      return 0;
    default:
      Say("exec " + std::to_string(command));
      return 0;
  }
}

}  // namespace

#ifndef FAKE_ENGINE_NO_EXPORT
extern "C" __declspec(dllexport) ISciterAPI* SciterAPI() {
  // Every call hands out the same static table. Only the option and exec entries are filled, and
  // every other entry stays null.
  static ISciterAPI table{};
  table.size = sizeof(ISciterAPI);
  table.version = SCITER_API_VERSION;
  table.SciterSetOption = &SetOption;
  table.SciterExec = &Exec;
  return &table;
}
#else
extern "C" __declspec(dllexport) int NotTheEngine() { return 0; }
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // The "unload" line lets the entry test check that the library is freed only after "shutdown".
  if (reason == DLL_PROCESS_DETACH) {
    Say("unload");
  }
  return TRUE;
}
