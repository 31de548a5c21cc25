#pragma once
// Which browser opens the installer's links: the partner parameter
// "HostBrowser" names one, and a handler starts it with the URL. Whenever
// that is not possible the default handler declines, so the caller opens the
// URL through the shell instead.

#include <functional>
#include <map>
#include <string>

#include "process_helper/shell.h"

namespace ModulesCommon {

// True when a browser was started for the URL.
using BrowserURLHandler = std::function<bool(const std::wstring& url)>;
// Starts a program through the shell (ProcessHelper::Shell::Execute).
using ShellRunner = std::function<bool(const ProcessHelper::Shell::CreationOptions&)>;

// Does nothing and answers false.
BrowserURLHandler GetDefaultURLHandler();

class IBrowserURLHandlerBuilder {
 public:
  virtual ~IBrowserURLHandlerBuilder() = default;
  virtual BrowserURLHandler Build() const = 0;
};

// Browsers that ship with Windows: the shell finds the executable by name.
class MicrosoftBrowserURLHandlerBuilder : public IBrowserURLHandlerBuilder {
 public:
  explicit MicrosoftBrowserURLHandlerBuilder(std::wstring exe_name, ShellRunner run = &ProcessHelper::Shell::Execute);
  BrowserURLHandler Build() const override;
  const std::wstring& ExeName() const { return exe_name_; }

 private:
  std::wstring exe_name_;
  ShellRunner run_;
};

// Browsers installed separately: started from the install location of the
// first installed program whose name contains the display name.
class NoneMicrosoftBrowserURLHandlerBuilder : public IBrowserURLHandlerBuilder {
 public:
  NoneMicrosoftBrowserURLHandlerBuilder(std::wstring exe_name, std::wstring display_name,
                                        ShellRunner run = &ProcessHelper::Shell::Execute);
  BrowserURLHandler Build() const override;
  const std::wstring& ExeName() const { return exe_name_; }
  const std::wstring& DisplayName() const { return display_name_; }

 private:
  std::wstring exe_name_;
  std::wstring display_name_;
  ShellRunner run_;
};

// The builder of a "HostBrowser" code ("IE", "ED", "FF", "CH"; exact case), or
// null. The table lives until the process ends.
const IBrowserURLHandlerBuilder* FindBrowserURLHandlerBuilder(const std::string& code);

// The handler the partner parameters ask for; the default one when they name
// no browser, an unknown one or one that is not installed.
BrowserURLHandler GetCustomURLOpenHandler(const std::map<std::string, std::string>& partner_params);

}  // namespace ModulesCommon
