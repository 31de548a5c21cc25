/*
 * Carries out the requests declared in cpr.h over one libcurl easy handle per Session. The setters
 * only store options in Session::Impl; Perform turns them into libcurl options each time, taking
 * its limits from a copy of the process-wide DefaultLimits and the request's kind. During
 * curl_easy_perform the static callbacks OnWrite, OnHeader and OnProgress write into pointers that
 * Perform sets just before and that TransferScope clears afterwards. An exception from a callback
 * is held and rethrown once libcurl has returned, and the outcome is read back from the handle
 * into the Response. The default limits and the option observer are process-wide, each behind its
 * own mutex.
 */
#include "cpr/cpr.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#ifdef _WIN32
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#endif

namespace cpr {
namespace {

// Each Perform reads these limits through GetDefaultLimits once at its start, so a change made
// while a request runs applies only to later requests.
std::mutex g_limits_mutex;
DefaultLimits g_limits;
std::mutex g_observer_mutex;
detail::OptionObserver g_observer;

// The observer is called while g_observer_mutex is held, so an observer that calls
// SetOptionObserver itself would block on that same non-recursive mutex.
void SetLong(CURL* curl, CURLoption option, const char* name, long value) {
  curl_easy_setopt(curl, option, value);
  std::lock_guard lock(g_observer_mutex);
  if (g_observer) {
    g_observer(name, value);
  }
}
// Pastes the CURLOPT_ prefix and turns the bare name into text: QUORRA_SET_LONG(h, SSL_VERIFYHOST,
// 2L) sets CURLOPT_SSL_VERIFYHOST and reports ("SSL_VERIFYHOST", 2).
#define QUORRA_SET_LONG(curl, option, value) SetLong(curl, CURLOPT_##option, #option, value)

// call_once makes concurrent first requests run curl_global_init only once per process; its result
// is not checked.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Any code not listed becomes INTERNAL_ERROR. A write callback that returns 0 ends as
// CURLE_WRITE_ERROR and so as REQUEST_CANCELLED, which is why Perform checks file_failed and
// too_large before it uses this mapping.
ErrorCode ToErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ErrorCode::OK;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorCode::UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT:
      return ErrorCode::INVALID_URL_FORMAT;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorCode::PROXY_RESOLUTION_FAILURE;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorCode::HOST_RESOLUTION_FAILURE;
    case CURLE_COULDNT_CONNECT:
      return ErrorCode::CONNECTION_FAILURE;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::OPERATION_TIMEDOUT;
    case CURLE_SSL_CONNECT_ERROR:
      return ErrorCode::SSL_CONNECT_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ErrorCode::SSL_REMOTE_CERTIFICATE_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return ErrorCode::REQUEST_CANCELLED;
    case CURLE_GOT_NOTHING:
      return ErrorCode::EMPTY_RESPONSE;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return ErrorCode::GENERIC_SSL_ERROR;
    case CURLE_SEND_ERROR:
      return ErrorCode::NETWORK_SEND_FAILURE;
    case CURLE_RECV_ERROR:
      return ErrorCode::NETWORK_RECEIVE_ERROR;
    case CURLE_SSL_CERTPROBLEM:
      return ErrorCode::SSL_LOCAL_CERTIFICATE_ERROR;
    case CURLE_SSL_CIPHER:
      return ErrorCode::GENERIC_SSL_ERROR;
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorCode::SSL_CACERT_ERROR;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorCode::TOO_MANY_REDIRECTS;
    default:
      return ErrorCode::INTERNAL_ERROR;
  }
}

// Text made only of blanks gives the empty string; otherwise the blanks at both ends go, e.g. "
// text/html\r\n" gives "text/html".
std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Letters, digits and "-_.~" stay as they are; every other byte becomes %XX in upper-case hex,
// e.g. "a b&c" gives "a%20b%26c". Encoding works byte by byte, so a multi-byte UTF-8 character
// becomes several escapes.
std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 0x0F];
    }
  }
  return result;
}

