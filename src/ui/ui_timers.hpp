#pragma once
// Timer callbacks on the GUI thread, behind one small interface so that tests
// can run a 60-second countdown or a debounce by advancing time by hand.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kavori::ui {

class UiTimers {
 public:
  using Id = std::uint64_t;
  virtual ~UiTimers() = default;
  // Runs fn once after ms milliseconds on the GUI thread. When context is
  // destroyed first, fn never runs (a timer belongs to its widget).
  virtual Id single_shot(int ms, QObject* context, std::function<void()> fn) = 0;
  // Cancels a pending timer; unknown or finished ids are ignored.
  virtual void cancel(Id id) = 0;
};

// Production timers: one QTimer per call.
class QtUiTimers final : public UiTimers {
 public:
  Id single_shot(int ms, QObject* context, std::function<void()> fn) override;
  void cancel(Id id) override;

 private:
  using Table = std::vector<std::pair<Id, QPointer<QObject>>>;
  Id next_id_ = 1;
  std::shared_ptr<Table> timers_ = std::make_shared<Table>();
};

// Test timers: nothing runs until advance() moves the manual time on.
class ManualUiTimers final : public UiTimers {
 public:
  Id single_shot(int ms, QObject* context, std::function<void()> fn) override;
  void cancel(Id id) override;
  // Moves time forward by ms, running every timer that falls due on the way
  // (also those scheduled by a callback), in the order of their due times.
  void advance(int ms);
  // Number of timers that are still waiting.
  size_t pending() const;
  long long now_ms() const { return now_; }

 private:
  struct Entry {
    Id id;
    long long due;
    QPointer<QObject> context;
    bool has_context;
    std::function<void()> fn;
  };
  Id next_id_ = 1;
  long long now_ = 0;
  std::vector<Entry> entries_;
};

// The process-wide GUI timers (Qt timers unless a test installed others).
UiTimers& ui_timers();
void set_ui_timers(std::shared_ptr<UiTimers> timers);

}  // namespace kavori::ui
