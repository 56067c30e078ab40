#pragma once
// The FIFO through which background threads report to the window. Any thread
// posts; only the GUI thread's drain takes events out. Kinds: core/ui_events.hpp.
#include "core/json.hpp"
#include "core/ui_events.hpp"

#include <deque>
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
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(kind), std::move(payload)});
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
};

}  // namespace kavori
