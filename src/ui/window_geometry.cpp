/*
 * Reads, applies and saves window geometry as text such as "800x600+10-20", and centers windows
 * that have no saved place. The size part must be readable for a text to count, while offsets that
 * cannot be read are dropped. WindowGeometryPersistence restores a window when constructed, then
 * notes its geometry at each move or resize and writes it once the events pause, or at
 * destruction. Both reading and writing go through geometry_is_usable, so a size under the minimum
 * is neither restored nor stored.
 */
#include "ui/window_geometry.hpp"

#include "store/client_store.hpp"
#include "ui/palette.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace kavori::ui {
namespace {

// A sign tells which screen edge the number counts from: '+' the left or top, '-' the right or
// bottom. The number can be negative itself, so "+-5" is sign '+' with x = -5.
struct ParsedGeometry {
  int width = 0;
  int height = 0;
  bool has_position = false;
  QChar x_sign, y_sign;
  int x = 0, y = 0;
};

// Geometry texts are read by hand, not with regular expressions: the first
// match of a pattern compiles it, and the window's saved geometry is read on
// the way to its first paint.
bool is_ascii_space(QChar c) { return c == QLatin1Char(' ') || (c.unicode() >= 9 && c.unicode() <= 13); }
bool is_ascii_digit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }
bool is_sign(QChar c) { return c == QLatin1Char('+') || c == QLatin1Char('-'); }

qsizetype skip_digits(QStringView t, qsizetype at) {
  while (at < t.size() && is_ascii_digit(t[at])) ++at;
  return at;
}

// ASCII digits with ASCII white space around them.
bool parse_whole(const QString& text, int* out) {
  const QStringView t(text);
  qsizetype begin = 0;
  while (begin < t.size() && is_ascii_space(t[begin])) ++begin;
  const qsizetype end = skip_digits(t, begin);
  if (end == begin) return false;
  for (qsizetype i = end; i < t.size(); ++i)
    if (!is_ascii_space(t[i])) return false;
  bool ok = false;
  const int v = t.mid(begin, end - begin).toInt(&ok);
  if (!ok) return false;
  *out = v;
  return true;
}

// The whole text is two offsets, each a sign and digits ("+10-20"); with
// `lenient` each number may start with a minus of its own ("+-5+10").
bool parse_offsets(QStringView t, bool lenient, QChar* signs, QStringView* numbers) {
  qsizetype at = 0;
  for (int k = 0; k < 2; ++k) {
    if (at >= t.size() || !is_sign(t[at])) return false;
    signs[k] = t[at++];
    const qsizetype begin = at;
    if (lenient && at < t.size() && t[at] == QLatin1Char('-')) ++at;
    const qsizetype end = skip_digits(t, at);
    if (end == at) return false;
    numbers[k] = t.mid(begin, end - begin);
    at = end;
  }
  return at == t.size();
}

QString offsets_part(const QString& geometry) {
  const QString t = geometry.trimmed();
  return t.mid(geometry_size_part(t).size());
}

// "800x600+10" still succeeds, as a size without a position, because one offset alone does not
// parse. On failure g may be partly filled.
bool parse_geometry(const QString& geometry, ParsedGeometry* g) {
  const QString size = geometry_size_part(geometry);
  const int x_at = size.indexOf(QLatin1Char('x'));
  if (x_at < 0) return false;
  if (!parse_whole(size.left(x_at), &g->width) || !parse_whole(size.mid(x_at + 1), &g->height)) return false;
  // Offsets are read leniently ("+-5" as written for a window left of the screen).
  const QString offsets = offsets_part(geometry);
  QChar signs[2];
  QStringView numbers[2];
  if (parse_offsets(offsets, true, signs, numbers)) {
    g->has_position = true;
    g->x_sign = signs[0];
    g->x = numbers[0].toInt();
    g->y_sign = signs[1];
    g->y = numbers[1].toInt();
  }
  return true;
}

// Gives the full screen area, panels included. Without a window the primary screen serves, and
// without any screen a fixed size.
QRect available_screen(const QWidget* w) {
  QScreen* screen = w ? w->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
}

