#pragma once
// Handing a file, program or URL to the shell: either from this process
// (ShellExecuteEx, with this process's rights) or through the desktop shell,
// which starts it as the logged-on user with that user's ordinary rights.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ProcessHelper::Shell {

enum class ShellAction : int32_t {
  Edit = 0,
  Explore = 1,
  Find = 2,
  Open = 3,
  Print = 4,
  RunAs = 5,
};

// The enumerator's name; "" for a value without one.
std::string_view ShellActionName(ShellAction action);

struct CreationOptions {
  ShellAction action = ShellAction::Open;
  std::wstring what;        // file, program or URL
  std::wstring parameters;  // may be empty
  std::wstring directory;   // may be empty
  int32_t show = 1;         // SW_ value
  bool wait = false;        // wait for the started process (not as the desktop user)
  bool asDesktopUser = false;
};

// True when the program was started (and, with wait, has ended). Failures
// of the ShellExecuteEx road throw std::runtime_error; the desktop-user road
// answers false instead.
bool Execute(const CreationOptions& options);

namespace SpawnAsUser {
// The desktop-user road: returns as soon as the desktop shell accepted the
// request (the wait flag is not honoured); false on any failure.
bool Execute(const CreationOptions& options);
}  // namespace SpawnAsUser

namespace detail {
// http and https URLs (lower-case scheme) in their canonical browser form;
// anything else unchanged.
std::wstring EscapeUrl(const std::wstring& text);
// The shell verb of the action; "unknown" (and an error record) for a value
// without one.
std::wstring to_wstring(const ShellAction& action);
}  // namespace detail

}  // namespace ProcessHelper::Shell

template <>
struct fmt::formatter<ProcessHelper::Shell::ShellAction> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(ProcessHelper::Shell::ShellAction action, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ProcessHelper::Shell::ShellActionName(action), ctx);
  }
};
