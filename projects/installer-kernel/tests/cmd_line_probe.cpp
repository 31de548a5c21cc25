// Prints what the installer's command line parser made of this process's own
// command line and stamped "COMMAND" text, one "name=value" line each (UTF-8).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "installer-kernel/cmd_line.h"
#include "string_helper/string_helper.h"

int main() {
  InstallerKernel::CmdLine cmdLine;
  std::string out;
  out += "silent=" + std::to_string(cmdLine.IsSilentMode()) + "\n";
  out += "migrate=" + std::to_string(cmdLine.IsMigrate()) + "\n";
  out += "install-dir=" + StringHelper::ToUtf8(cmdLine.GetInstallDir().value_or(L"<none>")) + "\n";
  out += "version=" + cmdLine.GetVersion().value_or("<none>") + "\n";
  out += "parameters=" + StringHelper::ToUtf8(cmdLine.GetParameters()) + "\n";
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
