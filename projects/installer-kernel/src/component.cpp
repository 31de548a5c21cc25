#include "installer-kernel/component.h"

#include <windows.h>

#include <cctype>
#include <string_view>
#include <utility>

#include <boost/thread/thread.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "brand/product.h"
#include "cpr-helper/cpr_helper.h"
#include "installer-kernel/scenario_executor_signals.h"
#include "installer-kernel/statistics.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace InstallerKernel {

using StringHelper::ToUtf8;
namespace {

// The target of one attempt. Every failure is kept as a text for the
// attempt's error, so a file that cannot be written never passes for a
// downloaded one.
class TargetFile {
 public:
  explicit TargetFile(std::wstring_view path) : path_(path) {
    handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      Fail("failed to open file");
    }
  }
  ~TargetFile() { Close(); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  const std::string& Error() const { return error_; }

  // Each chunk of the transfer as it comes: the system's file cache gathers
  // them. A buffer of our own measured slower (a megabyte of fresh memory per
  // download costs more than the writes it saves) and no faster for large
  // files.
  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!::WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) {
        Fail("failed to write file");
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  // False when the close failed (the error then says so).
  bool Close() {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return true;
    }
    const bool closed = ::CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed) {
      Fail("failed to close file");
    }
    return closed;
  }

 private:
  void Fail(const char* what) {
    const DWORD code = ::GetLastError();
    if (error_.empty()) {
      error_ = fmt::format("{}. path={}. error={}", what, ToUtf8(path_), code);
    }
  }

  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string error_;
};

// Runs at every exit of the scope, also by exception.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != kScheme[i]) {
      return false;
    }
  }
  return true;
}

// Bytes per second as a size text; 0 when no time has passed.
std::string FormatSpeed(std::int64_t bytes, double seconds) {
  return FormatSize(seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) / seconds) : 0);
}

}  // namespace

Component::Component(ComponentType type) : type_(type) {
  LOG_DEBUG("ctor. component_type={}", ToString(type_));
}

Component::~Component() = default;

bool Component::IsUpdateRequired() {
  LOG_DEBUG("is update required. component_type={}", ToString(type_));
  if (!IsInstalled()) {
    LOG_DEBUG("component not installed. component_type={}", ToString(type_));
    return false;
  }
  if (candidate_version_.IsEmpty()) {
    LOG_DEBUG("no candidate version. component_type={}", ToString(type_));
    return false;
  }
  const bool required = candidate_version_ > installed_version_;
  LOG_DEBUG("update required={}, component_type={}", required, ToString(type_));
  return required;
}

bool Component::IsAdditionalFeaturesCanBeInstalled() {
  LOG_DEBUG("is additional features can be installed");
  return false;
}

void Component::SetServerComponentInfo(const ServerComponentInfo& info) {
  LOG_DEBUG("set server component info");
  candidate_version_ = SystemHelper::Version(info.Version);
  download_url_ = std::filesystem::path(info.DownloadUrl);
}

bool Component::IsInstalled() {
  LOG_DEBUG("is installed");
  return !installed_version_.IsEmpty();
}

std::optional<std::string> Component::Download(const std::string& url, const std::filesystem::path& file,
                                               ScenarioContext* context) {
  LOG_DEBUG("download. url={}. path={}", url, ToUtf8(file));
  // What is downloaded runs elevated (the package as SYSTEM): it comes over
  // an encrypted, verified connection or not at all.
  if (!IsHttpsUrl(url)) {
    return fmt::format("{} component download refused: the link is not https. url={}", ToString(type_), url);
  }
  context->progress.downloading = true;
  EmitProgress(*context, true);
  // The last record of the download still says "downloading"; the reset
  // reaches the slots only with the next emission.
  OnExit reset([context] {
    // Runs in a destructor: a throwing slot must not end the process.
    try {
      EmitProgress(*context, true);
    } catch (const std::exception& e) {
      LOG_ERROR("a progress handler failed. error={}", e.what());
    } catch (...) {
      LOG_ERROR("a progress handler failed. error=unknown");
    }
    context->progress.downloading = false;
    context->progress.position = 0.0;
  });

  auto statistics = context->statistics.lock();
  if (statistics) {
    statistics->ProgressInstall("Download", "Start",
                                fmt::format("component={}; version={}; path={}", ToString(type_),
                                            candidate_version_.ToString(), ToUtf8(download_url_)));
  }

  const DownloadResult result = DownloadImpl(cpr::Url(url), file.native(), context);
  const cpr::Response& response = result.response;
  if (result.attempts > 3) {
    return fmt::format(
        "{} component download failed. retries={}; status_code={}; error={}; url={}; downloaded-size={}; "
        "expected-size={}",
        ToString(type_), result.attempts, response.status_code, response.error.message, url,
        FormatSize(response.downloaded_bytes), FormatSize(result.expected_size));
  }

  if (statistics) {
    statistics->ProgressInstall("Download", "Success", "",
                                nlohmann::json{{"DownloadedBytes", result.expected_size},
                                               {"DownloadSeconds", response.elapsed},
                                               {"DownloadSpeedMBpS",
                                                FormatSpeed(response.downloaded_bytes, response.elapsed)}});
  }
  return std::nullopt;
}

