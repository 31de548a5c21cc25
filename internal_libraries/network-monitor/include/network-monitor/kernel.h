#pragma once
// The Network List Manager monitor behind NetworkMonitor::Create.

#include <windows.h>
#include <netlistmgr.h>
#include <ocidl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/signals2/signal.hpp>

#include "network-monitor/com_initializer.h"
#include "network-monitor/network_monitor.h"

namespace NetworkMonitor {

class NetworkListManagerEvents;

class Kernel : public IKernel {
 public:
  // Makes the manager; on success *manager holds a reference the caller owns.
  using ManagerFactory = std::function<HRESULT(INetworkListManager** manager)>;

  explicit Kernel(bool coinitialize);
  // The factory stands in for CoCreateInstance (tests give a fake manager).
  Kernel(bool coinitialize, const ManagerFactory& create_manager);
  ~Kernel() override;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  boost::signals2::connection AttachOnConnectivityChanged(std::function<void()> slot) override;
  std::vector<NetworkInfo> GetNetworksInfo() override;

 private:
  void Advise();
  void Unadvise();

  std::optional<ComInitializer> com_;
  INetworkListManager* manager_ = nullptr;
  NetworkListManagerEvents* sink_ = nullptr;
  IConnectionPointContainer* container_ = nullptr;
  IUnknown* sink_unknown_ = nullptr;
  DWORD cookie_ = 0;
  bool advised_ = false;
  IConnectionPoint* connection_point_ = nullptr;
  boost::signals2::signal<void()> connectivity_changed_;
  boost::signals2::scoped_connection sink_connection_;
};

}  // namespace NetworkMonitor
