// kavori-bench-window: the floor of the start-up comparison, a bare Qt
// Widgets window of the client's default size that reports its first paint
// the same way the client does.
//
// With --text the window also draws, in its first paint, about as much text
// as the client's first frame shows, in the client's fonts (ui_font: the same
// families, sizes and weights): the cost of text alone, for comparison.
// --open-on-worker LIB (repeated) opens shared libraries on a worker right
// after start, as the client opens libcurl on its first transfer.
#include "core/background.hpp"
#include "ui/first_paint.hpp"
#include "ui/palette.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QWidget>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The client's first frame (shell and tasks section), counted font by font:
// distinct Chinese glyphs, distinct other glyphs, texts (labels, buttons,
// headers, group titles, the log line) and characters in them.
struct FontText {
  int point_size;
  bool bold;
  int chinese;
  int other;
  int texts;
  int chars;
};
constexpr FontText FIRST_FRAME[] = {
    {kavori::ui::UI_SMALL_FONT_PT, false, 47, 6, 7, 74},
    {kavori::ui::UI_FONT_PT, false, 52, 12, 12, 109},
    {kavori::ui::UI_FONT_PT, true, 21, 0, 8, 21},
    {11, false, 20, 4, 5, 34},
    {11, true, 12, 0, 2, 12},
    {kavori::ui::UI_TITLE_FONT_PT, true, 4, 0, 1, 4},
};

// Common characters, each once.
const QString CHINESE = QStringLiteral(
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行"
    "学法所民得经十");
const QString OTHER = QStringLiteral("0123456789:-.[]|ABCDEFabcdef");

struct Line {
  QFont font;
  QString text;
};

std::vector<Line> first_frame_lines() {
  std::vector<Line> lines;
  for (const FontText& f : FIRST_FRAME) {
    const QString glyphs = CHINESE.left(f.chinese) + OTHER.left(f.other);
    QString all;
    while (all.size() < f.chars) all += glyphs;
    all.truncate(f.chars);
    const qsizetype per_text = (all.size() + f.texts - 1) / f.texts;
    for (qsizetype at = 0; at < all.size(); at += per_text)
      lines.push_back({kavori::ui::ui_font(f.point_size, f.bold), all.mid(at, per_text)});
  }
  return lines;
}

class TextWindow : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    int x = 16, y = 8;
    for (const Line& line : lines_) {
      painter.setFont(line.font);
      const QFontMetrics metrics(line.font);
      if (y + metrics.height() > height()) {
        y = 8;
        x += width() / 3;
      }
      painter.drawText(x, y + metrics.ascent(), line.text);
      y += metrics.height() + 4;
    }
  }

 private:
  std::vector<Line> lines_ = first_frame_lines();
};

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  std::vector<std::string> libraries;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0) text = true;
    if (std::strcmp(argv[i], "--open-on-worker") == 0 && i + 1 < argc) libraries.emplace_back(argv[++i]);
  }
  QApplication app(argc, argv);
  if (!libraries.empty()) {
    kavori::run_in_background([libraries] {
      for (const std::string& library : libraries) dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    });
  }
  // As the client does: the system's font configuration is read on a worker
  // while the window is made.
  if (text) kavori::run_in_background([] { QFontDatabase::families(); });
  std::unique_ptr<QWidget> window = text ? std::make_unique<TextWindow>() : std::make_unique<QWidget>();
  window->setWindowTitle(QStringLiteral("kavori-bench-window"));
  window->resize(1180, 760);
  kavori::ui::report_first_paint(window.get());
  window->show();
  return app.exec();
}
