// The five sections of the main shell: the shown one (tasks) is built with the
// shell, the other four right after the window's first paint, one per turn of
// the event loop, or earlier when something asks for one.
#include "ui/main_window.hpp"
#include "ui/ui_timers.hpp"

#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace kavori::ui {
namespace {

ClientSection* placeholder_section(QWidget* parent, const char* object_name, int margin) {
  auto* s = new ClientSection(parent);
  s->setObjectName(QString::fromLatin1(object_name));
  auto* layout = new QVBoxLayout(s);
  layout->setContentsMargins(margin, margin, margin, margin);
  return s;
}

// Calls its function once, right after the watched widget's first paint.
class AfterFirstPaint : public QObject {
 public:
  AfterFirstPaint(QWidget* widget, std::function<void()> then) : QObject(widget), then_(std::move(then)) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && then_) {
      watched->removeEventFilter(this);
      // A zero timer runs once the paint has reached the screen.
      QTimer::singleShot(0, this, [this, then = std::move(then_)] {
        then();
        deleteLater();
      });
    }
    return false;
  }

 private:
  std::function<void()> then_;
};

constexpr const char* FIRST_SECTION = "tasks";
// A shell that is not painted (a window started minimised) builds the other
// sections anyway: their start-up work (the manual entry's reference data)
// must not wait for the merchant.
constexpr int UNPAINTED_SECTIONS_MS = 500;

}  // namespace

void MerchantClientApp::build_sections(QWidget* body) {
  ++shell_generation_;
  section_body_ = body;
  section_slots_ = {
      {"manual", "ManualEntryTab", &hooks_.manual, 0, false, nullptr},
      {"review", "review_frame", &hooks_.review, 16, false, nullptr},
      {"tasks", "TasksTab", &hooks_.tasks, 0, false, nullptr},
      {"history", "HistoryOrdersTab", &hooks_.history, 0, false, nullptr},
      {"settings", "SettingsTab", &hooks_.settings, 0, false, nullptr},
  };
  for (std::size_t i = 0; i < section_slots_.size(); ++i)
    if (std::string(section_slots_[i].key) == FIRST_SECTION) build_section(i);
  build_sections_after_first_paint();
}

void MerchantClientApp::forget_sections() {
  ++shell_generation_;
  section_slots_.clear();
  section_body_ = nullptr;
}

ClientSection* MerchantClientApp::build_section(std::size_t index) {
  SectionSlot& slot = section_slots_[index];
  if (slot.built || !section_body_) return slot.section;
  slot.built = true;
  ClientSection* section = nullptr;
  if (*slot.factory) section = (*slot.factory)(*this, section_body_);
  if (!section) section = placeholder_section(section_body_, slot.object_name, slot.margin);
  section->setProperty("kvSection", QLatin1String(slot.key));
  section->hide();
  // The body lists the sections in their order, whatever order they were built in.
  int position = 0;
  for (std::size_t i = 0; i < index; ++i) position += section_slots_[i].built && section_slots_[i].section ? 1 : 0;
  static_cast<QVBoxLayout*>(section_body_->layout())->insertWidget(position, section);
  slot.section = section;
  return section;
}

void MerchantClientApp::build_sections_after_first_paint() {
  const unsigned generation = shell_generation_;
  QWidget* shell = shell_;
  auto start = std::make_shared<std::function<void()>>([this, generation, started = false]() mutable {
    if (std::exchange(started, true)) return;
    build_next_waiting_section(generation);
  });
  new AfterFirstPaint(shell, [start] { (*start)(); });
  ui_timers().single_shot(UNPAINTED_SECTIONS_MS, shell, [start] { (*start)(); });
}

void MerchantClientApp::build_next_waiting_section(unsigned generation) {
  if (generation != shell_generation_ || !section_body_) return;
  for (std::size_t i = 0; i < section_slots_.size(); ++i) {
    if (section_slots_[i].built) continue;
    build_section(i);
    // One section per turn: input and repaints get their turn in between.
    QTimer::singleShot(0, this, [this, generation] { build_next_waiting_section(generation); });
    return;
  }
}

ClientSection* MerchantClientApp::section(const std::string& key) const {
  for (std::size_t i = 0; i < section_slots_.size(); ++i) {
    if (key != section_slots_[i].key) continue;
    // Building on first use changes nothing the window shows: a new section is hidden.
    return const_cast<MerchantClientApp*>(this)->build_section(i);
  }
  return nullptr;
}

bool MerchantClientApp::section_built(const std::string& key) const {
  for (const SectionSlot& slot : section_slots_)
    if (key == slot.key) return slot.built && slot.section;
  return false;
}

void MerchantClientApp::_show_section(const std::string& key) {
  for (const SectionSlot& slot : section_slots_)
    if (slot.section) slot.section->hide();
  ClientSection* target = section(key);
  if (!target) return;
  target->show();
  current_section_ = key;
  for (auto& [k, b] : nav_buttons_)
    if (b) style_nav_button(b, k == key);
  if (key == "history" || key == "settings") {
    try {
      target->on_shown();
    } catch (const std::exception&) {
      // Entering a section never fails because its refresh did.
    }
  }
}

void MerchantClientApp::refresh_subject_filter_controls() {
  // A section built later reads the subjects when it is built.
  for (const char* key : {"manual", "review", "tasks", "history"})
    if (section_built(key)) section(key)->on_subjects_changed();
}

}  // namespace kavori::ui