#ifdef _WIN32
// One outbound credential of the TLS provider, taken and given back: the
// system loads its security packages on the first one. Loaded by name, as
// libcurl does, so that a program that never calls this does not load them.
void WarmTlsProvider() {
  // From System32 only: never a namesake beside the program.
  HMODULE library = LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // If the library cannot be loaded, nothing is prepared and the first encrypted request does the
  // loading itself.
  if (library == nullptr) {
    return;
  }
  auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
      reinterpret_cast<void*>(GetProcAddress(library, "InitSecurityInterfaceW")));
  // The table stays null when the export is missing, and the warm-up is then skipped.
  if (PSecurityFunctionTableW table = init != nullptr ? init() : nullptr) {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle credential{};
    TimeStamp expiry{};
    // The credential is acquired only so that the packages load, and it is freed at once; a
    // failure here is ignored.
    if (table->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                         nullptr, &settings, nullptr, nullptr, &credential, &expiry) == SEC_E_OK) {
      table->FreeCredentialsHandle(&credential);
    }
  }
  FreeLibrary(library);
}
#endif

}  // namespace

// GlobalInit can throw (call_once reports errors as exceptions), and noexcept would turn that into
// termination, so everything is caught here.
void PrepareTls() noexcept {
  try {
    GlobalInit();
#ifdef _WIN32
    WarmTlsProvider();
#endif
  } catch (...) {
    // The first request then does it.
  }
}

