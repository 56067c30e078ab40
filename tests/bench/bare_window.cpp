// kavori-bench-window: the floor of the start-up comparison, a bare Qt
// Widgets window of the client's default size that reports its first paint
// the same way the client does.
#include "ui/first_paint.hpp"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("kavori-bench-window"));
  window.resize(1180, 760);
  kavori::ui::report_first_paint(&window);
  window.show();
  return app.exec();
}
