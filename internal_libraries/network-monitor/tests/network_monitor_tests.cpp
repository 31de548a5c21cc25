/*
 * Tests Kernel against fake COM objects handed in through its manager factory, and
 * NetworkListManagerEvents directly. The fakes count references without ever deleting, each
 * starting at 1 for the test's own reference, so a count back at 1 after a step proves that every
 * reference the code took was returned. FakeManager serves as manager, connection point container
 * and connection point at once and keeps the advised sink, so a test can call ConnectivityChanged
 * itself. The last case runs the real manager through Create.
 */
#include "network-monitor/kernel.h"
#include "network-monitor/network_list_manager_events.h"
#include "network-monitor/network_monitor.h"

#include <gtest/gtest.h>
#include <olectl.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_capture.h"
#include "network-monitor/com_initializer.h"

namespace {

using NetworkMonitor::Kernel;
using NetworkMonitor::NetworkListManagerEvents;

// IUnknown and IDispatch of a fake object: counted references (one is the
// test's own), no other interfaces, no automation.
template <typename Interface>
class FakeDispatch : public Interface {
 public:
  // Every query fails; FakeManager replaces this for its own identities.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Nothing is deleted at zero: the fake objects live on the test's stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  int refs = 1;
};

// A connected network with fixed answers; as Wine's manager does, it can
// leave its name, description and times unimplemented.
class FakeNetwork : public FakeDispatch<INetwork> {
 public:
  HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
    // With as_wine set, the three descriptive getters fail, which ReadNetwork must tolerate.
    if (as_wine) {
      return E_NOTIMPL;
    }
    *name = SysAllocString(L"Office");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
    if (as_wine) {
      return E_NOTIMPL;
    }
    *description = SysAllocString(L"Wired network");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
  // A fixed id whose text form the listing test checks.
  HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* id) override {
    *id = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE* type) override {
    *type = NLM_DOMAIN_TYPE_DOMAIN_NETWORK;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high, DWORD* connected_low,
                                                       DWORD* connected_high) override {
    if (as_wine) {
      return E_NOTIMPL;
    }
    *created_low = 1;
    *created_high = 2;
    *connected_low = 3;
    *connected_high = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* connected) override {
    *connected = internet;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* connectivity) override {
    *connectivity = NLM_CONNECTIVITY_IPV4_INTERNET;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY* category) override {
    *category = NLM_NETWORK_CATEGORY_PRIVATE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

  bool as_wine = false;
  // Changed by the listing test to check that only VARIANT_TRUE counts as connected.
  VARIANT_BOOL internet = VARIANT_TRUE;
};

// An enumeration over the given networks.
class FakeNetworks : public FakeDispatch<IEnumNetworks> {
 public:
  HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(ULONG, INetwork** item, ULONG* fetched) override {
    *item = nullptr;
    if (fetched != nullptr) {
      *fetched = 0;
    }
    if (next >= items.size()) {
      return S_FALSE;
    }
    *item = items[next++];
    (*item)->AddRef();
    if (fetched != nullptr) {
      *fetched = 1;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE Reset() override {
    // Called by GetNetworks, so each listing starts again from the first item.
    next = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks**) override { return E_NOTIMPL; }

  std::vector<INetwork*> items;
  size_t next = 0;
};

// A Network List Manager that keeps the advised sink so that a test can send
// the events that Wine's manager never sends.
class FakeManager : public FakeDispatch<INetworkListManager>, public IConnectionPointContainer, public IConnectionPoint {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // The manager identities are always given; the container is given only while has_container is
    // set.
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(INetworkListManager))) {
      *ppv = static_cast<INetworkListManager*>(this);
    } else if (IsEqualIID(riid, __uuidof(IConnectionPointContainer)) && has_container) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // One count for all three bases, so every interface of this object shares refs.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }


  // INetworkListManager
  HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks) override {
    // Recorded so a test can check which networks were asked for.
    requested_flags = flags;
    // A set failure is returned before any reference is taken.
    if (FAILED(networks_result)) {
      return networks_result;
    }
    // The caller's reference to the enumeration, returned later by GetNetworksInfo's release
    // guard.
    this->networks.AddRef();
    this->networks.Reset();
    *networks = &this->networks;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    // Any other event interface has no connection point here.
    if (!IsEqualIID(riid, __uuidof(INetworkListManagerEvents))) {
      return CONNECT_E_NOCONNECTION;
    }
    // The connection point is this object itself, with a new reference.
    AddRef();
    *point = this;
    return S_OK;
  }

