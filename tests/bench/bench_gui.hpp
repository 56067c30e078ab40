#pragma once
// What the section benchmarks share: an offscreen application, and the GUI
// thread's longest stretch while a background reload runs to its end.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace kavori::bench {

inline QApplication& offscreen_app() {
  static QApplication* app = [] {
    static int argc = 1;
    static char name[] = "kavori-bench";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

// Starts the reload, then runs the GUI thread's events until it is done.
// Returns the whole time in seconds; gui_max_ms grows to the longest stretch
// the GUI thread spent in one go (the start included).
inline double gui_reload_seconds(const std::function<void()>& start, const std::function<bool()>& running,
                                 double& gui_max_ms) {
  using SteadyClock = std::chrono::steady_clock;
  const auto begin = SteadyClock::now();
  auto stretch_start = begin;
  auto stretch = [&] {
    const auto now = SteadyClock::now();
    gui_max_ms = std::max(gui_max_ms, std::chrono::duration<double, std::milli>(now - stretch_start).count());
  };
  start();
  stretch();
  while (running()) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    stretch_start = SteadyClock::now();
    QApplication::processEvents();
    stretch();
  }
  return std::chrono::duration<double>(SteadyClock::now() - begin).count();
}

}  // namespace kavori::bench