// Applies style and layout now, so that the sizes and hints read next are current even for a
// window not shown yet.
void settle_layout(QWidget* w) {
  w->ensurePolished();
  if (w->layout()) w->layout()->activate();
}

}  // namespace

// Cuts at the first sign: "800x600+10-20" gives "800x600". A text without signs is returned whole,
// and one that starts with a sign gives an empty part.
QString geometry_size_part(const QString& geometry) {
  const QString t = geometry.trimmed();
  int cut = t.size();
  const int plus = t.indexOf(QLatin1Char('+'));
  const int minus = t.indexOf(QLatin1Char('-'));
  if (plus >= 0) cut = std::min(cut, plus);
  if (minus >= 0) cut = std::min(cut, minus);
  return t.left(cut);
}

bool geometry_is_usable(const QString& geometry, int min_width, int min_height) {
  if (geometry.trimmed().isEmpty()) return false;
  ParsedGeometry g;
  if (!parse_geometry(geometry, &g)) return false;
  return g.width >= min_width && g.height >= min_height;
}

QString resolve_saved_geometry(const QString& saved, const QString& default_geometry, int min_width, int min_height) {
  if (geometry_is_usable(saved, min_width, min_height)) return saved.trimmed();
  return default_geometry;
}

// Stricter than parse_geometry: "800x600+-5+10" has no position here though it is applied as one
// there. The size part only has to be present, not readable.
bool geometry_has_position(const QString& geometry) {
  if (geometry_size_part(geometry).isEmpty()) return false;
  const QString offsets = offsets_part(geometry);
  QChar signs[2];
  QStringView numbers[2];
  return parse_offsets(offsets, false, signs, numbers);
}

QString window_geometry_text(const QWidget* window) {
  if (!window) return {};
  const QPoint p = window->pos();
  // The separator is a plus even for negative positions, so a window at x = -5 is written "+-5",
  // the form the lenient reading accepts.
  return QStringLiteral("%1x%2+%3+%4").arg(window->width()).arg(window->height()).arg(p.x()).arg(p.y());
}

bool apply_geometry_text(QWidget* window, const QString& geometry) {
  ParsedGeometry g;
  if (!window || !parse_geometry(geometry, &g)) return false;
  // Resized first because offsets from the right or bottom need the size the window really took.
  // On a screen 1920 wide, "800x600-20+10" gives x = 1920 - 20 - 800 = 1100.
  window->resize(g.width, g.height);
  if (g.has_position) {
    const QRect screen = available_screen(window);
    const int x = g.x_sign == QLatin1Char('-') ? screen.width() - g.x - window->width() : g.x;
    const int y = g.y_sign == QLatin1Char('-') ? screen.height() - g.y - window->height() : g.y;
    window->move(x, y);
  }
  return true;
}

void center_window_on_parent(QWidget* window, QWidget* parent, int width, int height) {
  if (!window) return;
  settle_layout(window);
  const QSize hint = window->sizeHint().expandedTo(QSize(1, 1));
  // A window never sized nor shown has no current size of its own yet.
  const bool sized = window->testAttribute(Qt::WA_Resized) || window->isVisible();
  const QSize current = sized ? window->size() : QSize(1, 1);
  // The largest of the wanted, current and hinted sizes wins, so centering does not shrink a
  // window or cut its contents.
  const int w = std::max({width, current.width(), hint.width()});
  const int h = std::max({height, current.height(), hint.height()});
  if (!parent && window->parentWidget()) parent = window->parentWidget()->window();
  int x = 0, y = 0;
  if (parent && parent != window) {
    settle_layout(parent);
    // Counting the parent as at least w wide puts a larger window at the parent's left edge. For a
    // parent 1000 wide at x = 100 and w = 400, x is 100 + 300 = 400.
    const int pw = std::max({parent->width(), parent->sizeHint().width(), w});
    const int ph = std::max({parent->height(), parent->sizeHint().height(), h});
    const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
    x = origin.x() + std::max(0, (pw - w) / 2);
    y = origin.y() + std::max(0, (ph - h) / 2);
  } else {
    const QRect screen = available_screen(window);
    x = screen.x() + std::max(0, (screen.width() - w) / 2);
    y = screen.y() + std::max(0, (screen.height() - h) / 2);
  }
  window->resize(w, h);
  window->move(x, y);
}

