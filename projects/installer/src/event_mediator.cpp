/*
 * Lets script callbacks subscribe to one named event and calls them when it fires. Listeners sit
 * in an id map under a mutex. A fire copies the live ones and calls them outside the lock, so
 * callbacks may add or remove listeners meanwhile. Additions during a fire wait in pending_,
 * removals only mark the listener, and both are settled once no fire runs.
 */
#include "installer/event_mediator.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/log.h"

namespace Installer::Script {

std::wstring NewListenerId() { return boost::uuids::to_wstring(boost::uuids::random_generator()()); }

EventMediator::EventMediator(std::wstring event_name) : name_(std::move(event_name)) {}

std::wstring EventMediator::addListener(const sciter::value& callback) {
  auto listener = std::make_shared<Listener>();
  listener->id = NewListenerId();
  listener->callback = callback;
  std::wstring id = listener->id;
  std::lock_guard lock(mutex_);
  // A listener added during a fire joins only at settling, so the fire under way does not call it;
  // until then removeListener, which does not search pending_, answers kNotFound for its id.
  if (firing_ > 0) {
    LOG_DEBUG("push in queue");
    pending_.push_back(std::move(listener));
  } else {
    listeners_.emplace(id, std::move(listener));
  }
  return id;
}

EventMediator::RemoveResult EventMediator::removeListener(const std::wstring& id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second->removed.load()) {
    return kNotFound;
  }
  Listener& listener = *it->second;
  listener.removed.store(true);
  if (listener.running.load() > 0) {
    // Skipped from now on; erased once no fire runs.
    return kMarkedRunning;
  }
  // A fire in progress holds its own list of the listeners, so erasing here
  // never disturbs it; the mark makes it skip this one.
  listeners_.erase(it);
  return kRemoved;
}

void EventMediator::fire(const std::vector<sciter::value>& arguments) {
  std::vector<ListenerPtr> batch;
  {
    std::lock_guard lock(mutex_);
    if (firing_ == 0) {
      SettleLocked();
    }
    // firing_ counts fires in progress, nested or on other threads; settling happens only when it
    // is zero, at a fire's start or in FireEnd when the last one ends.
    ++firing_;
    batch.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) {
      if (!listener->removed.load()) {
        batch.push_back(listener);
      }
    }
  }

  struct FireEnd {
    EventMediator& self;
    ~FireEnd() {
      std::lock_guard lock(self.mutex_);
      if (--self.firing_ == 0) {
        self.SettleLocked();
      }
    }
  } fire_end{*this};

  for (const ListenerPtr& listener : batch) {
    if (listener->removed.load()) {
      continue;
    }
    struct Running {
      std::atomic<int>& count;
      // The count rises before the second check: a removal between the two checks is either seen
      // there, or itself sees running above zero and leaves the entry for settling.
      explicit Running(std::atomic<int>& c) : count(c) { ++count; }
      ~Running() { --count; }
    } running(listener->running);
    if (listener->removed.load()) {
      continue;
    }
    try {
      UINT status = 0;
      listener->callback.call(arguments, sciter::value(), &status);
    } catch (...) {
      // A callback's failure never stops the others.
    }
  }
}

void EventMediator::SettleLocked() {
  std::erase_if(listeners_, [](const auto& entry) { return entry.second->removed.load(); });
  for (ListenerPtr& listener : pending_) {
    const std::wstring id = listener->id;
    listeners_.try_emplace(id, std::move(listener));
  }
  pending_.clear();
}

}  // namespace Installer::Script
