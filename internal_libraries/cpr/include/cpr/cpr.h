#pragma once
// A small HTTP client over libcurl with the shape of the cpr interface: the
// option types below are handed to a Session (or to the free Get, Post and
// Download calls) in any order, and every call answers a Response.
//
// No request hangs forever and no answer grows without end: every request
// takes its limits from DefaultLimits by its RequestKind (a web-service call
// unless it says otherwise): a connect time-out for all; a total time limit
// and a cap on the answer's body for web-service calls; a floor on the speed
// for downloads. A Timeout, ConnectTimeout, LowSpeed or BodyLimit given by the
// caller replaces the matching limit. TLS peer verification follows the
// caller's option; host-name verification is always on.
//
// Only HTTP and HTTPS are spoken; redirects are followed with the method and
// body kept (a redirected POST stays a POST), and a request that started on
// HTTPS is never redirected to plain HTTP. A Session keeps its connection
// between requests, so a caller that reuses one Session reuses the connection.
//
// An exception thrown by a progress or write callback ends the transfer and
// reaches the caller of Get, Post or Download unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cpr {

using cpr_off_t = long long;

// A text option (URL, body).
template <typename T>
class StringHolder {
 public:
  StringHolder() = default;
  StringHolder(std::string text) : text_(std::move(text)) {}
  StringHolder(std::string_view text) : text_(text) {}
  StringHolder(const char* text) : text_(text != nullptr ? text : "") {}
  StringHolder(const char* text, std::size_t size) : text_(text, size) {}

  const std::string& str() const { return text_; }
  std::string& str() { return text_; }
  const char* c_str() const { return text_.c_str(); }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  operator const std::string&() const { return text_; }

  friend bool operator==(const T& a, const T& b) { return a.text_ == b.text_; }
  friend bool operator<(const T& a, const T& b) { return a.text_ < b.text_; }

 private:
  std::string text_;
};

class Url : public StringHolder<Url> {
 public:
  using StringHolder<Url>::StringHolder;
};

class Body : public StringHolder<Body> {
 public:
  using StringHolder<Body>::StringHolder;
};

struct CaseInsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// Request and response header fields; names compare without regard to case.
using Header = std::map<std::string, std::string, CaseInsensitiveCompare>;

struct Parameter {
  std::string key;
  std::string value;
};

// Query parameters of a GET, URL-encoded and appended to the URL.
class Parameters {
 public:
  Parameters() = default;
  Parameters(std::initializer_list<Parameter> parameters) : items_(parameters) {}
  void Add(Parameter parameter) { items_.push_back(std::move(parameter)); }
  bool empty() const { return items_.empty(); }
  // "key=value&key=value" with both parts percent-encoded.
  std::string GetContent() const;

 private:
  std::vector<Parameter> items_;
};

// Proxy by URL scheme ("https" -> "host:port"); the request uses the entry of
// its own URL's scheme. Without an entry the request goes out directly (proxy
// variables of the environment are not consulted).
class Proxies {
 public:
  using Map = std::map<std::string, std::string>;
  Proxies() = default;
  Proxies(std::initializer_list<Map::value_type> entries) : map_(entries) {}
  explicit Proxies(Map entries) : map_(std::move(entries)) {}

  bool has(const std::string& scheme) const { return map_.count(scheme) != 0; }
  // The entry of the scheme; the empty text when there is none.
  const std::string& operator[](const std::string& scheme) const;
  // Inserts unless the scheme has an entry already; true when inserted.
  bool emplace(std::string scheme, std::string proxy) {
    return map_.emplace(std::move(scheme), std::move(proxy)).second;
  }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

 private:
  Map map_;
};

namespace ssl {
struct VerifyPeer {
  VerifyPeer(bool enabled = true) : enabled(enabled) {}
  explicit operator bool() const { return enabled; }
  bool enabled;
};
}  // namespace ssl

// TLS options. Host-name verification cannot be switched off.
struct SslOptions {
  bool verify_peer = true;
  void SetOption(const ssl::VerifyPeer& option) { verify_peer = option.enabled; }
};

template <typename... Ts>
SslOptions Ssl(Ts&&... options) {
  SslOptions result;
  (result.SetOption(std::forward<Ts>(options)), ...);
  return result;
}

// Peer verification on or off (host-name verification stays on).
struct VerifySsl {
  VerifySsl(bool enabled = true) : enabled(enabled) {}
  explicit operator bool() const { return enabled; }
  bool enabled;
};

