#pragma once
// The common base of the script objects: a fixed set of events, the script
// methods "on" and "removeListener", FireEvent for the native side, and the
// kernel signal connections that go before the object is released.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <sciter/sciter-om.hpp>
#include <sciter/sciter-value.hpp>

#include "installer/event_mediator.h"
#include "installer/script_passport.h"
#include "logging/log.h"
#include "string_helper/string_helper.h"

namespace Installer::Script {

// Script values of native event arguments.
inline sciter::value ToScriptValue(const sciter::value& v) { return v; }
inline sciter::value ToScriptValue(const std::wstring& text) { return sciter::value(text); }
inline sciter::value ToScriptValue(const wchar_t* text) { return sciter::value(text); }
inline sciter::value ToScriptValue(std::string_view utf8) { return sciter::value(StringHelper::ToUtf16(utf8)); }
inline sciter::value ToScriptValue(const std::string& utf8) { return sciter::value(StringHelper::ToUtf16(utf8)); }
inline sciter::value ToScriptValue(const char* utf8) { return ToScriptValue(std::string_view(utf8 ? utf8 : "")); }
inline sciter::value ToScriptValue(int number) { return sciter::value(number); }
inline sciter::value ToScriptValue(bool flag) { return sciter::value(flag); }

// Lets a kernel slot run only while its object lives. The kernel fires its
// signals on worker threads, and a disconnect does not wait for a slot that
// already runs: the object's release closes the gate instead, which waits
// until the slots running on other threads have left (a slot never waits for
// the window thread: the engine posts script calls made off it).
class SlotGate {
 public:
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (!open_) {
      return false;
    }
    runners_.push_back(std::this_thread::get_id());
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(mutex_);
      runners_.erase(std::find(runners_.begin(), runners_.end(), std::this_thread::get_id()));
    }
    left_.notify_all();
  }
  // A slot on the closing thread itself is the caller: it is not waited for.
  void Close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    const auto self = std::this_thread::get_id();
    left_.wait(lock, [&] { return std::all_of(runners_.begin(), runners_.end(), [&](auto id) { return id == self; }); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  std::vector<std::thread::id> runners_;
};

template <class T>
class BaseAsset : public sciter::om::asset<T> {
 public:
  explicit BaseAsset(const std::vector<std::wstring>& events) {
    for (const std::wstring& event : events) {
      events_.try_emplace(event, std::make_unique<EventMediator>(event));
    }
  }

  // "on"(event, handler): the listener id, or "" when refused.
  virtual std::wstring on(std::wstring event, sciter::value handler) {
    const std::string event_text = StringHelper::ToUtf8(event);
    LOG_TRACE("on event. event={}", event_text);
    if (!handler.is_function() && !handler.is_object()) {
      LOG_WARN("on event. invalid handler type. event={}", event_text);
      return {};
    }
    const auto it = events_.find(event);
    if (it == events_.end()) {
      LOG_ERROR("on event. unsupported event={}", event_text);
      return {};
    }
    return it->second->addListener(handler);
  }

  // "removeListener"(id): true removed, false running and marked, undefined unknown.
  virtual sciter::value removeListener(std::wstring id) {
    const std::string id_text = StringHelper::ToUtf8(id);
    LOG_TRACE("remove listener. connection_uuid={}", id_text);
    for (auto& [name, mediator] : events_) {
      switch (mediator->removeListener(id)) {
        case EventMediator::kNotFound:
          continue;
        case EventMediator::kRemoved:
          LOG_TRACE("listener removed. connection_uuid={}", id_text);
          return sciter::value(true);
        case EventMediator::kMarkedRunning:
          LOG_TRACE("listener is in use. marked for remove. connection_uuid={}", id_text);
          return sciter::value(false);
      }
    }
    LOG_ERROR("no listener found. connection_uuid={}", id_text);
    return sciter::value();
  }

  // Drops the kernel connections, once no slot of them runs any more;
  // registered callbacks stay.
  virtual void onBeforeRelease() {
    LOG_DEBUG("on before release");
    gate_->Close();
    connections_.clear();
  }

  template <class... Args>
  void FireEvent(const std::wstring& event, const Args&... args) {
    const std::string event_text = StringHelper::ToUtf8(event);
    LOG_TRACE("fire event. event={}", event_text);
    const auto it = events_.find(event);
    if (it == events_.end()) {
      LOG_ERROR("fire event. unsupported event={}", event_text);
      return;
    }
    it->second->fire(std::vector<sciter::value>{ToScriptValue(args)...});
  }

 protected:
  void KeepConnection(boost::signals2::connection connection) { connections_.emplace_back(connection); }
  // The slot for a kernel signal: runs the handler only while this object
  // has not begun its release, which waits for it (see SlotGate).
  template <class F>
  auto Guarded(F handler) {
    return [gate = gate_, handler = std::move(handler)](auto&&... args) {
      if (!gate->Enter()) {
        return;
      }
      struct Leave {
        SlotGate& gate;
        ~Leave() { gate.Leave(); }
      } leave{*gate};
      handler(std::forward<decltype(args)>(args)...);
    };
  }
  std::size_t ConnectionCount() const { return connections_.size(); }

 private:
  std::unordered_map<std::wstring, std::unique_ptr<EventMediator>> events_;
  std::vector<boost::signals2::scoped_connection> connections_;
  std::shared_ptr<SlotGate> gate_ = std::make_shared<SlotGate>();
};

// Publishes a script object as a global of the pages loaded from now on.
template <class T>
bool PublishGlobal(T* object) {
  return object && SAPI()->SciterSetGlobalAsset(object->as_asset()) != FALSE;
}

// Withdraws a published global and lets it drop its connections. The engine's
// release may be the last reference, so one is held until onBeforeRelease
// has returned.
template <class T>
void WithdrawGlobal(T* object) {
  if (!object) return;
  const sciter::om::hasset<T> hold(object);
  SAPI()->SciterReleaseGlobalAsset(object->as_asset());
  object->onBeforeRelease();
}

}  // namespace Installer::Script
