#pragma once
// Client of the scripted test web server (tools/test-server/server.py) for
// test programs: one Session per test keeps its answers and its request record
// apart from every other test running at the same time.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cpr/cpr.h"

namespace TestServer {

struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  double delay = 0;                     // seconds before the answer
  bool drop = false;                    // close the connection without an answer
  std::optional<std::size_t> truncate;  // send only this many bytes of the body
  std::string path;                     // serve only requests to this path
  int repeat = 1;                       // requests served before it leaves the queue
  std::size_t body_size = 0;            // not 0: the server makes a body of this many bytes
  bool compress = false;                // as a compressing proxy: gzip, chunked, no length,
                                        // when the request accepts gzip
  double trickle = 0;                   // not 0: send the body at this many bytes per second
  bool chunked = false;                 // send the body chunked, without a length
};

struct Request {
  std::string method;
  std::string path;   // after the session prefix, without the query
  std::string query;  // without "?"
  cpr::Header headers;
  std::string body;
  std::string scheme;  // "http" or "https"
  std::string peer;    // client address and port: equal for one connection
};

class Session {
 public:
  // Opens a session on the server that the ctest fixture "test-server"
  // started; throws std::runtime_error when no server runs.
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Base URLs of the session, followed by `path` (which starts with "/").
  std::string HttpUrl(std::string_view path = {}) const;
  std::string HttpsUrl(std::string_view path = {}) const;

  // Appends answers to the queue; requests take the first that matches.
  void Script(const Answer& answer);
  void Script(const std::vector<Answer>& answers);
  // The answer given when the queue has none for a request.
  void SetDefault(const Answer& answer);

  std::vector<Request> Requests() const;
  // How many requests were recorded (cheap to poll).
  std::size_t RequestCount() const;
  // Connections that carried a request of this session and are still open.
  int OpenConnections() const;

 private:
  std::string id_;
  int http_port_ = 0;
  int https_port_ = 0;
};

// A URL on 127.0.0.1 where nothing listens (connection refused).
std::string ClosedPortUrl(std::string_view path = {});

nlohmann::json ToJson(const Answer& answer);

}  // namespace TestServer