// Limit of the whole transfer.
struct Timeout {
  Timeout(std::chrono::milliseconds duration) : ms(duration) {}
  Timeout(std::int32_t milliseconds) : ms(milliseconds) {}
  std::chrono::milliseconds ms;
};

// Limit of the connection set-up (TCP and TLS).
struct ConnectTimeout {
  ConnectTimeout(std::chrono::milliseconds duration) : ms(duration) {}
  ConnectTimeout(std::int32_t milliseconds) : ms(milliseconds) {}
  std::chrono::milliseconds ms;
};

// Abort when fewer than `limit` bytes per second move for `time` seconds.
struct LowSpeed {
  LowSpeed(std::int32_t limit, std::int32_t time) : limit(limit), time(time) {}
  std::int32_t limit;
  std::int32_t time;
};

// The largest answer body kept in Response::text; a longer one (announced or
// arriving) ends the transfer with ErrorCode::BODY_TOO_LARGE. Bodies handed to
// a WriteCallback or a download's file are not capped by it.
struct BodyLimit {
  explicit BodyLimit(std::size_t bytes) : bytes(bytes) {}
  std::size_t bytes;
};

// What a request is for, which picks its limits out of DefaultLimits.
enum class RequestKind {
  service,          // a call to a web service, whose answer is small
  startup_service,  // a web-service call the program waits for before it shows anything
  report_upload,    // a bug or crash report with its attachments
  download,         // a file (a package, an installer): bounded by its own length
};

// The content codings a request accepts (the Accept-Encoding header). Without
// it every coding libcurl can decode is offered. A download whose size must
// match what the server announced asks for the identity alone: a server or
// proxy that compresses on the fly announces no size.
enum class AcceptEncodingMethods { identity };
struct AcceptEncoding {
  AcceptEncoding(std::initializer_list<AcceptEncodingMethods> methods) : methods(methods) {}
  std::vector<AcceptEncodingMethods> methods;
};

// Download total, downloaded, upload total, uploaded; false stops the transfer
// (the response then carries ErrorCode::REQUEST_CANCELLED).
class ProgressCallback {
 public:
  using Function = std::function<bool(cpr_off_t downloadTotal, cpr_off_t downloadNow,
                                      cpr_off_t uploadTotal, cpr_off_t uploadNow)>;
  ProgressCallback() = default;
  template <typename F>
  ProgressCallback(F&& function) : callback(std::forward<F>(function)) {}
  Function callback;
};

// Receives the body in chunks in place of Response::text; false stops the
// transfer.
class WriteCallback {
 public:
  using Function = std::function<bool(std::string data)>;
  WriteCallback() = default;
  template <typename F>
  WriteCallback(F&& function) : callback(std::forward<F>(function)) {}
  Function callback;
};

enum class ErrorCode {
  OK = 0,
  CONNECTION_FAILURE,
  EMPTY_RESPONSE,
  HOST_RESOLUTION_FAILURE,
  INTERNAL_ERROR,
  INVALID_URL_FORMAT,
  NETWORK_RECEIVE_ERROR,
  NETWORK_SEND_FAILURE,
  OPERATION_TIMEDOUT,
  PROXY_RESOLUTION_FAILURE,
  SSL_CONNECT_ERROR,
  SSL_LOCAL_CERTIFICATE_ERROR,
  SSL_REMOTE_CERTIFICATE_ERROR,
  SSL_CACERT_ERROR,
  GENERIC_SSL_ERROR,
  UNSUPPORTED_PROTOCOL,
  REQUEST_CANCELLED,
  TOO_MANY_REDIRECTS,
  WRITE_ERROR,  // the target file of a download did not take the data
  BODY_TOO_LARGE,  // the answer's body is longer than the request's BodyLimit
  UNKNOWN_ERROR = 1000,
};

struct Error {
  ErrorCode code = ErrorCode::OK;
  std::string message;
  explicit operator bool() const { return code != ErrorCode::OK; }
};

struct Response {
  long status_code = 0;  // 0 when no answer arrived
  std::string text;
  Header header;
  Url url;  // the effective URL (after redirects)
  double elapsed = 0;  // seconds
  Error error;
  std::string raw_header;
  std::string status_line;
  std::string reason;
  cpr_off_t uploaded_bytes = 0;
  cpr_off_t downloaded_bytes = 0;
  long redirect_count = 0;
};

