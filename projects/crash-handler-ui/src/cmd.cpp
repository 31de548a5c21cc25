/*
 * Reads the product and crash id options from a Windows command line with Boost.Program_options
 * and hands them out as UTF-8. The parse happens once in the constructor, and the getters only
 * look in the stored map, so a failed parse shows up as both options missing.
 */
#include "crash-handler-ui/cmd.h"

#include <windows.h>

#include <exception>

#include <boost/program_options.hpp>

#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace po = boost::program_options;

namespace CrashHandlerUI {

Cmd::Cmd() : Cmd(std::wstring(GetCommandLineW())) {}

Cmd::Cmd(const std::wstring& commandLine) {
  try {
    po::options_description description("allowed options");
    // Read wide: a product name need not be ASCII.
    description.add_options()
        ("product", po::wvalue<std::wstring>(), "product name")
        ("crash-uuid", po::wvalue<std::wstring>(), "crash guid");
    // The installer's own options come along and are ignored.
    po::store(po::wcommand_line_parser(po::split_winmain(commandLine)).options(description).allow_unregistered().run(),
              options_);
    po::notify(options_);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse command line. error={}", e.what());
    // Drops anything stored before the failure, so a bad command line never yields one option
    // without the other.
    options_.clear();
  }
}

std::optional<std::string> Cmd::GetProduct() const { return Text("product"); }

std::optional<std::string> Cmd::GetCrashUuid() const { return Text("crash-uuid"); }

std::optional<std::string> Cmd::Text(const char* name) const {
  const auto found = options_.find(name);
  if (found == options_.end()) {
    return std::nullopt;
  }
  // wvalue stored a wstring, so it must be read back as one. An empty quoted value comes back as
  // "", not nullopt.
  return StringHelper::ToUtf8(found->second.as<std::wstring>());
}

}  // namespace CrashHandlerUI
