/*
 * Writes the time of a window's first paint to a file, through a one-shot event filter that
 * deletes itself afterwards.
 */
#include "ui/first_paint.hpp"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

namespace kavori::ui {
namespace {

class FirstPaintProbe : public QObject {
 public:
  FirstPaintProbe(QWidget* window, QString path) : QObject(window), path_(std::move(path)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // With the filter gone, later paints no longer pass through here.
      watched->removeEventFilter(this);
      // Right after the paint event has been handled.
      QTimer::singleShot(0, this, [this] {
        QFile file(path_);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
          file.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\n');
        deleteLater();
      });
    }
    // False lets the window handle the paint event itself.
    return false;
  }

 private:
  QString path_;
  bool seen_ = false;
};

}  // namespace

void report_first_paint(QWidget* window) {
  const QString path = qEnvironmentVariable(FIRST_PAINT_FILE_VARIABLE);
  // An unset variable reads as an empty string, so both cases end here.
  if (path.isEmpty() || !window) return;
  // The window owns the probe, so closing early cannot leak it.
  new FirstPaintProbe(window, path);
}

}  // namespace kavori::ui
