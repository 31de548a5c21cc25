#pragma once
// The script callbacks of one event of a script object.
//
// Callbacks run on the thread that fires, with no lock held, so a callback
// may subscribe, unsubscribe or fire the same event again on its own thread,
// and two threads may fire at once. A fire calls the listeners that were in
// the table when it began; one added meanwhile waits in a queue and joins the
// table when no fire of this event is running any more (at the end of the
// outermost fire, or at the start of the next one). A listener removed while
// it runs is marked, skipped from then on and erased by the same rule.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sciter/sciter-value.hpp>

namespace Installer::Script {

class EventMediator {
 public:
  enum RemoveResult { kNotFound = 0, kRemoved = 1, kMarkedRunning = 2 };

  explicit EventMediator(std::wstring event_name);
  EventMediator(const EventMediator&) = delete;
  EventMediator& operator=(const EventMediator&) = delete;

  const std::wstring& Name() const { return name_; }

  // A new random listener id; the callback is kept by copy.
  std::wstring addListener(const sciter::value& callback);
  RemoveResult removeListener(const std::wstring& id);
  // Calls every live callback with an undefined this-value; results and
  // failures of the calls are ignored.
  void fire(const std::vector<sciter::value>& arguments);

 private:
  struct Listener {
    std::wstring id;
    sciter::value callback;
    std::atomic<int> running{0};
    std::atomic<bool> removed{false};
  };
  using ListenerPtr = std::shared_ptr<Listener>;

  // With mutex_ held and no fire running: queued listeners join, marked ones go.
  void SettleLocked();

  const std::wstring name_;
  std::mutex mutex_;
  std::unordered_map<std::wstring, ListenerPtr> listeners_;
  std::vector<ListenerPtr> pending_;
  int firing_ = 0;
};

// A random (version 4) UUID text, lower-case, with dashes.
std::wstring NewListenerId();

}  // namespace Installer::Script
