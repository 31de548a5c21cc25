#include "filesystem_helper/link.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <atomic>
#include <memory>

#include <boost/thread/thread.hpp>

#include "logging/log.h"
#include "network-monitor/scope_guard.h"
#include "string_helper/string_helper.h"

namespace FilesystemHelper {
namespace Link {

bool Create(const std::filesystem::path& link_path, const std::filesystem::path& target_path,
            const std::filesystem::path& working_dir, const std::wstring& arguments) {
  LOG_DEBUG("link_path={}. target_path={}. working_dir={}. cmd_line={}", StringHelper::ToUtf8(link_path),
            StringHelper::ToUtf8(target_path), StringHelper::ToUtf8(working_dir), StringHelper::ToUtf8(arguments));
  // The worker owns copies of everything it uses, whatever becomes of the
  // caller's arguments.
  struct Job {
    std::filesystem::path link_path;
    std::filesystem::path target_path;
    std::filesystem::path working_dir;
    std::wstring arguments;
    std::atomic<bool> saved{false};
  };
  auto job = std::make_shared<Job>();
  job->link_path = link_path;
  job->target_path = target_path;
  job->working_dir = working_dir;
  job->arguments = arguments;
  // COM must be single-threaded for the shell link, whatever the caller's
  // thread already uses.
  boost::thread worker([job] {
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
      LOG_ERROR("CoInitialize failed");
      return;
    }
    ScopeGuard uninitialize([] { ::CoUninitialize(); });

    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link)))) {
      LOG_ERROR("CoCreateInstance CLSID_ShellLink failed");
      return;
    }
    ScopeGuard release_link([link] { link->Release(); });

    if (FAILED(link->SetPath(job->target_path.c_str()))) {
      LOG_ERROR("SetPath failed");
      return;
    }
    if (!job->working_dir.empty() && FAILED(link->SetWorkingDirectory(job->working_dir.c_str()))) {
      LOG_ERROR("SetWorkingDirectory failed");
      return;
    }
    if (!job->arguments.empty() && FAILED(link->SetArguments(job->arguments.c_str()))) {
      LOG_ERROR("SetArguments failed");
      return;
    }
    IPersistFile* file = nullptr;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      LOG_ERROR("QueryInterface IID_IPersistFile failed");
      return;
    }
    ScopeGuard release_file([file] { file->Release(); });
    if (FAILED(file->Save(job->link_path.c_str(), TRUE))) {
      LOG_ERROR("Save failed");
      return;
    }
    job->saved = true;
  });
  {
    // Saving a shortcut is quick: wait for it whatever happens, so that no
    // worker outlives the call, then honour an interruption that came in.
    boost::this_thread::disable_interruption wait_whole;
    worker.join();
  }
  boost::this_thread::interruption_point();
  return job->saved;
}

}  // namespace Link
}  // namespace FilesystemHelper
