#pragma once
// Clean-ups that never follow a link. The data folder's trees may hold links
// planted by someone else, and an elevated process that deleted through one
// would delete files anywhere on the machine.
//
// Every entry is opened by itself (FILE_FLAG_OPEN_REPARSE_POINT) and removed
// through that handle, and only after the handle shows that the entry still
// lies inside the tree; a link is removed itself and never entered. A tree
// whose start folder is or lies under a link is refused with a log line.

#include <filesystem>
#include <memory>

namespace FilesystemHelper {

// True when the folder or any folder above it is a reparse point (junction,
// symbolic link, mount point); also true when that cannot be told, e.g. when a
// part of the path cannot be read.
bool IsOrUnderReparsePoint(const std::filesystem::path& path);

// Removes everything below root, and root itself unless keepRoot. A missing
// root counts as removed. Entries that cannot be removed, or that turn out to
// lie outside the tree, are logged and left; returns true when nothing is left.
bool RemoveTree(const std::filesystem::path& root, bool keepRoot = false);

// Removes the one file `file` (no folder), which must lie inside root. A
// missing file counts as removed; a link is removed itself (where the system
// allows it) and never followed. Returns false, with a log line, otherwise.
bool RemoveFileInTree(const std::filesystem::path& root, const std::filesystem::path& file);

// One folder opened for a clean-up done entry by entry, in an order of the
// caller's choosing: the folder is checked once and pinned by its handle for
// the object's life, and every entry is checked against it when it goes.
class TreeRemover {
 public:
  enum class Result {
    kRemoved,
    kMissing,  // nothing there (counts as removed)
    kFailed,   // inside the tree but not removable now (in use, a folder not empty, no access)
    kRefused,  // leads outside the tree, or is a link that cannot be opened itself
  };

  // Opens `root`; refused with a log line when it is or lies under a link or
  // is no folder. A missing root is no error: see missing().
  explicit TreeRemover(const std::filesystem::path& root);
  ~TreeRemover();
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  bool ok() const;
  bool missing() const { return missing_; }

  // Removes one entry below the root: a file, a link (itself, never its
  // target) or an empty folder. Every outcome but kRemoved and kMissing is
  // logged; the system's error code is left for GetLastError after kFailed.
  Result Remove(const std::filesystem::path& entry) const;
  // Removes the root itself, once it is empty.
  Result RemoveRoot();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool missing_ = false;
};

}  // namespace FilesystemHelper
