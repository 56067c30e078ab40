#pragma once
// The FIFO through which background threads report to the window. Any thread
// posts; only the GUI thread's drain takes events out. Kinds: core/ui_events.hpp.
#include "core/json.hpp"
#include "core/ui_events.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavori {

struct UiEvent {
  std::string kind;
  Json payload;
};

class UiEventQueue {
 public:
  void post(std::string kind, Json payload = nullptr) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      // One wake-up per batch: the drain it causes takes every event posted
      // until it runs.
      if (events_.empty()) wake = wake_;
      events_.push_back({std::move(kind), std::move(payload)});
    }
    if (wake) wake();
  }
  // Called on the posting thread after a post into an empty queue (nullptr:
  // none, the drains run on their timer only).
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  // Takes the oldest event without waiting.
  std::optional<UiEvent> take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    UiEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<UiEvent> events_;
  std::function<void()> wake_;
};

}  // namespace kavori
