/*
 * Kernel wraps the Network List Manager. Its constructor optionally initialises COM, creates the
 * manager through a factory, builds an event sink and subscribes it at the manager's connection
 * point, so connectivity events reach Kernel's own signal. GetNetworksInfo enumerates the
 * connected networks and turns each into a NetworkInfo through ReadNetwork. COM pointers are held
 * raw and released through ReleaseAndClear, in the destructor or, when construction throws, by the
 * constructor's undo guard.
 */
#include "network-monitor/network_monitor.h"

#include <objbase.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "network-monitor/kernel.h"
#include "network-monitor/network_list_manager_events.h"
#include "network-monitor/scope_guard.h"

namespace NetworkMonitor {
namespace {

// {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
constexpr CLSID kClsidNetworkListManager = {0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

[[noreturn]] void Throw(const std::string& text, HRESULT result) {
  // The HRESULT is cast to int so that std::system_category can look up its text.
  const std::string message = text + ". error=" + std::system_category().message(static_cast<int>(result));
  LOG_ERROR("throw. error={}", message);
  throw std::runtime_error(message);
}

template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    // The pointer is nulled before Release, so a repeated call does nothing and the member never
    // dangles.
    std::exchange(object, nullptr)->Release();
  }
}

NetworkInfo ReadNetwork(INetwork* network) {
  LOG_DEBUG("get network info");
  NetworkInfo info;
  NLM_NETWORK_CATEGORY category{};
  // Category, connectivity, domain type, id and the internet flag are required: a failure of any
  // of them throws and no NetworkInfo is returned.
  if (HRESULT hr = network->GetCategory(&category); FAILED(hr)) {
    Throw("failed to get network category", hr);
  }
  info.category = category;
  NLM_CONNECTIVITY connectivity{};
  if (HRESULT hr = network->GetConnectivity(&connectivity); FAILED(hr)) {
    Throw("failed to get connectivity", hr);
  }
  info.connectivity = connectivity;
  NLM_DOMAIN_TYPE domain_type{};
  if (HRESULT hr = network->GetDomainType(&domain_type); FAILED(hr)) {
    Throw("failed to get domain type", hr);
  }
  info.domain_type = domain_type;

  // The name, the description and the times only describe the network: one
  // that cannot be read (Wine implements none of them) stays empty or zero,
  // and the network still counts.
  auto read_text = [network](HRESULT (STDMETHODCALLTYPE INetwork::*getter)(BSTR*), const char* error) {
    BSTR text = nullptr;
    if (HRESULT hr = (network->*getter)(&text); FAILED(hr)) {
      LOG_WARN("{}. error={}", error, std::system_category().message(static_cast<int>(hr)));
      return std::wstring();
    }
    // The BSTR is freed on every way out, including when building the wstring throws.
    ScopeGuard free_text([text] { SysFreeString(text); });
    // SysStringLen gives the length, so embedded nulls are kept; a success that leaves a null BSTR
    // gives an empty string.
    return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
  };
  info.name = read_text(&INetwork::GetName, "failed to get name");
  info.description = read_text(&INetwork::GetDescription, "failed to get description");

  if (HRESULT hr = network->GetTimeCreatedAndConnected(&info.time_created.dwLowDateTime, &info.time_created.dwHighDateTime,
                                                       &info.time_connected.dwLowDateTime,
                                                       &info.time_connected.dwHighDateTime);
      FAILED(hr)) {
    LOG_WARN("failed to get time created and connected. error={}", std::system_category().message(static_cast<int>(hr)));
    // One failed call clears both times, so neither keeps a half-written value.
    info.time_created = info.time_connected = FILETIME{};
  }
  GUID id{};
  if (HRESULT hr = network->GetNetworkId(&id); FAILED(hr)) {
    Throw("failed to get network id", hr);
  }
  wchar_t id_text[64] = {};
  const int written = StringFromGUID2(id, id_text, static_cast<int>(std::size(id_text)));
  // StringFromGUID2 counts the terminating null: for the 38-character braced form it answers 39,
  // and 39 - 1 keeps just the text; an answer of 0 (buffer too small) leaves the id empty.
  info.network_id.assign(id_text, written > 0 ? static_cast<size_t>(written - 1) : 0);
  VARIANT_BOOL internet = VARIANT_FALSE;
  if (HRESULT hr = network->get_IsConnectedToInternet(&internet); FAILED(hr)) {
    Throw("failed to get is connected to internet", hr);
  }
  info.connected_to_internet = internet == VARIANT_TRUE;
  return info;
}

}  // namespace

const char* GetConnectivityName(LONG connectivity) {
  // Only the single values below have names; combined flags and any other value give an empty
  // string.
  switch (connectivity) {
    case NLM_CONNECTIVITY_DISCONNECTED:
      return "NLM_CONNECTIVITY_DISCONNECTED";
    case NLM_CONNECTIVITY_IPV4_NOTRAFFIC:
      return "NLM_CONNECTIVITY_IPV4_NOTRAFFIC";
    case NLM_CONNECTIVITY_IPV6_NOTRAFFIC:
      return "NLM_CONNECTIVITY_IPV6_NOTRAFFIC";
    case NLM_CONNECTIVITY_IPV4_SUBNET:
      return "NLM_CONNECTIVITY_IPV4_SUBNET";
    case NLM_CONNECTIVITY_IPV4_LOCALNETWORK:
      return "NLM_CONNECTIVITY_IPV4_LOCALNETWORK";
    case NLM_CONNECTIVITY_IPV4_INTERNET:
      return "NLM_CONNECTIVITY_IPV4_INTERNET";
    default:
      return "";
  }
}

std::unique_ptr<IKernel> Create(bool coinitialize) {
  LOG_DEBUG("create. coinitialize={}", coinitialize);
  return std::make_unique<Kernel>(coinitialize);
}

