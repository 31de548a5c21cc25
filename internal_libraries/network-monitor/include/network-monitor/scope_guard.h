#pragma once
// Runs one action when the scope ends, on every way out of it.

#include <functional>
#include <utility>

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> action = {}) : action_(std::move(action)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&& other) noexcept : action_(std::exchange(other.action_, {})) {}

  ~ScopeGuard() {
    if (action_) {
      // Taken out first so that the action runs exactly once.
      auto action = std::exchange(action_, {});
      action();
    }
  }

  // Drops the action: the guard then does nothing.
  void Dismiss() { action_ = {}; }

 private:
  std::function<void()> action_;
};
