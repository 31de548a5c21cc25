/*
 * Implements the COM event sink that the Network List Manager calls on connectivity changes. It
 * keeps a thread-safe reference count that deletes the object at zero and answers interface
 * queries only for IUnknown and the event interface. Each ConnectivityChanged is forwarded through
 * a Boost signal to the attached slots, on whatever thread delivered the event.
 */
#include "network-monitor/network_list_manager_events.h"

#include <exception>

#include "logging/log.h"
#include "network-monitor/network_monitor.h"

namespace NetworkMonitor {

HRESULT STDMETHODCALLTYPE NetworkListManagerEvents::QueryInterface(REFIID riid, void** ppv) {
  LOG_DEBUG("query interface");
  if (ppv == nullptr) {
    return E_POINTER;
  }
  *ppv = nullptr;
  // Both identities hand out the same event-interface pointer, each with a reference of its own,
  // as COM requires of a successful query.
  if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(INetworkListManagerEvents))) {
    *ppv = static_cast<INetworkListManagerEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE NetworkListManagerEvents::AddRef() {
  // fetch_add answers the count before the increment, so before + 1 is this call's own new count
  // even while other threads change it.
  const ULONG before = ref_count_.fetch_add(1);
  LOG_TRACE("add ref. _ref_count={}", before);
  return before + 1;
}

ULONG STDMETHODCALLTYPE NetworkListManagerEvents::Release() {
  const ULONG before = ref_count_.fetch_sub(1);
  LOG_TRACE("release. _ref_count={}", before);
  // Only the call that takes the count from 1 to 0 deletes the object, and nothing of this may be
  // touched after that.
  if (before == 1) {
    delete this;
    return 0;
  }
  return before - 1;
}

HRESULT STDMETHODCALLTYPE NetworkListManagerEvents::ConnectivityChanged(NLM_CONNECTIVITY new_connectivity) {
  LOG_DEBUG("connectivity changed. new_connectivity={}", GetConnectivityName(new_connectivity));
  // Nothing may unwind into COM's dispatch: a slot's failure is logged and the
  // event still counts as delivered.
  try {
    connectivity_changed_();
  } catch (const std::exception& e) {
    LOG_ERROR("connectivity changed slot failed. error={}", e.what());
  } catch (...) {
    LOG_ERROR("connectivity changed slot failed. unknown error");
  }
  return S_OK;
}

boost::signals2::connection NetworkListManagerEvents::AttachOnConnectivityChanged(const std::function<void()>& slot) {
  LOG_DEBUG("attach on connectivity changed");
  return connectivity_changed_.connect(slot);
}

}  // namespace NetworkMonitor