// Unlike center_window_on_parent, this takes the size as given, without looking at the child's
// hint or current size.
void center_child_window(QWidget* main_window, QWidget* child, int width, int height) {
  if (!main_window || !child) return;
  settle_layout(main_window);
  const QPoint origin = main_window->mapToGlobal(QPoint(0, 0));
  const int x = origin.x() + std::max((main_window->width() - width) / 2, 0);
  const int y = origin.y() + std::max((main_window->height() - height) / 2, 0);
  child->resize(width, height);
  child->move(x, y);
}

// Stored settings are found by this text ("main" gives "ui.window.main.geometry"), so a changed
// format would lose the saved geometries.
std::string window_geometry_setting_key(const std::string& key) { return "ui.window." + key + ".geometry"; }

WindowGeometryPersistence::WindowGeometryPersistence(QWidget* window, ClientStore& store, std::string key,
                                                     QString default_geometry, int min_width, int min_height)
    : QObject(window),
      window_(window),
      store_(store),
      key_(std::move(key)),
      min_width_(min_width),
      min_height_(min_height) {
  const QString saved = QString::fromStdString(store_.get_setting(window_geometry_setting_key(key_), ""));
  const bool usable = geometry_is_usable(saved, min_width, min_height);
  apply_geometry_text(window, usable ? saved.trimmed() : default_geometry);
  // Centers only when the default was used and names no position; a usable saved size is left
  // uncentered even without offsets.
  if (!usable && !geometry_has_position(default_geometry))
    center_window_on_parent(window, nullptr, min_width, min_height);
  window->setMinimumSize(min_width, min_height);
  // Installed last, so that events sent during the steps above are not recorded.
  window->installEventFilter(this);
}

WindowGeometryPersistence::~WindowGeometryPersistence() {
  // The callback uses this object, so it must not stay scheduled.
  if (pending_) ui_timers().cancel(pending_);
  pending_ = 0;
  // The window is being destroyed: save what it last showed.
  if (!last_seen_.isEmpty()) write(last_seen_);
}

bool WindowGeometryPersistence::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    // Noted at once while the write waits, so a window destroyed during the delay still has its
    // latest geometry saved by the destructor.
    last_seen_ = window_geometry_text(window_);
    schedule_save();
  }
  return QObject::eventFilter(watched, event);
}

void WindowGeometryPersistence::schedule_save() {
  // Each event restarts the delay, so a drag that sends many events ends in one write.
  if (pending_) ui_timers().cancel(pending_);
  pending_ = ui_timers().single_shot(GEOMETRY_SAVE_DEBOUNCE_MS, this, [this] {
    pending_ = 0;
    save_now();
  });
}

void WindowGeometryPersistence::save_now() {
  if (!window_) return;
  last_seen_ = window_geometry_text(window_);
  write(last_seen_);
}

void WindowGeometryPersistence::write(const QString& geometry) {
  // An unusable geometry leaves the earlier stored one in place.
  if (!geometry_is_usable(geometry, min_width_, min_height_)) return;
  try {
    store_.set_setting(window_geometry_setting_key(key_), geometry.toStdString());
  } catch (const std::exception&) {
    // A busy or read-only store must not break a window closing or moving.
  }
}

WindowGeometryPersistence* bind_window_geometry_persistence(QWidget* window, ClientStore& store, const std::string& key,
                                                            const QString& default_geometry, int min_width,
                                                            int min_height) {
  if (!window) return nullptr;
  // The window owns the result as its child and deletes it, so the caller need not keep the
  // pointer.
  return new WindowGeometryPersistence(window, store, key, default_geometry, min_width, min_height);
}

}  // namespace kavori::ui