// The limits every request starts with, by its kind; a process may lower them
// (tests do).
struct DefaultLimits {
  // Every request: the connection set-up (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10000};
  // The whole exchange of a web-service call; of one made before the program
  // shows anything (whose caller goes on without the answer); of a report
  // upload, whose body may hold a dump and logs of some megabytes.
  std::chrono::milliseconds service_timeout{20000};
  std::chrono::milliseconds startup_service_timeout{5000};
  std::chrono::milliseconds report_upload_timeout{60000};
  // The answer of a web-service call (every kind but downloads).
  std::size_t service_body_limit = 1 << 20;
  // Every request, and the only time limit of a download: it is abandoned
  // when it moves fewer than low_speed_limit bytes per second over
  // low_speed_time.
  std::int32_t low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
};
void SetDefaultLimits(const DefaultLimits& limits);
DefaultLimits GetDefaultLimits();

// Sets up what the first encrypted request would otherwise set up on its way:
// libcurl's global state and the system's TLS provider (on Windows loading the
// security packages takes a tenth of a second and more). A program may call it
// on a side thread at start; requests never need it. Never throws.
void PrepareTls() noexcept;

namespace detail {
// Sees the numeric libcurl options of every request as they are set (name
// without the CURLOPT_ prefix); lets tests check what reaches libcurl where
// the far end cannot show it (Wine's TLS accepts any certificate).
using OptionObserver = std::function<void(const std::string& name, long value)>;
void SetOptionObserver(OptionObserver observer);
}  // namespace detail

class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetUrl(const Url& url);
  void SetParameters(const Parameters& parameters);
  void SetHeader(const Header& header);
  void UpdateHeader(const Header& header);
  void SetBody(const Body& body);
  void SetProxies(const Proxies& proxies);
  void SetSslOptions(const SslOptions& options);
  void SetVerifySsl(const VerifySsl& verify);
  void SetTimeout(const Timeout& timeout);
  void SetConnectTimeout(const ConnectTimeout& timeout);
  void SetLowSpeed(const LowSpeed& low_speed);
  void SetAcceptEncoding(const AcceptEncoding& encoding);
  void SetBodyLimit(const BodyLimit& limit);
  void SetRequestKind(RequestKind kind);
  void SetProgressCallback(const ProgressCallback& callback);
  void SetWriteCallback(const WriteCallback& callback);

  void SetOption(const Url& url) { SetUrl(url); }
  void SetOption(const Parameters& parameters) { SetParameters(parameters); }
  void SetOption(const Header& header) { SetHeader(header); }
  void SetOption(const Body& body) { SetBody(body); }
  void SetOption(const Proxies& proxies) { SetProxies(proxies); }
  void SetOption(const SslOptions& options) { SetSslOptions(options); }
  void SetOption(const VerifySsl& verify) { SetVerifySsl(verify); }
  void SetOption(const Timeout& timeout) { SetTimeout(timeout); }
  void SetOption(const ConnectTimeout& timeout) { SetConnectTimeout(timeout); }
  void SetOption(const LowSpeed& low_speed) { SetLowSpeed(low_speed); }
  void SetOption(const AcceptEncoding& encoding) { SetAcceptEncoding(encoding); }
  void SetOption(const BodyLimit& limit) { SetBodyLimit(limit); }
  void SetOption(RequestKind kind) { SetRequestKind(kind); }
  void SetOption(const ProgressCallback& callback) { SetProgressCallback(callback); }
  void SetOption(const WriteCallback& callback) { SetWriteCallback(callback); }

  Response Get();
  Response Post();
  // GET with the body written into the file, as a download unless another
  // RequestKind was set. A stream that does not take a
  // chunk (or fails its final flush) ends the transfer with
  // ErrorCode::WRITE_ERROR.
  Response Download(std::ofstream& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename... Ts>
Response Get(Ts&&... options) {
  Session session;
  (session.SetOption(std::forward<Ts>(options)), ...);
  return session.Get();
}

template <typename... Ts>
Response Post(Ts&&... options) {
  Session session;
  (session.SetOption(std::forward<Ts>(options)), ...);
  return session.Post();
}

template <typename... Ts>
Response Download(std::ofstream& file, Ts&&... options) {
  Session session;
  (session.SetOption(std::forward<Ts>(options)), ...);
  return session.Download(file);
}

}  // namespace cpr
