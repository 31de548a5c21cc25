/*
 * IPartnerParamsProvider is the interface, and BasePartnerParamsProvider holds the installation id
 * and fills in only the keys a source left out. CmdPartnerParamsProvider decodes its text on each
 * GetParams call. WebPartnerParamsProvider puts the executable's last-write time into its request,
 * reading it first at 100 ns precision and then, as a fallback, through a file handle at
 * millisecond precision. Both providers turn source values into strings and log their failures
 * instead of throwing, so a failing source still gives the defaults plus "mkey2".
 */
#pragma once
// Sources of the partner-tracking parameters of a fresh installation: the
// installer's command line (Base64 of a JSON object) or the partner-tracking
// web service. Every answer is completed with the default parameters and the
// installation id ("mkey2").

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <windows.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brand/app_data.h"
#include "cpr-helper/cpr_helper.h"
#include "cpr/cpr.h"
#include "impersonation_helper/handle_guard.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "process_helper/module_path.h"
#include "resource-helper/extractor-as.h"
#include "string_helper/string_helper.h"

namespace ModulesCommon {

using PartnerParamsMap = std::map<std::string, std::string>;

struct IPartnerParamsProvider {
  // A pure virtual destructor keeps the struct abstract; the definition below is still needed
  // because every derived destructor calls it.
  virtual ~IPartnerParamsProvider() = 0;
  virtual PartnerParamsMap GetParams() = 0;
};
inline IPartnerParamsProvider::~IPartnerParamsProvider() = default;

inline PartnerParamsMap GetDefaultParams() {
  // A copy of the program may carry its own partner source; the shipped
  // program has none.
  auto src = ResourceHelper::ReadAs(L"DEFAULT_SRC", ResourceHelper::kRcDataType);
  // The resource is read again on every call; only "src" depends on it.
  return {
      {"mkey1", "DEFAULT_REDIRECT_TRACKING"}, {"mkey5", "DEFAULT_REDIRECT_TRACKING"},
      {"key1", "DEFAULT_REDIRECT_TRACKING"},  {"cmp", "DEFAULT_REDIRECT_TRACKING"},
      {"src", src ? *src : std::string("EMPPLW")}, {"software", "quorra"},
  };
}

class BasePartnerParamsProvider : public IPartnerParamsProvider {
 public:
  explicit BasePartnerParamsProvider(std::string installation_id) : installation_id_(std::move(installation_id)) {}
  ~BasePartnerParamsProvider() override = default;

  // Adds the defaults the map lacks, then "mkey2" = the installation id
  // unless the source gave one.
  void AddDefaultParams(PartnerParamsMap& params) const {
    LOG_DEBUG("");
    // emplace never replaces an existing key, so the source's values win. For example, {"src":"X"}
    // keeps "X" and gains mkey1, mkey5, key1, cmp, software and mkey2.
    for (const auto& [key, value] : GetDefaultParams()) {
      params.emplace(key, value);
    }
    params.emplace("mkey2", installation_id_);
  }

 protected:
  std::string installation_id_;
};

class CmdPartnerParamsProvider : public BasePartnerParamsProvider {
 public:
  CmdPartnerParamsProvider(std::string params_text, std::string installation_id)
      : BasePartnerParamsProvider(std::move(installation_id)), params_text_(std::move(params_text)) {
    LOG_DEBUG("");
  }