DownloadResult DownloadImpl(const cpr::Url& url, std::wstring_view file, ScenarioContext* context) {
  DownloadResult result;
  std::int64_t expected_size = 0;

  const cpr::Header header{{"User-Agent", ProductIdentity()}};
  const cpr::VerifySsl verify(VerifyPeer());
  const cpr::Proxies proxies = CprHelper::GetProxies(url);
  // Stores the total on every call; emits only when the percentage rose by
  // a whole point, and then through the throttle.
  const cpr::ProgressCallback progress(
      [&expected_size, context](cpr::cpr_off_t total, cpr::cpr_off_t now, cpr::cpr_off_t, cpr::cpr_off_t) {
        expected_size = total;
        const double percentage = total != 0 ? static_cast<double>(now) / static_cast<double>(total) * 100.0 : 0.0;
        if (percentage >= context->progress.position + 1.0) {
          context->progress.position = percentage;
          EmitProgress(*context, false);
        }
        return !boost::this_thread::interruption_requested();
      });

  // A failed or interrupted download leaves no part of a package behind.
  bool downloaded = false;
  OnExit remove_partial([&downloaded, file] {
    if (!downloaded && !::DeleteFileW(std::wstring(file).c_str())) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        LOG_WARN("failed to remove the partial download '{}'. error={}", ToUtf8(std::wstring(file)), error);
      }
    }
  });

  while (true) {
    ++result.attempts;
    cpr::Response response;
    {
      TargetFile target(file);
      if (target.IsOpen()) {
        cpr::Session session;
        session.SetUrl(url);
        session.SetHeader(header);
        session.SetVerifySsl(verify);
        session.SetProxies(proxies);
        session.SetProgressCallback(progress);
        // No total limit: only a line slower than the speed floor ends an
        // attempt, and that counts as a failed one.
        session.SetRequestKind(cpr::RequestKind::download);
        // The size rule needs the announced size of the file itself.
        session.SetAcceptEncoding(cpr::AcceptEncoding{cpr::AcceptEncodingMethods::identity});
        session.SetWriteCallback(cpr::WriteCallback(
            [&target](std::string data) { return target.Write(data.data(), data.size()); }));
        response = session.Get();
      }
      target.Close();
      if (!target.Error().empty()) {
        response.error.code = cpr::ErrorCode::UNKNOWN_ERROR;
        response.error.message = target.Error();
      }
    }
    result.response = std::move(response);
    boost::this_thread::interruption_point();

    const cpr::Response& last = result.response;
    if (last.status_code == 200 && !last.error && last.downloaded_bytes == expected_size) {
      LOG_DEBUG("download finished. file-size={}; elapsed-time={:.2f}s; speed={}/s", FormatSize(expected_size),
                last.elapsed, FormatSpeed(last.downloaded_bytes, last.elapsed));
      downloaded = true;
      break;
    }
    if (result.attempts >= 3) {
      result.attempts = 4;
      break;
    }
  }
  result.expected_size = expected_size;
  return result;
}

std::string FormatSize(std::int64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1024 / 1024);
}

}  // namespace InstallerKernel
