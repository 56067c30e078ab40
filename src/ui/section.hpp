#pragma once
// Base of the five sections of the main shell. The main window talks to a
// section only through these hooks; each section fills them in its own way.
#include <QFrame>

namespace kavori::ui {

class ClientSection : public QFrame {
 public:
  using QFrame::QFrame;
  // The invoice subjects changed: rebuild the subject filter and reload
  // (manual entry reloads its local reference data instead).
  virtual void on_subjects_changed() {}
  // The section was just shown by the navigation (history refreshes its list,
  // settings fetches the account profile silently).
  virtual void on_shown() {}
  // The section's list should be read again from the store.
  virtual void reload_list() {}
  // One line of the section's log (the tasks section keeps one).
  virtual void log(const QString& line) { (void)line; }
};

}  // namespace kavori::ui
