/*
 * Runs callbacks once after a delay, by QTimer or by a clock moved by hand, behind one replaceable
 * process-wide slot. Both kinds drop a callback whose context has died, and both number their ids
 * from 1, which leaves 0 free to mean no timer.
 */
#include "ui/ui_timers.hpp"

#include <QTimer>

#include <algorithm>

namespace kavori::ui {

UiTimers::Id QtUiTimers::single_shot(int ms, QObject* context, std::function<void()> fn) {
  Id id = next_id_++;
  auto* timer = new QTimer(context);
  timer->setSingleShot(true);
  // Weak, because a timer parented to a widget can outlive this object.
  std::weak_ptr<Table> table = timers_;
  QObject::connect(timer, &QTimer::timeout, timer, [table, id, timer, fn = std::move(fn)]() {
    // Removed before fn runs, so cancelling this id from inside fn finds nothing.
    if (auto t = table.lock()) std::erase_if(*t, [id](const auto& e) { return e.first == id; });
    // A timer without a widget is owned by no one: it deletes itself once fired.
    timer->deleteLater();
    fn();
  });
  // Timers deleted with their context never fire, so their entries are cleared here.
  std::erase_if(*timers_, [](const auto& t) { return t.second.isNull(); });
  timers_->emplace_back(id, QPointer<QObject>(timer));
  timer->start(std::max(0, ms));
  return id;
}

void QtUiTimers::cancel(Id id) {
  for (auto it = timers_->begin(); it != timers_->end(); ++it) {
    if (it->first != id) continue;
    if (it->second) {
      static_cast<QTimer*>(it->second.data())->stop();
      it->second->deleteLater();
    }
    timers_->erase(it);
    return;
  }
}

UiTimers::Id ManualUiTimers::single_shot(int ms, QObject* context, std::function<void()> fn) {
  Id id = next_id_++;
  entries_.push_back({id, now_ + std::max(0, ms), QPointer<QObject>(context), context != nullptr, std::move(fn)});
  return id;
}

void ManualUiTimers::cancel(Id id) {
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void ManualUiTimers::advance(int ms) {
  const long long end = now_ + std::max(0, ms);
  for (;;) {
    auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due < b.due : a.id < b.id;
    });
    if (due == entries_.end() || due->due > end) break;
    // Taken out before the call, as fn may add or cancel entries. The earliest is looked up anew
    // each round: in advance(100) from 0, a timer due at 30 may schedule another 50 ms later,
    // which runs at 80.
    Entry e = std::move(*due);
    entries_.erase(due);
    now_ = std::max(now_, e.due);
    if (e.has_context && e.context.isNull()) continue;
    e.fn();
  }
  now_ = end;
}

size_t ManualUiTimers::pending() const {
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return !(e.has_context && e.context.isNull()); });
}

namespace {
std::shared_ptr<UiTimers>& timers_slot() {
  static std::shared_ptr<UiTimers> slot = std::make_shared<QtUiTimers>();
  return slot;
}
}  // namespace

UiTimers& ui_timers() { return *timers_slot(); }
void set_ui_timers(std::shared_ptr<UiTimers> timers) {
  timers_slot() = timers ? std::move(timers) : std::make_shared<QtUiTimers>();
}

}  // namespace kavori::ui