// Compares byte by byte after tolower, so "Content-Type" and "content-type" are one key and a
// Header keeps only one of them.
bool CaseInsensitiveCompare::operator()(const std::string& a, const std::string& b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

// A parameter with an empty value is sent without "=", e.g. {{"q","a b"},{"flag",""}} gives
// "q=a%20b&flag".
std::string Parameters::GetContent() const {
  std::string content;
  for (const auto& item : items_) {
    if (!content.empty()) {
      content += '&';
    }
    content += UrlEncode(item.key);
    if (!item.value.empty()) {
      content += '=';
      content += UrlEncode(item.value);
    }
  }
  return content;
}

namespace {
// Made with the program, not on first use: a first use on a thread would
// register its destructor, which waits for the C runtime's exit lock.
const std::string kNoProxy;
}  // namespace

// Gives a reference to the static kNoProxy instead of inserting into the map, so the const map is
// never changed and the returned text stays valid while Perform passes its c_str to libcurl.
const std::string& Proxies::operator[](const std::string& scheme) const {
  auto it = map_.find(scheme);
  return it != map_.end() ? it->second : kNoProxy;
}

void detail::SetOptionObserver(OptionObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

void SetDefaultLimits(const DefaultLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

DefaultLimits GetDefaultLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// For a list that is not empty, curl_slist_append gives back the same head pointer, so a plain
// reset would free the list it had just kept; release comes first. On a null result the old list
// is untouched and still owned.
void Append(HeaderList& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) {
    throw std::bad_alloc();
  }
  list.release();
  list.reset(longer);
}

bool IsHttps(const std::string& url) {
  static constexpr std::string_view kPrefix = "https://";
  return url.size() >= kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

// Options stay on the Session from one request to the next; each setter replaces its value, and an
// empty optional means the default for the request's kind.
struct Session::Impl {
  Url url;
  Parameters parameters;
  Header header;
  std::optional<Body> body;
  Proxies proxies;
  SslOptions ssl;
  std::optional<Timeout> timeout;
  std::optional<ConnectTimeout> connect_timeout;
  std::optional<LowSpeed> low_speed;
  std::optional<AcceptEncoding> accept_encoding;
  std::optional<BodyLimit> body_limit;
  std::optional<RequestKind> kind;
  ProgressCallback progress;
  WriteCallback write;

  // Kept between requests: libcurl keeps the connection cache in the handle.
  std::unique_ptr<CURL, EasyDeleter> curl;

  // Per-transfer state for the callbacks.
  std::string* text = nullptr;
  std::ofstream* file = nullptr;
  Response* response = nullptr;
  bool file_failed = false;
  CURL* handle = nullptr;
  // Bytes allowed in Response::text on this transfer; 0 turns the cap off.
  std::size_t text_limit = 0;  // 0: none
  bool too_large = false;
  // The length from Content-Length when the cap stopped the body; -1 when none was announced.
  curl_off_t announced = -1;
  // An exception of a callback must not unwind through libcurl's C frames:
  // it is kept here, the transfer is aborted, and it is rethrown afterwards.
  std::exception_ptr pending;

  // The body goes to the download file if there is one, otherwise to the caller's WriteCallback,
  // otherwise into Response::text under the cap. Returning anything other than `bytes` makes
  // libcurl abort with CURLE_WRITE_ERROR.
  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t bytes = size * count;
    try {
      if (self->file != nullptr) {
        self->file->write(data, static_cast<std::streamsize>(bytes));
        if (!*self->file) {
          self->file_failed = true;
          return 0;
        }
        return bytes;
      }
      if (self->write.callback) {
        return self->write.callback(std::string(data, bytes)) ? bytes : 0;
      }
      if (self->text_limit != 0) {
        // An announced length over the limit is refused before any of the
        // body is kept; one that arrives without a length, once it passes.
        curl_off_t length = -1;
        curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // The subtraction cannot wrap, because text is appended only when the chunk fits. With a
        // limit of 1048576 and 1048000 bytes already kept, a chunk of 1000 exceeds the remaining
        // 576 and ends the transfer.
        if ((length >= 0 && static_cast<std::uint64_t>(length) > self->text_limit) ||
            bytes > self->text_limit - self->text->size()) {
          self->too_large = true;
          self->announced = length;
          return 0;
        }
      }
      self->text->append(data, bytes);
      return bytes;
    } catch (...) {
      self->pending = std::current_exception();
      return 0;
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t bytes = size * count;
    try {
      self->ReadHeaderLine(std::string_view(data, bytes));
      return bytes;
    } catch (...) {
      self->pending = std::current_exception();
      return 0;
    }
  }

  // For "HTTP/1.1 404 Not Found\r\n" the status line becomes "HTTP/1.1 404 Not Found" and the
  // reason "Not Found"; for "HTTP/2 200" there is no second space, so the reason is empty. A
  // repeated name joins its values, giving "a, b". A line without a colon, such as the closing
  // blank line, is only added to raw_header.
  void ReadHeaderLine(std::string_view line) {
    Response& answer = *response;
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (after a redirect or an interim 1xx) replaces the last.
      answer.header.clear();
      answer.raw_header.clear();
      answer.status_line = Trim(line);
      const auto first = answer.status_line.find(' ');
      const auto second = first == std::string::npos ? std::string::npos : answer.status_line.find(' ', first + 1);
      answer.reason = second == std::string::npos ? std::string() : answer.status_line.substr(second + 1);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      auto [it, inserted] = answer.header.emplace(name, value);
      if (!inserted) {
        it->second += ", " + value;
      }
    }
    answer.raw_header.append(line);
  }

  // A nonzero return aborts the transfer, which the caller sees as REQUEST_CANCELLED, or as the
  // held exception if one was thrown.
  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(user);
    try {
      return self->progress.callback(dltotal, dlnow, ultotal, ulnow) ? 0 : 1;
    } catch (...) {
      self->pending = std::current_exception();
      return 1;
    }
  }

  // Clears the per-transfer state however Perform is left.
  struct TransferScope {
    // The destructor also runs when Perform leaves by an exception (a rethrown callback error or
    // bad_alloc from Append), so the next request starts clean and no pointer to a finished frame
    // remains.
    Impl& impl;
    ~TransferScope() {
      impl.text = nullptr;
      impl.file = nullptr;
      impl.response = nullptr;
      impl.file_failed = false;
      impl.handle = nullptr;
      impl.text_limit = 0;
      impl.too_large = false;
      impl.announced = -1;
      impl.pending = nullptr;
    }
  };

  Response Perform(bool post, std::ofstream* target) {
    GlobalInit();
    Response response;
    // The handle is created on first use. After that, curl_easy_reset clears the options but keeps
    // the connection cache, so one Session can reuse a connection.
    if (!curl) {
      curl.reset(curl_easy_init());
      if (!curl) {
        response.error = {ErrorCode::INTERNAL_ERROR, "curl_easy_init failed"};
        return response;
      }
    } else {
      // Options of the last request go; its connection stays for reuse.
      curl_easy_reset(curl.get());
    }
    CURL* handle = curl.get();
    // The buffer lives on this frame, which is why it is unregistered straight after
    // curl_easy_perform.
    char error_buffer[CURL_ERROR_SIZE] = {};
    TransferScope scope{*this};

    std::string full_url = url.str();
    if (!parameters.empty()) {
      full_url += (full_url.find('?') == std::string::npos ? '?' : '&') + parameters.GetContent();
    }
    HeaderList header_list;
    for (const auto& [name, value] : header) {
      // libcurl sends "Name;" as a header with an empty value, while "Name:" would remove that
      // header.
      Append(header_list, value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    Append(header_list, "Expect:");

    // Copied once, so every limit of this request comes from the same snapshot.
    const DefaultLimits limits = GetDefaultLimits();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, full_url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    // Keeps libcurl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Nothing but web requests: no file://, ftp:// and the like, not even
    // through a redirect; and what started encrypted stays encrypted.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(full_url) ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // The 51st redirect ends the request with TOO_MANY_REDIRECTS.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 50L);
    // A redirected POST stays a POST with its body (libcurl would turn it
    // into a GET, whose success would pass for the POST's).
    QUORRA_SET_LONG(handle, POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    // An AcceptEncoding with an empty list leaves codings empty, and libcurl treats the empty text
    // as every coding it supports, the same as having no option.
    if (accept_encoding) {
      std::string codings;
      for (const AcceptEncodingMethods method : accept_encoding->methods) {
        if (method == AcceptEncodingMethods::identity) {
          codings += codings.empty() ? "identity" : ", identity";
        }
      }
      curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, codings.c_str());
    } else {
      curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    }
    QUORRA_SET_LONG(handle, SSL_VERIFYPEER, ssl.verify_peer ? 1L : 0L);
    QUORRA_SET_LONG(handle, SSL_VERIFYHOST, 2L);

    // The URL's own scheme selects the proxy; an empty proxy text keeps
    // libcurl from taking one out of the environment.
    const std::string scheme = full_url.substr(0, std::min(full_url.find("://"), full_url.size()));
    curl_easy_setopt(handle, CURLOPT_PROXY, proxies[scheme].c_str());

    // With no kind set, a Download counts as a download and a Get or Post as a service call.
    const RequestKind request_kind = kind.value_or(target != nullptr ? RequestKind::download : RequestKind::service);
    const auto connect_ms = connect_timeout ? connect_timeout->ms : limits.connect_timeout;
    QUORRA_SET_LONG(handle, CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count()));
    QUORRA_SET_LONG(handle, LOW_SPEED_LIMIT,
                    static_cast<long>(low_speed ? low_speed->limit : limits.low_speed_limit));
    QUORRA_SET_LONG(handle, LOW_SPEED_TIME,
                    static_cast<long>(low_speed ? low_speed->time : limits.low_speed_time.count()));
    std::optional<std::chrono::milliseconds> total;
    switch (request_kind) {
      case RequestKind::service:
        total = limits.service_timeout;
        break;
      case RequestKind::startup_service:
        total = limits.startup_service_timeout;
        break;
      case RequestKind::report_upload:
        total = limits.report_upload_timeout;
        break;
      case RequestKind::download:
        break;  // a large file on a slow line takes long: only the speed floor
    }
    // A caller's Timeout replaces the kind's limit and also gives a download a total limit.
    if (timeout) {
      total = timeout->ms;
    }
    if (total) {
      QUORRA_SET_LONG(handle, TIMEOUT_MS, static_cast<long>(total->count()));
    }

    if (post) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // The reference to the temporary keeps it alive to the end of this block.
      const std::string& data = body ? body->str() : std::string();
      // The size is set before COPYPOSTFIELDS, so libcurl copies exactly that many bytes, zero
      // bytes included, and does not depend on `body` after this.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, data.c_str());
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    text = &response.text;
    file = target;
    this->response = &response;
    this->handle = handle;
    // With the default limits, a service call keeps at most 1 << 20 = 1048576 bytes, and a
    // download is not capped unless a BodyLimit is given.
    text_limit = body_limit ? body_limit->bytes
                            : (request_kind == RequestKind::download ? 0 : limits.service_body_limit);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    if (progress.callback) {
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    }

    CURLcode code = curl_easy_perform(handle);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    // A held callback exception wins over every result, and the partly filled response is dropped.
    if (pending) {
      std::rethrow_exception(pending);
    }
    // The file is flushed only after a successful transfer; a failed flush is then reported as
    // WRITE_ERROR.
    if (code == CURLE_OK && file != nullptr && !file->flush()) {
      file_failed = true;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.status_code = status;
    char* effective_url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url != nullptr) {
      response.url = Url(effective_url);
    }
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &response.elapsed);
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    response.downloaded_bytes = downloaded;
    response.uploaded_bytes = uploaded;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &response.redirect_count);
    // A write failure is checked first, then the cap, then libcurl's code; each sets the status to
    // 0. The first two must come first because both arrive as CURLE_WRITE_ERROR.
    if (file_failed) {
      response.error = {ErrorCode::WRITE_ERROR, "failed to write the target file"};
      response.status_code = 0;
    } else if (too_large) {
      response.error = {ErrorCode::BODY_TOO_LARGE,
                        "the answer's body" + (announced >= 0 ? " of " + std::to_string(announced) + " bytes" : "") +
                            " is longer than the limit of " + std::to_string(text_limit) + " bytes"};
      response.status_code = 0;
      response.text.clear();
    } else if (code != CURLE_OK) {
      response.error.code = ToErrorCode(code);
      response.error.message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
      // A transfer that broke off reports no status, whatever arrived before.
      response.status_code = 0;
    }
    return response;
  }
};