  PartnerParamsMap GetParams() override {
    PartnerParamsMap params;
    // Empty text is logged as an error, but the defaults are still added below.
    if (params_text_.empty()) {
      LOG_ERROR("no partner params");
    } else {
      try {
        // The text is Base64-decoded and then parsed as JSON. Any exception is caught below, so
        // keys copied before the throw stay and the defaults are still added.
        const auto document = StringHelper::ParseJson(StringHelper::Base64Decode(params_text_));
        if (!document.is_object()) {
          throw std::runtime_error(fmt::format("partner params are not an object but {}", document.type_name()));
        }
        for (const auto& [key, value] : document.items()) {
          // Non-string values are kept as compact JSON text, so 5 becomes "5", true becomes "true"
          // and {"a":1} becomes "{\"a\":1}". Invalid UTF-8 is replaced instead of throwing.
          params[key] = value.is_string() ? value.get<std::string>()
                                          : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
      } catch (const std::exception& e) {
        LOG_ERROR("failed to get params. error={}", e.what());
      }
    }
    AddDefaultParams(params);
    return params;
  }

 private:
  std::string params_text_;
};

// The last-write time of the file as "YYYY-MM-DDTHH:MM:SS.fffffffZ" (UTC,
// 100 ns digits).
inline std::optional<std::string> GetChronoExecutableCreationISOTime(const std::filesystem::path& path) {
  LOG_DEBUG("path={}", StringHelper::ToUtf8(path));
  // The standard library of this toolchain reads whole seconds only; the
  // file system keeps 100 ns, which the text shows.
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get current process last write time. error={}",
              std::system_category().message(static_cast<int>(error)));
    return std::nullopt;
  }
  try {
    // 100 ns ticks since 1601-01-01, moved to 1970-01-01.
    const auto& written = attributes.ftLastWriteTime;
    // The Windows epoch is shifted to the Unix one. A FILETIME of exactly 116444736000000000 gives
    // ticks 0 and "1970-01-01T00:00:00.0000000Z", and ticks 15000000 give seconds 1 and fraction
    // 5000000, so "...00:00:01.5000000Z".
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime) -
        116444736000000000LL;
    std::int64_t seconds = ticks / 10000000;
    std::int64_t fraction = ticks % 10000000;
    // C++ division truncates toward zero, so a negative remainder is borrowed from the seconds.
    // Ticks -1 become seconds -1 and fraction 9999999.
    if (fraction < 0) {
      fraction += 10000000;
      --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // A nonzero result throws, which the catch below turns into nullopt, so the caller tries the
    // other reader.
    if (gmtime_s(&utc, &whole) != 0) {
      throw std::runtime_error("time out of range");
    }
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    LOG_DEBUG("utc_time={}", text);
    return text;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to format current process last write time. error={}", e.what());
    return std::nullopt;
  }
}

// The same through the Windows API, with millisecond digits.
inline std::optional<std::string> GetWinApiExecutableCreationISOTime(const std::filesystem::path& path) {
  LOG_DEBUG("path={}", StringHelper::ToUtf8(path));
  // The file is opened read-only; any failure is logged with the raw error code.
  ImpersonationHelper::HandleGuard file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsValid()) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to open file. error={}", error);
    return std::nullopt;
  }
  FILETIME created{};
  FILETIME accessed{};
  FILETIME written{};
  if (!GetFileTime(file.Get(), &created, &accessed, &written)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to get file time.error={}", error);
    return std::nullopt;
  }
  SYSTEMTIME utc{};
  // The last-write time (written) is converted, not the creation time.
  if (!FileTimeToSystemTime(&written, &utc)) {
    const DWORD error = GetLastError();
    LOG_ERROR("failed to convert file time to system time. error={}", error);
    return std::nullopt;
  }
  // Only three fractional digits appear here, for example ".123Z", against seven in the other
  // reader.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                     utc.wMinute, utc.wSecond, utc.wMilliseconds);
}

inline std::optional<std::string> GetCurrentExecutableCreationTime() {
  try {
    const auto path = ProcessHelper::GetCurrentModulePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      LOG_ERROR("failed to get current process path. error={}", ec.message());
      return std::nullopt;
    }
    // The 100 ns reader is tried first, and the handle-based reader is used only when it gives
    // nullopt.
    if (auto text = GetChronoExecutableCreationISOTime(path)) {
      return text;
    }
    if (auto text = GetWinApiExecutableCreationISOTime(path)) {
      return text;
    }
    LOG_ERROR("failed to get current process creation time");
    return std::nullopt;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to get current executable creation time. error={}", e.what());
    return std::nullopt;
  }
}

