#pragma once
// The COM sink that the Network List Manager calls on connectivity changes.

#include <windows.h>
#include <netlistmgr.h>

#include <atomic>
#include <functional>

#include <boost/signals2/signal.hpp>

namespace NetworkMonitor {

class NetworkListManagerEvents final : public INetworkListManagerEvents {
 public:
  NetworkListManagerEvents() = default;
  NetworkListManagerEvents(const NetworkListManagerEvents&) = delete;
  NetworkListManagerEvents& operator=(const NetworkListManagerEvents&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  // Deletes the sink when the last reference goes and answers 0.
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY new_connectivity) override;

  boost::signals2::connection AttachOnConnectivityChanged(const std::function<void()>& slot);

 private:
  ~NetworkListManagerEvents() = default;

  // COM delivers events, and so references, from its own threads.
  std::atomic<ULONG> ref_count_{0};
  boost::signals2::signal<void()> connectivity_changed_;
};

}  // namespace NetworkMonitor
