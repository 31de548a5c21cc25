#pragma once
// Windows shortcuts (.lnk files).

#include <filesystem>
#include <string>

namespace FilesystemHelper {
namespace Link {

// Writes (or overwrites) a shortcut at link_path that starts target_path,
// with an optional working directory and arguments. The shortcut is built
// on a thread of its own, so the caller may be in any COM apartment.
// Returns true when the file was saved; throws when that thread cannot be
// started or joined. An interruption of the caller (Boost.Thread) while it
// waits lets the shortcut be finished first, then ends the call with
// boost::thread_interrupted.
bool Create(const std::filesystem::path& link_path, const std::filesystem::path& target_path,
            const std::filesystem::path& working_dir, const std::wstring& arguments);

}  // namespace Link
}  // namespace FilesystemHelper