  // IConnectionPoint
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (FAILED(advise_result)) {
      return advise_result;
    }
    // As a real connection point does: keep the sink by its event interface.
    if (HRESULT hr = sink->QueryInterface(__uuidof(INetworkListManagerEvents), reinterpret_cast<void**>(&events));
        FAILED(hr)) {
      return hr;
    }
    *cookie = 42;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    // Recorded so a test can see which cookie came back.
    unadvised_cookie = cookie;
    if (events != nullptr) {
      events->Release();
      events = nullptr;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  Kernel::ManagerFactory Factory() {
    return [this](INetworkListManager** manager) {
      // A new reference for the Kernel, which releases manager_ on teardown.
      AddRef();
      *manager = this;
      return S_OK;
    };
  }

  // Cleared to make the Kernel's Advise fail at the container query.
  bool has_container = true;
  // Set to a failure to make the connection point's Advise fail.
  HRESULT advise_result = S_OK;
  HRESULT networks_result = S_OK;
  // Non-null exactly while a sink is advised.
  INetworkListManagerEvents* events = nullptr;
  DWORD unadvised_cookie = 0;
  NLM_ENUM_NETWORK requested_flags{};
  FakeNetworks networks;
};

TEST(NetworkMonitorTest, ConnectivityEventReachesSlotsUntilDisconnected) {
  FakeManager manager;
  {
    // false: the fakes need no COM, so the Kernel initialises none.
    Kernel kernel(false, manager.Factory());
    // Non-null means Advise ran and the manager now holds the sink.
    ASSERT_NE(manager.events, nullptr);
    int calls = 0;
    auto connection = kernel.AttachOnConnectivityChanged([&calls] { ++calls; });

    // Both IPv4 and IPv6 Internet: a combined value (logged with an empty name).
    EXPECT_EQ(manager.events->ConnectivityChanged(
                  static_cast<NLM_CONNECTIVITY>(NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)),
              S_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.events->ConnectivityChanged(NLM_CONNECTIVITY_DISCONNECTED), S_OK);
    EXPECT_EQ(calls, 2);

    // After disconnect the event still arrives but reaches no slot.
    connection.disconnect();
    manager.events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET);
    EXPECT_EQ(calls, 2);
  }
  // Unsubscribed with the cookie it was given, and every reference returned.
  EXPECT_EQ(manager.unadvised_cookie, 42u);
  EXPECT_EQ(manager.events, nullptr);
  // A count of 1 means manager_, container_ and connection_point_, each a reference to this one
  // object, were all released.
  EXPECT_EQ(manager.refs, 1);
}

TEST(NetworkMonitorTest, FailingSlotIsLoggedAndNeverReachesCom) {
  FakeManager manager;
  Kernel kernel(false, manager.Factory());
  ASSERT_NE(manager.events, nullptr);
  int calls = 0;
  auto connection = kernel.AttachOnConnectivityChanged([&calls] {
    if (++calls == 1) {
      throw std::runtime_error("slot broke");
    }
    if (calls == 2) {
      throw 42;  // not even a std::exception
    }
  });
  Logging::Testing::LogCapture log;
  // The std::exception is caught and logged with its what() text, and S_OK still goes back.
  EXPECT_EQ(manager.events->ConnectivityChanged(NLM_CONNECTIVITY_DISCONNECTED), S_OK);
  EXPECT_TRUE(log.Contains("[error] ")) << log.Text();
  EXPECT_TRUE(log.Contains("connectivity changed slot failed. error=slot broke")) << log.Text();
  // This call throws an int, which only the catch-all takes.
  EXPECT_EQ(manager.events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET), S_OK);
  EXPECT_TRUE(log.Contains("connectivity changed slot failed. unknown error")) << log.Text();
  // The sink goes on delivering.
  EXPECT_EQ(manager.events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET), S_OK);
  // All three calls reached the slot, so a slot that threw stays connected.
  EXPECT_EQ(calls, 3);
}

