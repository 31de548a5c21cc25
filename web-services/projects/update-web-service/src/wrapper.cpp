/*
 * Talks to the update service. MakeBody builds the request JSON, Connection::Post sends it, and
 * the reply becomes either component records or an error text. Every post of a Wrapper and its
 * copies goes through one shared Connection, whose mutex lets one request through at a time on a
 * single cpr::Session. Replies are parsed with StringHelper::ParseJson, and each component is read
 * by ServerComponentInfo::FromJson through ReadString, whose throws become a false result.
 */
#include "update-web-service/wrapper.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cpr-helper/cpr_helper.h"
#include "logging/log.h"
#include "logging/quote.h"
#include "string_helper/string_helper.h"
#include "system_info/machine_uuid.h"
#include "system_info/os_version_info.h"

namespace UpdateWebService {
namespace {

// The members every request carries; the keys are sorted on output, and the
// misspelt platform names are what the service expects.
nlohmann::json MakeBody(const std::string& deploy_platform, const std::string& os_platform,
                        const std::string& partner, const std::string& required_version,
                        const std::string& installed_version) {
  nlohmann::json body = nlohmann::json::object();
  body["DeployPlatfrom"] = deploy_platform;
  body["OsPlatfrom"] = os_platform;
  body["Partner"] = partner;
  body["RequiredVersion"] = required_version;
  body["InstalledVersion"] = installed_version;
  // The OS type and the machine id are read again on every call. Their exceptions, including a
  // thread interruption while the id is read, leave the call before anything is sent.
  body["OsType"] = static_cast<int>(SystemHelper::OSVersionInfo().os_type);
  body["UserId"] = StringHelper::ToUtf8(SystemHelper::MachineUUID::Get());
  return body;
}

// A missing member reads as null, which is no string either.
std::string ReadString(const nlohmann::json& object, const char* name) {
  // Both failure cases throw a JSON type error: at() on a value that is not an object, and
  // get<std::string>() on null. That throw is how FromJson's catch sees a bad member.
  if (!object.is_object()) {
    return object.at(name).get<std::string>();  // throws: not an object
  }
  const auto it = object.find(name);
  return it == object.end() ? nlohmann::json().get<std::string>() : it->get<std::string>();
}

}  // namespace

std::string ComponentsUrl(const std::string& service_url) { return service_url + "/components"; }

bool ServerComponentInfo::FromJson(const std::string& data) {
  // The data is logged before parsing, so even unreadable input is logged (quoted, and shortened
  // when long).
  LOG_INFO("from json. data={}", Logging::Quote(data));
  try {
    const auto json = StringHelper::ParseJson(data);
    // Members are assigned in this order, so a failure keeps the earlier ones new. For example
    // {"Id":"i","Notes":null,...} changes only Id.
    Id = ReadString(json, "Id");
    Notes = ReadString(json, "Notes");
    Version = ReadString(json, "Version");
    DownloadUrl = ReadString(json, "DownloadUrl");
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse component. error={}. data={}", e.what(), Logging::Quote(data));
    return false;
  }
  return true;
}

// Holding the lock for the whole post keeps the session's connection to one request at a time. A
// caller on another thread waits rather than opening its own connection.
struct Wrapper::Connection {
  cpr::Response Post(const std::string& target, bool verify_peer, const std::string& user_agent,
                     const std::string& body) {
    std::lock_guard lock(mutex);
    return CprHelper::PostWithSystemProxies(
        session, cpr::Url{target}, cpr::Header{CprHelper::MakeJsonContentTypeHeader(), {"User-Agent", user_agent}},
        cpr::Ssl(cpr::ssl::VerifyPeer{verify_peer}), cpr::Body{body});
  }

  std::mutex mutex;
  cpr::Session session;
};

Wrapper::Wrapper(std::string url, bool verify_peer, std::string user_agent)
    : url(std::move(url)),
      verify_peer(verify_peer),
      user_agent(std::move(user_agent)),
      connection(std::make_shared<Connection>()) {
  LOG_DEBUG("ctor. url={}. verify_peer={}. user_agent={}", this->url, this->verify_peer, this->user_agent);
}

ComponentInfoResult Wrapper::GetComponentInfo(const ComponentInfoRequest& request) const {
  LOG_DEBUG("");
  auto json = MakeBody(request.DeployPlatform, request.OsPlatform, request.Partner, request.RequiredVersion,
                       request.InstalledVersion);
  // Added after MakeBody. Because the keys are sorted, it still comes first in the dumped body.
  json["ComponentId"] = request.ComponentId;
  const std::string body = json.dump();

  const auto response = connection->Post(url + "/component", verify_peer, user_agent, body);
  // Any status but 200 is refused, including 0 for a transport failure. The text repeats the body
  // that was sent, and the tests match it exactly.
  if (response.status_code != 200) {
    auto error = fmt::format("failed to get component info. status_code={}. error_message={}. body={}",
                             response.status_code, response.error.message, body);
    LOG_ERROR("{}", error);
    return error;
  }

  ServerComponentInfo info;
  // FromJson has already logged its own parse error. This adds a second line that quotes the whole
  // reply.
  if (!info.FromJson(response.text)) {
    auto error = fmt::format("failed to parse component info. response=\"{}\"", Logging::Quote(response.text));
    LOG_ERROR("{}", error);
    return error;
  }
  return info;
}

ComponentsInfoResult Wrapper::GetComponentsInfo(const ComponentsInfoRequest& request) const {
  LOG_DEBUG("");
  const std::string body = MakeBody(request.DeployPlatform, request.OsPlatform, request.Partner,
                                    request.RequiredVersion, request.InstalledVersion)
                               .dump();

  const auto response = connection->Post(ComponentsUrl(url), verify_peer, user_agent, body);
  if (response.status_code != 200) {
    LOG_ERROR("failed to get components info. status_code={}. error_message={}. body={}", response.status_code,
              response.error.message, body);
    // The returned text says "status-code" while the logged line says "status_code", and the tests
    // check both spellings.
    return fmt::format("failed to get components info. status-code={}. error_message={}. body={}",
                       response.status_code, response.error.message, body);
  }

  // Built only on failure, so the reply is quoted only when it is needed.
  const auto invalid = [&response] {
    return fmt::format("invalid components info response=\"{}\"", Logging::Quote(response.text));
  };
  try {
    // Refused past 64 levels: the components are dumped again below, and that
    // recursion overflowed the stack on a deeply nested answer.
    const auto json = StringHelper::ParseJson(response.text);
    // find() on a value that is not an object returns end(), so a reply that is an array also ends
    // up as "no components".
    const auto components = json.find("Components");
    if (components == json.end()) {
      LOG_ERROR("no components");
      return invalid();
    }
    if (!components->is_array()) {
      LOG_ERROR("components object not an array. response.text={}", Logging::Quote(response.text));
      return invalid();
    }
    std::vector<ServerComponentInfo> result;
    // Each element is dumped back to text and read by FromJson. The first bad element ends the
    // call, and no partial list is returned.
    for (const auto& element : *components) {
      ServerComponentInfo info;
      if (!info.FromJson(element.dump())) {
        return fmt::format("failed to parse component info. response=\"{}\"", Logging::Quote(response.text));
      }
      result.push_back(std::move(info));
    }
    return result;
  } catch (const std::exception& e) {
    LOG_ERROR("failed to parse components. error={}. response.text={}", e.what(), Logging::Quote(response.text));
    return invalid();
  }
}

}  // namespace UpdateWebService
