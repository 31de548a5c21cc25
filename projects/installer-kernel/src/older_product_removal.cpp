/*
 * Shared helpers for removing an older product: terminating its processes and deleting its
 * registry keys, scheduled tasks and folders. Path tests compare normalized, lower-cased forms.
 * DeleteDirectories uses them to skip any folder that holds a path of the current installation,
 * such as those gathered by CurrentInstallationFolders.
 */
#include "installer-kernel/older_product_removal.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <cwctype>
#include <exception>

#include <boost/thread/thread.hpp>

#include "installer-kernel/fs-helper.h"
#include "installer-kernel/scenario-steps.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"
#include "task-scheduler/task_scheduler.h"

namespace InstallerKernel::OlderProduct {

namespace fs = std::filesystem;
using StringHelper::ToUtf8;

namespace {

// Lower case, separators unified, "." and ".." resolved, no trailing separator.
std::wstring ComparableForm(const fs::path& path) {
  std::wstring text = path.lexically_normal().make_preferred().native();
  while (text.size() > 1 && text.back() == L'\\' && !(text.size() == 3 && text[1] == L':')) {
    text.pop_back();
  }
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

}  // namespace

int TerminateProcesses(const std::vector<int>& ids) {
  int terminated = 0;
  for (int id : ids) {
    // Counts only successful terminations; each failure is logged and the loop goes on.
    if (ScenarioApi::terminateProcess(id)) {
      ++terminated;
    } else {
      LOG_ERROR("failed to kill process. process_id={}", id);
    }
  }
  return terminated;
}

void DeleteRegistryKeys(const std::vector<RegistryKeyName>& keys) {
  for (const auto& key : keys) {
    // SHDeleteKeyW removes the key together with all its subkeys. A key that is already gone is
    // logged only at debug level.
    const LSTATUS status = ::SHDeleteKeyW(key.root, key.sub_key);
    if (status == ERROR_FILE_NOT_FOUND) {
      LOG_DEBUG("sub_key not found. sub_key={}", ToUtf8(key.sub_key));
    } else if (status != ERROR_SUCCESS) {
      LOG_ERROR("failed to delete registry key. sub_key={}", ToUtf8(key.sub_key));
    }
  }
}

void DeleteScheduledTasks(const std::vector<std::wstring>& names) {
  // The names are copied into the thread, so the thread still holds them after being detached.
  boost::thread worker([names] {
    for (const auto& name : names) {
      try {
        TaskScheduler::DeleteTask(name);
      } catch (const std::exception& e) {
        LOG_ERROR("failed to delete scheduled task. error={}", e.what());
      }
    }
  });
  try {
    // join is an interruption point of the calling thread. Inside the worker, a failure to delete
    // one task is logged and the remaining tasks are still tried.
    worker.join();
  } catch (const boost::thread_interrupted&) {
    // The deletion cannot be stopped halfway; let it end on its own.
    worker.detach();
    throw;
  }
}

bool ContainsPath(const fs::path& folder, const fs::path& path) {
  const std::wstring outer = ComparableForm(folder);
  const std::wstring inner = ComparableForm(path);
  if (outer.empty() || inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) {
    return false;
  }
  return inner.size() == outer.size() || outer.back() == L'\\' || inner[outer.size()] == L'\\';
}

bool HoldsAnyOf(const fs::path& folder, const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&folder](const fs::path& p) { return ContainsPath(folder, p); });
}

std::vector<fs::path> CurrentInstallationFolders(const std::wstring& install_dir) {
  std::vector<fs::path> folders;
  if (!install_dir.empty()) {
    // Each source is independent: if the application's folder cannot be found, install_dir is
    // still returned.
    folders.emplace_back(install_dir);
  }
  try {
    const fs::path exe = ScenarioSteps::GetDesktopExePath();
    if (!exe.empty()) {
      folders.push_back(exe.parent_path());
    }
  } catch (const std::exception& e) {
    LOG_ERROR("failed to find the application's folder. error={}", e.what());
  }
  return folders;
}

void DeleteDirectories(const std::vector<fs::path>& dirs, const std::vector<fs::path>& keep) {
  for (const auto& dir : dirs) {
    // A dir is kept when any keep path equals it or lies inside it.
    if (HoldsAnyOf(dir, keep)) {
      LOG_WARN("dir holds the current installation, kept. dir={}", ToUtf8(dir));
      continue;
    }
    LOG_DEBUG("delete dir={}", ToUtf8(dir));
    DeleteDir(dir);
  }
}

}  // namespace InstallerKernel::OlderProduct
