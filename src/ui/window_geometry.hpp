#pragma once
// Windows and dialogs that reopen where and as large as the merchant left
// them. Geometry texts have the form "{width}x{height}+{x}+{y}" (an offset may
// be written with "-", counted from the right or bottom screen edge).
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

#include "ui/ui_timers.hpp"

class QWidget;

namespace kavori {
class ClientStore;
}

namespace kavori::ui {

// The trimmed text cut before the first "+" or "-".
QString geometry_size_part(const QString& geometry);
bool geometry_is_usable(const QString& geometry, int min_width = 1, int min_height = 1);
QString resolve_saved_geometry(const QString& saved, const QString& default_geometry, int min_width, int min_height);
bool geometry_has_position(const QString& geometry);
// The current geometry of a top-level window in the text form.
QString window_geometry_text(const QWidget* window);
// Applies a geometry text (size, and the position when it has one).
bool apply_geometry_text(QWidget* window, const QString& geometry);

// Places the window centred on parent (else its own parent window, else the
// screen), at least width x height large.
void center_window_on_parent(QWidget* window, QWidget* parent = nullptr, int width = 0, int height = 0);
// Centres a child window of the given size on the main window.
void center_child_window(QWidget* main_window, QWidget* child, int width, int height);

std::string window_geometry_setting_key(const std::string& key);  // "ui.window.{key}.geometry"

// Restores the saved geometry of `key` (or the default, centred), sets the
// minimum size, then saves the geometry 600 ms after the last move or resize
// of the window itself and once more when it is destroyed. Owned by window.
class WindowGeometryPersistence : public QObject {
 public:
  WindowGeometryPersistence(QWidget* window, ClientStore& store, std::string key, QString default_geometry,
                            int min_width, int min_height);
  ~WindowGeometryPersistence() override;
  // Writes the window's current geometry now when it is usable.
  void save_now();
  bool save_pending() const { return pending_ != 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void schedule_save();
  void write(const QString& geometry);

  QPointer<QWidget> window_;
  ClientStore& store_;
  std::string key_;
  int min_width_;
  int min_height_;
  UiTimers::Id pending_ = 0;
  QString last_seen_;
};

WindowGeometryPersistence* bind_window_geometry_persistence(QWidget* window, ClientStore& store, const std::string& key,
                                                            const QString& default_geometry, int min_width,
                                                            int min_height);

}  // namespace kavori::ui