// The sink runs slots synchronously on the thread that calls it; nothing passes the call back to
// the thread that built the Kernel.
TEST(NetworkMonitorTest, EventArrivingFromAnotherThreadRunsSlotThere) {
  FakeManager manager;
  Kernel kernel(false, manager.Factory());
  std::atomic<DWORD> slot_thread{0};
  auto connection = kernel.AttachOnConnectivityChanged([&slot_thread] { slot_thread = GetCurrentThreadId(); });
  DWORD sender_thread = 0;
  std::thread sender([&] {
    sender_thread = GetCurrentThreadId();
    // Sent from a thread other than the one that built the Kernel.
    manager.events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET);
  });
  sender.join();
  EXPECT_EQ(slot_thread.load(), sender_thread);
}

TEST(NetworkMonitorTest, ConstructionFailuresThrowTheirTextAndReleaseEverything) {
  {
    FakeManager manager;
    try {
      // The factory fails without handing out a pointer; the fake manager takes no part.
      Kernel kernel(false, [](INetworkListManager**) { return REGDB_E_CLASSNOTREG; });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      // rfind at position 0 checks that the text starts with the prefix; the system message that
      // follows it varies.
      EXPECT_EQ(std::string(e.what()).rfind("failed to CoCreateInstance CLSID_NetworkListManager. error=", 0), 0u)
          << e.what();
    }
  }
  struct Case {
    bool has_container;
    HRESULT advise_result;
    const char* text;
  };
  // Without a container the query in Advise fails; with the advise failure the last step fails,
  // after the container and connection point were already taken.
  for (const Case& c : {Case{false, S_OK, "failed to query IID_IConnectionPointContainer. error="},
                        Case{true, CONNECT_E_ADVISELIMIT, "failed to advise. error="}}) {
    FakeManager manager;
    manager.has_container = c.has_container;
    manager.advise_result = c.advise_result;
    try {
      Kernel kernel(false, manager.Factory());
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    // Back at 1: the undo guard released manager_ and whatever Advise had taken.
    EXPECT_EQ(manager.refs, 1) << c.text;
    // The failed step never kept the sink.
    EXPECT_EQ(manager.events, nullptr) << c.text;
  }
}

TEST(NetworkMonitorTest, NetworksListFromManager) {
  FakeManager manager;
  Kernel kernel(false, manager.Factory());
  // No items gives an empty list, not an error.
  EXPECT_TRUE(kernel.GetNetworksInfo().empty());
  EXPECT_EQ(manager.requested_flags, NLM_ENUM_NETWORK_CONNECTED);

  FakeNetwork office;
  FakeNetwork other;
  // Nonzero but not VARIANT_TRUE, so it must read as not connected.
  other.internet = static_cast<VARIANT_BOOL>(1);  // only VARIANT_TRUE (-1) counts as connected
  manager.networks.items = {&office, &other};
  const auto networks = kernel.GetNetworksInfo();
  ASSERT_EQ(networks.size(), 2u);
  const auto& info = networks[0];
  EXPECT_EQ(info.category, NLM_NETWORK_CATEGORY_PRIVATE);
  EXPECT_EQ(info.connectivity, NLM_CONNECTIVITY_IPV4_INTERNET);
  EXPECT_EQ(info.domain_type, NLM_DOMAIN_TYPE_DOMAIN_NETWORK);
  EXPECT_EQ(info.name, L"Office");
  EXPECT_EQ(info.description, L"Wired network");
  // The braced uppercase form from StringFromGUID2, without its terminating null.
  EXPECT_EQ(info.network_id, L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(info.time_created.dwLowDateTime, 1u);
  EXPECT_EQ(info.time_created.dwHighDateTime, 2u);
  EXPECT_EQ(info.time_connected.dwLowDateTime, 3u);
  EXPECT_EQ(info.time_connected.dwHighDateTime, 4u);
  EXPECT_TRUE(info.connected_to_internet);
  EXPECT_FALSE(networks[1].connected_to_internet);
  // Every network and the enumeration were released.
  EXPECT_EQ(office.refs, 1);
  EXPECT_EQ(other.refs, 1);
  EXPECT_EQ(manager.networks.refs, 1);

  // A network that cannot describe itself (as under Wine) still counts: the
  // machine is not offline for want of a label.
  office.as_wine = true;
  // Only the descriptive fields fall back; the required ones still come through.
  const auto unnamed = kernel.GetNetworksInfo();
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_EQ(unnamed[0].name, L"");
  EXPECT_EQ(unnamed[0].description, L"");
  // Both times are zeroed when the one call that reads them fails.
  EXPECT_EQ(unnamed[0].time_connected.dwLowDateTime, 0u);
  EXPECT_EQ(unnamed[0].network_id, L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_TRUE(unnamed[0].connected_to_internet);
  EXPECT_EQ(office.refs, 1);

  // The listing is refused before any network is handed out.
  manager.networks_result = E_ACCESSDENIED;
  try {
    kernel.GetNetworksInfo();
    ADD_FAILURE() << "no exception for a refused listing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to get networks. error=", 0), 0u) << e.what();
  }
  // A refused listing takes no reference to any network.
  EXPECT_EQ(office.refs, 1);
}

TEST(NetworkListManagerEventsTest, QueryInterfaceAndReferenceCounting) {
  auto* sink = new NetworkListManagerEvents();
  // The sink starts at 0, so the first AddRef answers 1.
  EXPECT_EQ(sink->AddRef(), 1u);

  // A non-null start value shows that QueryInterface writes the pointer.
  void* unknown = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(__uuidof(IUnknown), &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<INetworkListManagerEvents*>(sink));
  void* events = nullptr;
  EXPECT_EQ(sink->QueryInterface(__uuidof(INetworkListManagerEvents), &events), S_OK);
  EXPECT_EQ(events, static_cast<INetworkListManagerEvents*>(sink));
  // Preset so that the test sees the failed query clear it.
  void* dispatch = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(__uuidof(IDispatch), &dispatch), static_cast<HRESULT>(0x80004002));
  EXPECT_EQ(dispatch, nullptr);

  // The two successful queries raised the count to 3; each Release answers the count left.
  EXPECT_EQ(sink->Release(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
  // The last Release deletes the sink, which is not used after it.
  EXPECT_EQ(sink->Release(), 0u);  // gone
}

TEST(NetworkListManagerEventsTest, ReferenceCountHoldsUnderConcurrentCalls) {
  auto* sink = new NetworkListManagerEvents();
  sink->AddRef();
  std::vector<std::thread> threads;
  // 4 threads each make 50000 AddRef/Release pairs; with an atomic count none is lost, so the
  // total ends back at 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sink] {
      for (int i = 0; i < 50000; ++i) {
        sink->AddRef();
        sink->Release();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // From the single starting reference back to 0: the sink is deleted.
  EXPECT_EQ(sink->Release(), 0u);
}

TEST(NetworkMonitorTest, ConnectivityNames) {
  // Raw values paired with the expected names; combined and unlisted values must give the empty
  // name.
  const std::pair<LONG, const char*> cases[] = {
      {0x0, "NLM_CONNECTIVITY_DISCONNECTED"},    {0x1, "NLM_CONNECTIVITY_IPV4_NOTRAFFIC"},
      {0x2, "NLM_CONNECTIVITY_IPV6_NOTRAFFIC"},  {0x10, "NLM_CONNECTIVITY_IPV4_SUBNET"},
      {0x20, "NLM_CONNECTIVITY_IPV4_LOCALNETWORK"}, {0x40, "NLM_CONNECTIVITY_IPV4_INTERNET"},
      {0x40 | 0x400, ""},                        {0x400, ""},
      {0x100, ""},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_STREQ(NetworkMonitor::GetConnectivityName(value), name) << value;
  }
}

// The real manager: creation, subscription and the listing work under Wine
// (whose networks have no readable name).
TEST(NetworkMonitorTest, RealManagerSubscribesAndLists) {
  // Create(false) leaves COM to the caller, so the test initialises it for the real manager.
  ComInitializer com(COINIT_MULTITHREADED);
  auto monitor = NetworkMonitor::Create(false);
  auto connection = monitor->AttachOnConnectivityChanged([] {});
  // Under Wine the names cannot be read, yet the listing must not throw.
  const auto networks = monitor->GetNetworksInfo();
  // Each id must have the braced uppercase form that ReadNetwork gets from StringFromGUID2.
  const std::wregex id(LR"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  for (const auto& network : networks) {
    EXPECT_TRUE(std::regex_match(network.network_id, id));
  }
}

}  // namespace
