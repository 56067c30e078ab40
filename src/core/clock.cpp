#include "core/clock.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavori {

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::is_set() const { return set_.load(); }

bool StopSignal::wait_for(Millis d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [this] { return set_.load(); });
}

namespace {

thread_local const StopSignal* interrupting = nullptr;

void throw_if_interrupted(const StopSignal* signal) {
  if (signal && signal->is_set()) throw PauseInterrupted{};
}

}  // namespace

PauseInterrupt::PauseInterrupt(const StopSignal& stop) : previous_(interrupting) { interrupting = &stop; }
PauseInterrupt::~PauseInterrupt() { interrupting = previous_; }
void release_pause_interrupt() { interrupting = nullptr; }

Clock::TimePoint RealClock::now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point RealClock::wall_now() { return std::chrono::system_clock::now(); }

bool RealClock::sleep_for(Millis d, const StopSignal* stop) {
  const StopSignal* cut = interrupting;
  throw_if_interrupted(cut);
  bool slept = true;
  if (stop)
    slept = !stop->wait_for(d);
  else if (cut)
    cut->wait_for(d);
  else if (d.count() > 0)
    std::this_thread::sleep_for(d);
  throw_if_interrupted(cut);
  return slept;
}

namespace {

std::atomic<unsigned long long> next_scaled_clock_id{1};

// Skipped pause time of the current thread, per clock.
std::unordered_map<unsigned long long, long long>& thread_skips() {
  thread_local std::unordered_map<unsigned long long, long long> skips;
  return skips;
}

}  // namespace

ScaledClock::ScaledClock(double factor) : factor_(factor), id_(next_scaled_clock_id++) {}

long long ScaledClock::thread_skipped_us() const {
  auto& skips = thread_skips();
  auto it = skips.find(id_);
  return it == skips.end() ? 0 : it->second;
}

void ScaledClock::add_thread_skipped_us(long long us) { thread_skips()[id_] += us; }

Clock::TimePoint ScaledClock::now() {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(advanced_us_.load() + thread_skipped_us());
}

std::chrono::system_clock::time_point ScaledClock::wall_now() {
  return std::chrono::system_clock::now() + std::chrono::microseconds(advanced_us_.load() + thread_skipped_us());
}

bool ScaledClock::sleep_for(Millis d, const StopSignal* stop) {
  const StopSignal* cut = interrupting;
  throw_if_interrupted(cut);
  if (stop && stop->is_set()) return false;
  if (d.count() <= 0) return true;
  auto real = std::chrono::microseconds(static_cast<long long>(d.count() * 1000.0 * factor_));
  add_thread_skipped_us(std::chrono::duration_cast<std::chrono::microseconds>(d).count() - real.count());
  if (real.count() > 0) {
    auto ms = std::chrono::duration_cast<Millis>(real);
    if (stop) {
      const bool slept = !stop->wait_for(ms);
      throw_if_interrupted(cut);
      return slept;
    }
    if (cut)
      cut->wait_for(ms);
    else
      std::this_thread::sleep_for(real);
  } else {
    std::this_thread::yield();
  }
  throw_if_interrupted(cut);
  return !(stop && stop->is_set());
}

void ScaledClock::advance(Millis d) {
  advanced_us_ += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

namespace {

std::shared_ptr<Clock> make_initial_clock() {
  if (const char* scale = std::getenv("KAVORI_PACE_SCALE"); scale && *scale) {
    try {
      double factor = std::stod(scale);
      if (factor >= 0.0 && factor < 1.0) return std::make_shared<ScaledClock>(factor);
    } catch (...) {
      // an unreadable factor means real time
    }
  }
  return std::make_shared<RealClock>();
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> clock = make_initial_clock();
  return clock;
}

}  // namespace

Clock& default_clock() {
  std::lock_guard lock(clock_mutex());
  return *clock_slot();
}

void set_default_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(clock_mutex());
  // The previous clock stays alive for callers still holding a reference.
  static std::vector<std::shared_ptr<Clock>> retired;
  retired.push_back(clock_slot());
  clock_slot() = clock ? std::move(clock) : make_initial_clock();
}

}  // namespace kavori
