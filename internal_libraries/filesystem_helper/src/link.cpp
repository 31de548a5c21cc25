#include "filesystem_helper/link.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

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
  bool saved = false;
  // COM must be single-threaded for the shell link, whatever the caller's
  // thread already uses.
  boost::thread worker([&] {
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

    if (FAILED(link->SetPath(target_path.c_str()))) {
      LOG_ERROR("SetPath failed");
      return;
    }
    if (!working_dir.empty() && FAILED(link->SetWorkingDirectory(working_dir.c_str()))) {
      LOG_ERROR("SetWorkingDirectory failed");
      return;
    }
    if (!arguments.empty() && FAILED(link->SetArguments(arguments.c_str()))) {
      LOG_ERROR("SetArguments failed");
      return;
    }
    IPersistFile* file = nullptr;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      LOG_ERROR("QueryInterface IID_IPersistFile failed");
      return;
    }
    ScopeGuard release_file([file] { file->Release(); });
    if (FAILED(file->Save(link_path.c_str(), TRUE))) {
      LOG_ERROR("Save failed");
      return;
    }
    saved = true;
  });
  if (worker.joinable()) {
    worker.join();
  }
  return saved;
}

}  // namespace Link
}  // namespace FilesystemHelper