// A moved-from Session has no Impl, so after the move only assignment or destruction may touch it.
Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::SetUrl(const Url& url) { impl_->url = url; }
void Session::SetParameters(const Parameters& parameters) { impl_->parameters = parameters; }
void Session::SetHeader(const Header& header) { impl_->header = header; }
// Merges fields into the stored header: a name already present (in any case) gets the new value,
// and the others stay.
void Session::UpdateHeader(const Header& header) {
  for (const auto& [name, value] : header) {
    impl_->header[name] = value;
  }
}
void Session::SetBody(const Body& body) { impl_->body = body; }
void Session::SetProxies(const Proxies& proxies) { impl_->proxies = proxies; }
void Session::SetSslOptions(const SslOptions& options) { impl_->ssl = options; }
// This sets the same flag as SetSslOptions, so whichever of the two is called last decides.
void Session::SetVerifySsl(const VerifySsl& verify) { impl_->ssl.verify_peer = verify.enabled; }
void Session::SetTimeout(const Timeout& timeout) { impl_->timeout = timeout; }
void Session::SetConnectTimeout(const ConnectTimeout& timeout) { impl_->connect_timeout = timeout; }
void Session::SetLowSpeed(const LowSpeed& low_speed) { impl_->low_speed = low_speed; }
void Session::SetAcceptEncoding(const AcceptEncoding& encoding) { impl_->accept_encoding = encoding; }
void Session::SetBodyLimit(const BodyLimit& limit) { impl_->body_limit = limit; }
void Session::SetRequestKind(RequestKind kind) { impl_->kind = kind; }
void Session::SetProgressCallback(const ProgressCallback& callback) { impl_->progress = callback; }
void Session::SetWriteCallback(const WriteCallback& callback) { impl_->write = callback; }

// Each call runs a full request with the options set so far and leaves them in place for the next
// request.
Response Session::Get() { return impl_->Perform(false, nullptr); }
Response Session::Post() { return impl_->Perform(true, nullptr); }
Response Session::Download(std::ofstream& file) { return impl_->Perform(false, &file); }

}  // namespace cpr
