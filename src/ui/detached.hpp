#pragma once
// Background work started from the window that nobody waits for.
#include <functional>
#include <thread>
#include <utility>

namespace kavori::ui {

// Runs body on a thread of its own; an error only ends that run and never
// takes the program down.
inline void run_detached(std::function<void()> body) {
  std::thread([body = std::move(body)] {
    try {
      body();
    } catch (...) {
    }
  }).detach();
}

}  // namespace kavori::ui