class WebPartnerParamsProvider : public BasePartnerParamsProvider {
 public:
  // `endpoint`: "https://<host>/api/tracking". The program waits for the
  // answer before it shows anything, so the request has the HTTP layer's
  // short limit of such requests (or `timeout`) and counts as failed after it.
  WebPartnerParamsProvider(std::string endpoint, std::string installation_id,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt)
      : BasePartnerParamsProvider(std::move(installation_id)), endpoint_(std::move(endpoint)), timeout_(timeout) {
    LOG_DEBUG("");
  }

  PartnerParamsMap GetParams() override {
    LOG_DEBUG("url={}", endpoint_);
    PartnerParamsMap params;
    // Without a time no request is made, and only the defaults and "mkey2" are returned.
    if (auto time = GetCurrentExecutableCreationTime()) {
      if (auto answer = Query(fmt::format("{}/{}?downloadedDate={}", endpoint_, "qv", *time))) {
        params = std::move(*answer);
      }
    } else {
      LOG_ERROR("failed to get current executable creation time");
    }
    AddDefaultParams(params);
    return params;
  }

  std::optional<PartnerParamsMap> Query(const std::string& url) const {
    try {
      const cpr::Url request_url{url};
      cpr::Session session;
      session.SetUrl(request_url);
      session.SetProxies(CprHelper::GetProxies(request_url));
      session.SetVerifySsl(cpr::VerifySsl{VerifyPeer()});
      session.SetRequestKind(cpr::RequestKind::startup_service);
      // Without a timeout the session keeps its own default limit.
      if (timeout_) {
        session.SetTimeout(cpr::Timeout{*timeout_});
      }
      const auto response = session.Get();
      LOG_DEBUG("web partner params response. status_code={}, text={}", response.status_code,
                Logging::Quote(response.text));
      // Any other status, including one from a failed connection, is logged with the transport
      // error's code and message.
      if (response.status_code != 200 && response.status_code != 204) {
        LOG_ERROR("failed to query web partner params. status_code={}. text={}. error_code={}. message={}",
                  response.status_code, Logging::Quote(response.text), static_cast<int>(response.error.code),
                  response.error.message);
        return std::nullopt;
      }
      // 204 means no parameters were sent; the caller then uses only the defaults.
      if (response.status_code == 204) {
        LOG_WARN("no web partner params");
        return std::nullopt;
      }
      if (response.text.empty()) {
        LOG_WARN("empty web partner params response");
        return std::nullopt;
      }
      const auto document = StringHelper::ParseJson(response.text);
      if (!document.is_object()) {
        throw std::runtime_error(fmt::format("answer is not an object but {}", document.type_name()));
      }
      PartnerParamsMap params;
      for (const auto& [key, value] : document.items()) {
        // A server "mkey2" is only warned about and then kept. Because the defaults are added with
        // emplace, it replaces the installation id.
        if (key == "mkey2") {
          LOG_WARN("web partner params contain mkey2");
        }
        if (value.is_string()) {
          params[key] = value.get<std::string>();
        } else if (value.is_number_unsigned()) {
          params[key] = std::to_string(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
          params[key] = std::to_string(value.get<std::int64_t>());
        } else {
          LOG_ERROR("invalid {} property type {}", key, TypeName(value));
        }
      }
      return params;
    } catch (const std::exception& e) {
      LOG_ERROR("failed to get web partner params. error={}", e.what());
      return std::nullopt;
    }
  }

 private:
  // The name of the value's JSON type as the log shows it: the library's own
  // type_name() says "number" for a floating-point value.
  static const char* TypeName(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
      case Type::null: return "null";
      case Type::object: return "object";
      case Type::array: return "array";
      case Type::string: return "string";
      case Type::boolean: return "boolean";
      case Type::number_integer: return "number_integer";
      case Type::number_unsigned: return "number_unsigned";
      case Type::number_float: return "number_float";
      case Type::binary: return "binary";
      case Type::discarded: return "discarded";
    }
    // Reached only for a value outside the cases above.
    return "";
  }

  std::string endpoint_;
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace ModulesCommon