Kernel::Kernel(bool coinitialize)
    : Kernel(coinitialize, [](INetworkListManager** manager) {
        return CoCreateInstance(kClsidNetworkListManager, nullptr, CLSCTX_ALL, __uuidof(INetworkListManager),
                                reinterpret_cast<void**>(manager));
      }) {}

Kernel::Kernel(bool coinitialize, const ManagerFactory& create_manager) {
  LOG_DEBUG("ctor");
  if (coinitialize) {
    // ComInitializer throws when COM cannot be initialised, before anything else has been taken.
    com_.emplace(COINIT_MULTITHREADED);
  }
  // A failure part-way releases what was taken so far: no destructor runs.
  ScopeGuard undo([this] {
    Unadvise();
    sink_connection_.disconnect();
    ReleaseAndClear(connection_point_);
    ReleaseAndClear(container_);
    ReleaseAndClear(sink_unknown_);
    ReleaseAndClear(sink_);
    ReleaseAndClear(manager_);
  });
  // A success that still leaves no pointer is treated as a failure with E_POINTER.
  if (HRESULT hr = create_manager(&manager_); FAILED(hr) || manager_ == nullptr) {
    // Cleared so that the undo guard does not release whatever a failing factory wrote.
    manager_ = nullptr;
    Throw("failed to CoCreateInstance CLSID_NetworkListManager", FAILED(hr) ? hr : E_POINTER);
  }
  sink_ = new NetworkListManagerEvents();
  // The sink's count starts at zero: this AddRef makes it 1 and the QueryInterface below makes it
  // 2.
  sink_->AddRef();
  // The sink's signal forwards into the Kernel's own, so callers attach to the Kernel and never
  // see the sink.
  sink_connection_ = sink_->AttachOnConnectivityChanged([this] { connectivity_changed_(); });
  if (HRESULT hr = sink_->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&sink_unknown_)); FAILED(hr)) {
    Throw("failed to query interface IID_IUnknown", hr);
  }
  // Needs manager_ and sink_unknown_ set, and fills container_, connection_point_ and cookie_.
  Advise();
  // From here the Kernel owns everything and its destructor does the teardown.
  undo.Dismiss();
}

Kernel::~Kernel() {
  LOG_DEBUG("dtor");
  // Unsubscribed first, so the manager drops its reference to the sink before the rest is torn
  // down.
  Unadvise();
  // Drops one of the two sink references; sink_unknown_ keeps the sink alive until it is released
  // below.
  ReleaseAndClear(sink_);
  sink_connection_.disconnect();
  connectivity_changed_.disconnect_all_slots();
  ReleaseAndClear(connection_point_);
  ReleaseAndClear(container_);
  ReleaseAndClear(sink_unknown_);
  ReleaseAndClear(manager_);
}

void Kernel::Advise() {
  LOG_DEBUG("advise");
  if (HRESULT hr = manager_->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container_));
      FAILED(hr)) {
    Throw("failed to query IID_IConnectionPointContainer", hr);
  }
  // The point that delivers INetworkListManagerEvents; the cookie from its Advise is what Unadvise
  // needs later.
  if (HRESULT hr = container_->FindConnectionPoint(__uuidof(INetworkListManagerEvents), &connection_point_); FAILED(hr)) {
    Throw("failed to find connection point", hr);
  }
  if (HRESULT hr = connection_point_->Advise(sink_unknown_, &cookie_); FAILED(hr)) {
    Throw("failed to advise", hr);
  }
  // Set only after Advise succeeded, so Unadvise never passes a cookie that was not issued.
  advised_ = true;
}

void Kernel::Unadvise() {
  LOG_DEBUG("unadvise");
  // advised_ is cleared before the call, so the unsubscribe happens at most once; a failure is
  // only logged because this runs from the destructor and the undo guard, where a throw would end
  // the program.
  if (connection_point_ != nullptr && advised_) {
    advised_ = false;
    if (HRESULT hr = connection_point_->Unadvise(cookie_); FAILED(hr)) {
      LOG_ERROR("failed to unadvise. error={:#x}", static_cast<unsigned long>(hr));
    }
  }
}

boost::signals2::connection Kernel::AttachOnConnectivityChanged(std::function<void()> slot) {
  LOG_DEBUG("attach on connectivity changed");
  return connectivity_changed_.connect(std::move(slot));
}

std::vector<NetworkInfo> Kernel::GetNetworksInfo() {
  LOG_DEBUG("get networks info");
  IEnumNetworks* networks = nullptr;
  // Only connected networks are listed; a success without an enumerator counts as a failure with
  // E_POINTER.
  if (HRESULT hr = manager_->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks); FAILED(hr) || networks == nullptr) {
    Throw("failed to get networks", FAILED(hr) ? hr : E_POINTER);
  }
  // Released on every way out, also when Next or ReadNetwork throws part-way.
  ScopeGuard release_networks([networks] { networks->Release(); });
  std::vector<NetworkInfo> result;
  for (;;) {
    INetwork* network = nullptr;
    ULONG fetched = 0;
    // One network per call; S_FALSE or a zero count marks the end.
    const HRESULT hr = networks->Next(1, &network, &fetched);
    if (FAILED(hr)) {
      Throw("failed to enum networks", hr);
    }
    if (hr != S_OK || fetched == 0 || network == nullptr) {
      // A pointer handed out together with the end result is still a reference and is released
      // here.
      if (network != nullptr) {
        network->Release();
      }
      break;
    }
    // Guarded before ReadNetwork, so the network is released even when reading it throws.
    ScopeGuard release_network([network] { network->Release(); });
    result.push_back(ReadNetwork(network));
  }
  return result;
}

}  // namespace NetworkMonitor
