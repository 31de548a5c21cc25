#pragma once
// The crash reporter's command line: which product crashed and the crash id
// that names its dump ("--product=<name> --crash-uuid=<uuid>").

#include <optional>
#include <string>

#include <boost/program_options/variables_map.hpp>

namespace CrashHandlerUI {

class Cmd {
 public:
  // Parses the process's command line.
  Cmd();
  // Parses the given command line (program path first). A command line that
  // cannot be parsed is logged and gives neither option.
  explicit Cmd(const std::wstring& commandLine);

  // The option's text as UTF-8, when given.
  std::optional<std::string> GetProduct() const;
  std::optional<std::string> GetCrashUuid() const;

 private:
  std::optional<std::string> Text(const char* name) const;

  boost::program_options::variables_map options_;
};

}  // namespace CrashHandlerUI
