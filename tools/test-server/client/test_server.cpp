/*
 * Implements the test server client: ReadInfo finds the server's two ports in its info file, the
 * Session constructor asks the control endpoint for a session id, and every later call reaches
 * "/_control/sessions/<id>/..." over plain HTTP on the HTTP port. Answers travel as JSON built by
 * ToJson, with bodies in Base64. Any control reply other than 200 throws through Check, and the
 * destructor closes the session without checking the reply.
 */
#include "test_server/test_server.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <winsock2.h>

namespace TestServer {
namespace {

// The path is compiled in as QUORRA_TEST_SERVER_INFO, and a non-empty environment variable of the
// same name replaces it.
nlohmann::json ReadInfo() {
  std::string path = QUORRA_TEST_SERVER_INFO;
  if (const char* value = std::getenv("QUORRA_TEST_SERVER_INFO"); value != nullptr && *value != '\0') {
    path = value;
  }
  // For example "/build/info.json" becomes "Z:/build/info.json".
  if (!path.empty() && path.front() == '/') {
    path = "Z:" + path;  // a Unix path of the build tree, which the Z: drive shows
  }
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error("test server not running (no " + path +
                             "): run the test through ctest, whose fixture \"test-server\" starts it");
  }
  // Malformed JSON makes the parse throw, just as a missing file does above.
  return nlohmann::json::parse(file);
}

// The control answers hold whole request records and the scripts whole
// bodies: neither a web service's time limit nor its cap on answers fits them.
const cpr::Timeout kControlTimeout{120000};
const cpr::BodyLimit kControlBodyLimit{std::numeric_limits<std::size_t>::max()};

std::string ControlUrl(int port, const std::string& rest) {
  return "http://127.0.0.1:" + std::to_string(port) + "/_control/" + rest;
}

// Every status other than 200 throws, including 0, which cpr reports when the transport itself
// failed. The transport's message is kept in the text.
void Check(const cpr::Response& response, const char* what) {
  if (response.status_code != 200) {
    throw std::runtime_error(std::string("test server: ") + what + " failed. status=" +
                             std::to_string(response.status_code) + " error=" + response.error.message);
  }
}

// Bodies travel as Base64, so that any bytes (a package, a program) can be
// served.
std::string Base64(const std::string& bytes) {
  // Standard Base64. Each group of three bytes gives four characters, and a short last group is
  // padded with "=". For example "Ma": chunk 0x4D6100 gives indices 19, 22 and 4, so the result is
  // "TWE=". An empty input gives an empty string.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  // (n + 2) / 3 * 4 is the exact output length, so the string never reallocates.
  result.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The cast to unsigned char keeps bytes above 0x7F from sign-extending into the upper bits of
    // the chunk.
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    result += kAlphabet[(chunk >> 18) & 63];
    result += kAlphabet[(chunk >> 12) & 63];
    result += left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
    result += left > 2 ? kAlphabet[chunk & 63] : '=';
  }
  return result;
}

}  // namespace

nlohmann::json ToJson(const Answer& answer) {
  // Only status, body and repeat are always sent. Every other member goes out only when it differs
  // from the Answer default, so a default Answer sends just these three.
  nlohmann::json value = {{"status", answer.status}, {"body_base64", Base64(answer.body)}, {"repeat", answer.repeat}};
  if (answer.body_size > 0) {
    value["body_size"] = answer.body_size;
  }
  if (!answer.headers.empty()) {
    value["headers"] = answer.headers;
  }
  if (answer.delay > 0) {
    value["delay"] = answer.delay;
  }
  if (answer.drop) {
    value["drop"] = true;
  }
  // The test is for presence, so a truncate of 0 is still sent.
  if (answer.truncate) {
    value["truncate"] = *answer.truncate;
  }
  if (answer.trickle > 0) {
    value["trickle"] = answer.trickle;
  }
  if (!answer.path.empty()) {
    value["path"] = answer.path;
  }
  if (answer.compress) {
    value["compress"] = true;
  }
  if (answer.chunked) {
    value["chunked"] = true;
  }
  return value;
}

// The info file is read again for each session. A missing port member makes at() throw.
Session::Session() {
  const auto info = ReadInfo();
  http_port_ = info.at("http_port").get<int>();
  https_port_ = info.at("https_port").get<int>();
  auto response = cpr::Post(cpr::Url{ControlUrl(http_port_, "sessions")});
  Check(response, "create session");
  // A reply that is not JSON, or has no "id", throws here, and the object is never built.
  id_ = nlohmann::json::parse(response.text).at("id").get<std::string>();
}

// This only runs for a fully built Session, and it never throws: the 5-second reply is ignored.
Session::~Session() {
  // Only frees the server's memory: a failure here is harmless.
  cpr::Post(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/close")}, cpr::Timeout{5000});
}

std::string Session::HttpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + id_ + std::string(path);
}

std::string Session::HttpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + id_ + std::string(path);
}

// One answer is sent as a list of one, so both overloads use the same control request.
void Session::Script(const Answer& answer) { Script(std::vector<Answer>{answer}); }

// All answers go out in one request and keep their order, so the queue takes them in vector order.
void Session::Script(const std::vector<Answer>& answers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& answer : answers) {
    list.push_back(ToJson(answer));
  }
  Check(cpr::Post(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/script")}, cpr::Body{list.dump()},
                  kControlTimeout),
        "script");
}

void Session::SetDefault(const Answer& answer) {
  Check(cpr::Post(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/default")},
                  cpr::Body{ToJson(answer).dump()}, kControlTimeout),
        "set default");
}

std::vector<Request> Session::Requests() const {
  // This call lifts the body limit and uses the long timeout, because the record holds every
  // request body in full.
  auto response = cpr::Get(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/requests")}, kControlTimeout,
                           kControlBodyLimit);
  Check(response, "requests");
  std::vector<Request> result;
  // Required members are read with at(), so a record missing one throws. Only "peer" may be
  // absent, and then it reads as empty.
  for (const auto& item : nlohmann::json::parse(response.text)) {
    Request request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    request.query = item.at("query").get<std::string>();
    for (const auto& [name, value] : item.at("headers").items()) {
      request.headers[name] = value.get<std::string>();
    }
    request.body = item.at("body").get<std::string>();
    request.scheme = item.at("scheme").get<std::string>();
    request.peer = item.value("peer", std::string());
    result.push_back(std::move(request));
  }
  return result;
}

// Uses cpr's default timeout and limits: the reply is only a small number.
std::size_t Session::RequestCount() const {
  auto response = cpr::Get(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/count")});
  Check(response, "count");
  return nlohmann::json::parse(response.text).at("requests").get<std::size_t>();
}

int Session::OpenConnections() const {
  auto response = cpr::Get(cpr::Url{ControlUrl(http_port_, "sessions/" + id_ + "/connections")});
  Check(response, "connections");
  return nlohmann::json::parse(response.text).at("open").get<int>();
}

// Binding port 0 lets the system pick a free loopback port. The socket is then closed without ever
// listening, so connections to that port are refused until something else takes it. If the socket,
// bind or getsockname fails, port 9 is used.
std::string ClosedPortUrl(std::string_view path) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int port = 9;
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    int size = sizeof(address);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  if (s != INVALID_SOCKET) {
    closesocket(s);
  }
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace TestServer
