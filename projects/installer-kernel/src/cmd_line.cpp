/*
 * Reads the installer's options once, in the constructor, from the process command line and from
 * the text stamped into the executable as a "COMMAND" resource; for any option both give, the real
 * command line wins. The getters only look the stored map up: flags by presence, values converted
 * from wide text to UTF-8, except the install directory, which stays wide. A parse failure leaves
 * no options, so every getter then reports absence. GetParameters rebuilds the arguments after the
 * program path, each passed through QuoteArgument, for handing on.
 */
#include "installer-kernel/cmd_line.h"

#include <windows.h>

#include <exception>
#include <vector>

#include <boost/program_options.hpp>

#include "logging/log.h"
#include "resource-helper/extractor.h"
#include "string_helper/string_helper.h"

namespace po = boost::program_options;

namespace InstallerKernel {
namespace {

// Every value is read wide: a narrow value would go through the C locale's
// conversion, which refuses any non-ASCII character and with it the whole
// command line. Text() hands the values on as UTF-8.
po::options_description DescribeOptions() {
  po::options_description description("allowed options");
  // clang-format off
  description.add_options()
      ("version", po::wvalue<std::wstring>(), "update server version")
      ("uninstall", "uninstall")
      ("modify", "modify")
      ("minimized", "minimized")
      ("silent", "silent mode")
      ("repair", "repair")
      ("migrate", "migrate")
      ("launch-desktop-after-install", "launch desktop after install")
      ("start-scan-after-desktop-launch", "start scan after install")
      ("install-dir", po::wvalue<std::wstring>(), "install dir")
      ("skip-uninstall-page", "skip uninstall page option")
      ("buy-link", po::wvalue<std::wstring>(), "buy link option")
      ("uninstall-link", po::wvalue<std::wstring>(), "uninstall link option")
      ("remove-lumo", "remove lumo option")
      ("remove-vesk", "remove vesk option")
      ("desktop-initial-window-state", po::wvalue<std::wstring>(), "desktop initial window state")
      ("partner-params", po::wvalue<std::wstring>(), "partner params");
  // clang-format on
  return description;
}

po::variables_map Parse(const std::wstring& text, const po::options_description& description) {
  po::variables_map options;
  // Arguments that are not options (the program path among them) and
  // undeclared options are ignored.
  po::store(po::wcommand_line_parser(po::split_winmain(text)).options(description).allow_unregistered().run(),
            options);
  return options;
}

}  // namespace

// Default sources: the process's own wide command line and the stamped resource text read by
// GetResourcesCmdLine.
CmdLine::CmdLine()
    : CmdLine(Sources{[] { return std::wstring(GetCommandLineW()); }, &CmdLine::GetResourcesCmdLine}) {}

CmdLine::CmdLine(Sources sources) : sources_(std::move(sources)) {
  LOG_DEBUG("");
  try {
    const auto description = DescribeOptions();
    po::variables_map options = Parse(sources_.commandLine(), description);

    // An unset stampedText source counts the same as an executable with no stamped text.
    const std::wstring stamped = sources_.stampedText ? sources_.stampedText() : std::wstring{};
    if (!stamped.empty()) {
      // The stamped text only adds what the real command line lacks.
      for (auto& [name, value] : Parse(stamped, description)) {
        // An option already present keeps its real value: real "--version 3" with stamped
        // "--version 2 --repair" yields version 3 plus repair.
        if (options.count(name) == 0) {
          options.insert({name, value});
        }
      }
    }
    options_ = std::move(options);
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse command line. error={}", e.what());
    options_.clear();
  }
}

CmdLine::~CmdLine() { LOG_DEBUG(""); }

bool CmdLine::Has(const char* name) const { return options_.count(name) != 0; }

std::optional<std::string> CmdLine::Text(const char* name) const {
  if (!Has(name)) {
    return std::nullopt;
  }
  // Every value option was declared with wvalue, so the stored value is a std::wstring.
  return StringHelper::ToUtf8(options_[name].as<std::wstring>());
}

std::optional<std::string> CmdLine::GetVersion() const {
  LOG_DEBUG("");
  return Text("version");
}

bool CmdLine::IsUninstall() const {
  LOG_DEBUG("");
  return Has("uninstall");
}

bool CmdLine::IsModify() const {
  LOG_DEBUG("");
  return Has("modify");
}

bool CmdLine::IsMinimized() const {
  LOG_DEBUG("");
  return Has("minimized");
}

bool CmdLine::IsSilentMode() const {
  LOG_DEBUG("");
  return Has("silent");
}

bool CmdLine::IsRepair() const {
  LOG_DEBUG("");
  return Has("repair");
}

bool CmdLine::IsMigrate() const {
  LOG_DEBUG("");
  return Has("migrate");
}

bool CmdLine::IsLaunchDesktopAfterInstall() const {
  LOG_DEBUG("");
  return Has("launch-desktop-after-install");
}

bool CmdLine::IsStartScanAfterDesktopLaunch() const {
  LOG_DEBUG("");
  return Has("start-scan-after-desktop-launch");
}

std::optional<std::wstring> CmdLine::GetInstallDir() const {
  LOG_DEBUG("");
  if (!Has("install-dir")) {
    return std::nullopt;
  }
  // Kept wide, unlike the Text getters, so the path reaches the file system unconverted.
  return options_["install-dir"].as<std::wstring>();
}

bool CmdLine::IsSkipUninstallPage() const {
  LOG_DEBUG("");
  return Has("skip-uninstall-page");
}

std::optional<std::string> CmdLine::GetBuyLink() const {
  LOG_DEBUG("");
  return Text("buy-link");
}

std::optional<std::string> CmdLine::GetUninstallLink() const {
  LOG_DEBUG("");
  return Text("uninstall-link");
}

bool CmdLine::IsRemoveLumo() const {
  LOG_DEBUG("");
  return Has("remove-lumo");
}

bool CmdLine::IsRemoveVesk() const {
  LOG_DEBUG("");
  return Has("remove-vesk");
}

std::optional<std::string> CmdLine::GetDesktopInitialWindowState() const {
  LOG_DEBUG("");
  return Text("desktop-initial-window-state");
}

std::optional<std::string> CmdLine::GetPartnerParams() const {
  LOG_DEBUG("");
  return Text("partner-params");
}

std::wstring CmdLine::GetParameters() const {
  LOG_DEBUG("");
  std::wstring parameters;
  try {
    // Splits the raw command line again instead of using the map, so undeclared options and
    // positional arguments survive in their original order; the stamped text is not included.
    // Index 0, the program path, is skipped.
    const auto arguments = po::split_winmain(sources_.commandLine());
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (i > 1) {
        parameters += L' ';
      }
      parameters += QuoteArgument(arguments[i]);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get parameters. error={}", e.what());
  }
  return parameters;
}

std::wstring CmdLine::GetResourcesCmdLine() {
  LOG_DEBUG("");
  std::string bytes;
  try {
    // ReadResource throws when the resource is absent.
    bytes = ResourceHelper::Extractor::ReadResource(L"COMMAND", ResourceHelper::kRcDataType);
  } catch (const std::exception&) {
    // An executable that was never stamped has no such resource.
    return {};
  }
  if (bytes.empty()) {
    return {};
  }
  LOG_DEBUG("command from resources={}", bytes);
  // The resource bytes are taken as UTF-8.
  return StringHelper::ToUtf16(bytes);
}

std::wstring QuoteArgument(const std::wstring& argument) {
  // An empty argument (an empty value given as "") needs its quotes to stay one.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  // Backslashes are literal unless they precede a quote: there (and before
  // the closing quote) each one is doubled.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
      // "a\\\"b".
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace InstallerKernel
