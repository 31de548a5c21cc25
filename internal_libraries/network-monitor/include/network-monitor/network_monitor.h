#pragma once
// Connectivity of the computer for the user interface: the connected networks
// and a signal on every connectivity change, over the Network List Manager.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

namespace NetworkMonitor {

struct NetworkInfo {
  LONG category = 0;        // NLM_NETWORK_CATEGORY: 0 public, 1 private, 2 domain-authenticated
  LONG connectivity = 0;    // NLM_CONNECTIVITY bit flags
  LONG domain_type = 0;     // NLM_DOMAIN_TYPE
  std::wstring name;
  std::wstring description;
  std::wstring network_id;  // "{XXXXXXXX-XXXX-...}" as StringFromGUID2 writes it
  FILETIME time_created{};
  FILETIME time_connected{};
  bool connected_to_internet = false;
};

class IKernel {
 public:
  virtual ~IKernel() = default;
  // The slot runs on a thread chosen by COM.
  virtual boost::signals2::connection AttachOnConnectivityChanged(std::function<void()> slot) = 0;
  // The connected networks; throws std::runtime_error on COM failures.
  virtual std::vector<NetworkInfo> GetNetworksInfo() = 0;
};

// coinitialize: set up COM (multithreaded) for the monitor's lifetime; false
// when the calling thread's COM is set up elsewhere. Throws std::runtime_error
// when the manager cannot be reached or subscribed to.
std::unique_ptr<IKernel> Create(bool coinitialize);

// The name of a connectivity value for logs; a combination of flags or any
// other value has an empty name.
const char* GetConnectivityName(LONG connectivity);

}  // namespace NetworkMonitor
