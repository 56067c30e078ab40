#pragma once
// One injectable source of time for every sleep, poll, deadline and
// human-paced pause. Production runs on real time; tests and the e2e run use a
// scaled clock whose pauses are shortened while its time still advances by the
// full pause, so deadline loops take the same number of turns as in production.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kavori {

using Millis = std::chrono::milliseconds;

// A one-way stop flag that sleepers can wait on (set once, never cleared).
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to d of real time; true when the signal is (or becomes) set.
  bool wait_for(Millis d) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::atomic<bool> set_{false};
};

// What a pause throws when a PauseInterrupt cut it short. Deliberately not a
// std::exception: the catch-alls for page and script errors let it through.
struct PauseInterrupted {};

// While it lives, every pause of any Clock on the thread that made it throws
// PauseInterrupted once `stop` is set (a pause under way ends at once), so
// long waits and lookups end within one poll of a stop request. Scopes nest.
class PauseInterrupt {
 public:
  explicit PauseInterrupt(const StopSignal& stop);
  ~PauseInterrupt();
  PauseInterrupt(const PauseInterrupt&) = delete;
  PauseInterrupt& operator=(const PauseInterrupt&) = delete;

 private:
  const StopSignal* previous_;
};
// From here on, until the innermost scope ends, pauses on this thread run to
// their end (before an action that must not be cut off halfway).
void release_pause_interrupt();

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time for deadlines and intervals.
  virtual TimePoint now() = 0;
  // Wall-clock time for stamps and displays.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Pauses for d. Returns false when stop was set before or during the pause.
  virtual bool sleep_for(Millis d, const StopSignal* stop = nullptr) = 0;

  // Milliseconds of this clock elapsed since t.
  Millis since(TimePoint t) { return std::chrono::duration_cast<Millis>(now() - t); }
};

class RealClock final : public Clock {
 public:
  TimePoint now() override;
  std::chrono::system_clock::time_point wall_now() override;
  bool sleep_for(Millis d, const StopSignal* stop = nullptr) override;
};

// Pauses last factor × d of real time (0 = no wait at all); now() and
// wall_now() run ahead by the part of each pause that was skipped. A skipped
// pause moves only the sleeping thread's time, so one thread's long pause
// cannot run out another thread's deadline; advance() moves every thread's.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  TimePoint now() override;
  std::chrono::system_clock::time_point wall_now() override;
  bool sleep_for(Millis d, const StopSignal* stop = nullptr) override;
  // Moves this clock's time forward without waiting.
  void advance(Millis d);
  double factor() const { return factor_; }

 private:
  long long thread_skipped_us() const;
  void add_thread_skipped_us(long long us);

  double factor_;
  unsigned long long id_;
  std::atomic<long long> advanced_us_{0};
};

// The process-wide clock. Real time unless KAVORI_PACE_SCALE names a factor
// (a development and test setting) or a test installed another one;
// installing nullptr puts the start-up clock back.
Clock& default_clock();
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace kavori
