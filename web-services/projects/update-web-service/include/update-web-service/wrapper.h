#pragma once
// Client of the update web service: which version of one component or of all
// components the service offers for this machine, and where to download it.

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace UpdateWebService {

// One component the service offers (UTF-8 texts).
struct ServerComponentInfo {
  std::string Id;
  std::string Notes;
  std::string Version;
  std::string DownloadUrl;

  // Fills the record from one JSON object whose "Id", "Notes", "Version" and
  // "DownloadUrl" are all strings; false (logged) otherwise. Members read
  // before a failure keep their new values.
  bool FromJson(const std::string& data);
};

// The fields of a request as the caller fills them; the client adds the OS
// type and the machine id. On the wire the platforms are "DeployPlatfrom" and
// "OsPlatfrom": the service knows them by those names.
struct ComponentInfoRequest {
  std::string ComponentId;
  std::string DeployPlatform;
  std::string OsPlatform;
  std::string Partner;
  std::string RequiredVersion;
  std::string InstalledVersion;
};

struct ComponentsInfoRequest {
  std::string DeployPlatform;
  std::string OsPlatform;
  std::string Partner;
  std::string RequiredVersion;
  std::string InstalledVersion;
};

using ComponentInfoResult = std::variant<ServerComponentInfo, std::string>;
using ComponentsInfoResult = std::variant<std::vector<ServerComponentInfo>, std::string>;

// Where GetComponentsInfo posts, for the service's base URL.
std::string ComponentsUrl(const std::string& service_url);

class Wrapper {
 public:
  // url: the service's base URL; "/component" and "/components" are appended.
  Wrapper(std::string url, bool verify_peer, std::string user_agent);

  // The offer, or an error text for a refused, failed or unreadable exchange.
  // An exception while building the request (OS version, machine id, an
  // interruption while the machine id is read) reaches the caller.
  ComponentInfoResult GetComponentInfo(const ComponentInfoRequest& request) const;
  ComponentsInfoResult GetComponentsInfo(const ComponentsInfoRequest& request) const;

 private:
  // The requests of one wrapper (and its copies) go over one connection, one
  // at a time: on 64-bit Windows a detection asks for all components and then
  // for the 32-bit installer, and the second needs no TLS handshake of its own.
  struct Connection;

  std::string url;
  bool verify_peer;
  std::string user_agent;
  std::shared_ptr<Connection> connection;
};

}  // namespace UpdateWebService
