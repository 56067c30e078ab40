/*
 * Gives the application its look and finds its brand pictures. The palette constants are joined
 * into one style sheet whose rules match a style name held in a widget property;
 * configure_client_style sets that sheet along with Fusion, the palette and the font, and
 * apply_style puts a widget under a rule. Icon and logo are read from the resource folder, which
 * an override can replace. Prefetching and loading the logo share one slot behind a mutex: a
 * worker fills a future with an image, and the loader takes it out and makes the pixmap.
 */
#include "ui/style.hpp"

#include "core/background.hpp"
#include "ui/palette.hpp"
#include "ui/widget_conventions.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#ifndef KAVORI_SOURCE_ROOT
#define KAVORI_SOURCE_ROOT ""
#endif

namespace kavori::ui {
namespace {

// Builds a selector such as QPushButton[kvStyle="Primary.TButton"], which matches the property
// that apply_style sets. A name must be spelled the same in both places, or the widget gets just
// the plain rules.
QString sel(const char* widget, const char* style) {
  return QStringLiteral("%1[kvStyle=\"%2\"]").arg(QLatin1String(widget), QLatin1String(style));
}

// A static inside a function exists from its first use on, whatever the order in which other
// statics are set up.
std::optional<QString>& resource_override() {
  static std::optional<QString> dir;
  return dir;
}

QString brand_logo_path() { return brand_asset_path(QStringLiteral("logo-horizontal.png")); }

// The logo scaled to fit; null when the file is missing or unreadable.
QImage brand_logo_image(const QString& path, int max_width, int max_height) {
  if (!QFileInfo(path).isFile()) return {};
  QImage image(path);
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return {};
  image = image.convertToFormat(QImage::Format_RGBA8888);
  // The smaller ratio satisfies both limits and keeps the proportions: a 400 x 100 logo in 200 x
  // 80 has the ratios 0.5 and 0.8 and becomes 200 x 50.
  const double factor =
      std::min(static_cast<double>(max_width) / image.width(), static_cast<double>(max_height) / image.height());
  // A limit of zero or less leaves no room for a picture and ends as a null image.
  if (factor <= 0) return {};
  // The cast cuts fractions, so a flat logo could lose a side: 1000 x 10 at a factor of 0.05 has a
  // height of 0.5, cut to 0, and scaling to that would give a null image. One pixel is the least.
  const int w = std::max(1, static_cast<int>(image.width() * factor));
  const int h = std::max(1, static_cast<int>(image.height() * factor));
  // The proportions are already in w and h; keeping the aspect again could shave off another pixel
  // through rounding.
  return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// One slot for one prefetch. image is set from the moment the work is ordered until a loader takes
// it, and size holds the limits it was ordered for. Both are read and changed under the mutex.
struct LogoPrefetch {
  std::mutex mutex;
  QSize size;
  std::optional<std::shared_future<QImage>> image;
};
LogoPrefetch& logo_prefetch() {
  static LogoPrefetch slot;
  return slot;
}

}  // namespace

QString client_style_sheet() {
  QString s;
  // Appends one rule, so the order of the calls is the order in the sheet. Between selectors of
  // equal weight the later rule wins, which makes moving a call a change of look.
  auto rule = [&s](const QString& selector, const QString& body) {
    s += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
  };
  const QString bg = UI_BG, surface = UI_SURFACE, sidebar = UI_SIDEBAR, border = UI_BORDER, primary = UI_PRIMARY,
                primary_dark = UI_PRIMARY_DARK, soft = UI_PRIMARY_SOFT, danger = UI_DANGER, text = UI_TEXT,
                muted = UI_MUTED, row_alt = UI_ROW_ALT, selected = UI_SELECTED;
  const QString font_small = QStringLiteral("font-size: %1pt;").arg(UI_SMALL_FONT_PT);

  // Frames.
  for (const char* f : {"TFrame", "Root.TFrame", "SettingsNav.TFrame"})
    rule(sel("QWidget", f), "background-color: " + bg + ";");
  rule(sel("QWidget", "Surface.TFrame"), "background-color: " + surface + ";");
  rule(sel("QWidget", "Sidebar.TFrame"), "background-color: " + sidebar + ";");

  // Labels: plain ones take the colour of what they sit on.
  rule("QLabel", "color: " + text + "; background: transparent;");
  rule(sel("QLabel", "TLabel"), "background-color: " + bg + "; color: " + text + ";");
  rule(sel("QLabel", "Muted.TLabel"), "background-color: " + bg + "; color: " + muted + "; " + font_small);
  rule(sel("QLabel", "Status.TLabel"),
       "background-color: " + surface + "; color: " + text + QStringLiteral("; font-size: %1pt;").arg(UI_FONT_PT));
  rule(sel("QLabel", "Title.TLabel"),
       "background-color: " + bg + "; color: " + text +
           QStringLiteral("; font-size: %1pt; font-weight: bold;").arg(UI_TITLE_FONT_PT));
  rule(sel("QLabel", "CardTitle.TLabel"),
       "background-color: " + surface + "; color: " + text + "; font-size: 11pt; font-weight: bold;");

  // Check and radio buttons keep the theme's own drawing: their colours come
  // from the palette (text, indicator field and mark), see configure_client_style.

  // Entries and combo boxes.
  rule("QLineEdit, QTextEdit, QPlainTextEdit",
       "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border +
           "; border-radius: 3px; padding: 4px 6px; lineedit-password-character: 42; selection-background-color: " +
           selected + "; selection-color: " + text + ";");
  rule("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus", "border: 1px solid #BFDBFE;");
  rule("QLineEdit:disabled", "color: " + muted + "; background-color: " + row_alt + ";");
  rule("QComboBox", "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border +
                        "; border-radius: 3px; padding: 4px 8px;");
  rule("QComboBox:hover, QComboBox:on", "background-color: " + soft + ";");
  rule("QComboBox:focus", "border: 1px solid #BFDBFE;");
  rule("QComboBox:disabled", "color: " + muted + ";");
  rule("QComboBox QAbstractItemView", "background-color: " + surface + "; color: " + text +
                                          "; selection-background-color: " + selected + "; selection-color: " + text +
                                          "; border: 1px solid " + border + ";");

  // Buttons: the plain style first, named ones after it so they win.
  rule("QPushButton", "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border +
                          "; border-radius: 4px; padding: 6px 12px;");
  rule("QPushButton:hover", "background-color: " + soft + ";");
  rule("QPushButton:pressed", "background-color: #DDEBFF;");
  rule("QPushButton:disabled", "background-color: " + row_alt + "; color: " + muted + ";");
  rule(sel("QPushButton", "Primary.TButton"),
       "background-color: " + primary + "; color: #FFFFFF; border: 1px solid " + primary + "; padding: 8px 16px;");
  // A property selector weighs as much as :hover, so the named rule above, coming later, beats the
  // hover colour of plain buttons. A named style that is to react to a state therefore needs a
  // state rule of its own after it.
  rule(sel("QPushButton", "Primary.TButton") + ":hover, " + sel("QPushButton", "Primary.TButton") + ":pressed",
       "background-color: " + primary_dark + "; border-color: " + primary_dark + ";");
  rule(sel("QPushButton", "Primary.TButton") + ":disabled",
       "background-color: #93C5FD; border-color: #93C5FD; color: #FFFFFF;");
  rule(sel("QPushButton", "Secondary.TButton"),
       "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border + "; padding: 8px 14px;");
  rule(sel("QPushButton", "Secondary.TButton") + ":hover", "background-color: " + soft + ";");
  rule(sel("QPushButton", "Danger.TButton"), "background-color: " + surface + "; color: " + danger +
                                                 "; border: 1px solid " + danger + "; padding: 8px 14px;");
  rule(sel("QPushButton", "Danger.TButton") + ":hover", "background-color: #FEF2F2;");
  // Sets only padding and font size; colours, border and the state rules come from the plain
  // button.
  rule(sel("QPushButton", "Small.TButton"), "padding: 5px 10px; " + font_small);
  rule(sel("QPushButton", "SettingsNav.TButton"), "background-color: " + surface + "; color: " + text +
                                                      "; border: 1px solid " + border +
                                                      "; padding: 9px 14px; text-align: left;");
  rule(sel("QPushButton", "SettingsNav.TButton") + ":hover", "background-color: " + soft + "; color: " + primary + ";");
  rule(sel("QPushButton", "SettingsNavSelected.TButton"),
       "background-color: " + soft + "; color: " + primary +
           "; border: 1px solid #BFDBFE; padding: 9px 14px; text-align: left;");
  rule(sel("QPushButton", "SettingsNavSelected.TButton") + ":hover",
       "background-color: #DDEBFF; color: " + primary + ";");

  // Tables.
  rule("QTreeView, QTableView, QListView",
       "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border +
           "; selection-background-color: " + selected + "; selection-color: " + text +
           "; alternate-background-color: " + row_alt + ";");
  rule("QTreeView::item", "height: 32px;");
  // One rule for each listed height, such as QTreeView[kvRowHeight="25"]::item. The property makes
  // it outweigh the 32 px rule above. set_tree_row_height looks in the same array, so a height
  // added there gets its rule and its use together.
  for (int height : STYLED_TREE_ROW_HEIGHTS)
    rule(QStringLiteral("QTreeView[%1=\"%2\"]::item").arg(QLatin1String(ROW_HEIGHT_PROPERTY)).arg(height),
         QStringLiteral("height: %1px;").arg(height));
  rule("QTreeView::item:selected, QTableView::item:selected",
       "background-color: " + selected + "; color: " + text + ";");
  rule("QHeaderView::section", "background-color: " + row_alt + "; color: " + text +
                                   QStringLiteral("; font-weight: bold; font-size: %1pt;").arg(UI_FONT_PT) +
                                   " border: none; border-right: 1px solid " + border + "; border-bottom: 1px solid " +
                                   border + "; padding: 4px 6px;");

  // Label frames.
  rule("QGroupBox", "background-color: " + bg + "; border: 1px solid " + border +
                        "; border-radius: 4px; margin-top: 14px; padding-top: 8px;"
                        " font-size: 11pt; font-weight: bold; color: " +
                        text + ";");
  rule("QGroupBox::title", "subcontrol-origin: margin; left: 10px; padding: 0 4px; color: " + text + ";");

  rule("QScrollArea", "background: transparent; border: none;");
  rule("QToolTip", "background-color: " + surface + "; color: " + text + "; border: 1px solid " + border + ";");
  return s;
}

void configure_client_style(QWidget* main_window) {
  // Style, palette and font belong to the application object, so there is nothing to set before it
  // exists.
  if (!qApp) return;
  // Once the style sheet is set, the application's style is a wrapper around
  // Fusion without a name of its own: the Fusion in use is remembered (the one
  // set here, or the application's own when it starts with Fusion), or each
  // later call (the main shell, every notification) would set it again and
  // have every widget of the application restyled.
  static QPointer<QStyle> fusion_set;
  // The pointer turns null by itself when the remembered style is destroyed, and the next call
  // then looks for Fusion again.
  if (!fusion_set) {
    QStyle* current = QApplication::style();
    if (current->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0) {
      fusion_set = current;
    } else if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      QApplication::setStyle(fusion);
      fusion_set = fusion;
    }
  }
  // Starting from the current palette keeps the roles that are not set below.
  QPalette pal = QApplication::palette();
  pal.setColor(QPalette::Window, QColor(UI_BG));
  pal.setColor(QPalette::WindowText, QColor(UI_TEXT));
  pal.setColor(QPalette::Base, QColor(UI_SURFACE));
  pal.setColor(QPalette::AlternateBase, QColor(UI_ROW_ALT));
  pal.setColor(QPalette::Text, QColor(UI_TEXT));
  pal.setColor(QPalette::Button, QColor(UI_SURFACE));
  pal.setColor(QPalette::ButtonText, QColor(UI_TEXT));
  pal.setColor(QPalette::Highlight, QColor(UI_SELECTED));
  pal.setColor(QPalette::HighlightedText, QColor(UI_TEXT));
  pal.setColor(QPalette::Link, QColor(UI_PRIMARY));
  // A colour set without a group goes to every group, the disabled one included. These calls must
  // stay after the general ones, or the muted colour would be overwritten.
  pal.setColor(QPalette::Disabled, QPalette::Text, QColor(UI_MUTED));
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(UI_MUTED));
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(UI_MUTED));
  QApplication::setPalette(pal);
  // Setting the font again tells every widget of the application, even when
  // it is the same (each notification window comes here too).
  const QFont font = ui_font();
  if (QApplication::font() != font) QApplication::setFont(font);
  const QString sheet = client_style_sheet();
  // A new sheet has every widget polished again, so an equal one is not set a second time.
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
  if (main_window) main_window->setPalette(pal);
  install_widget_conventions();
}

// Names the widget's style and makes its rule count at once. The property is set before any
// polish, because polishing is when the selectors are compared with it. Calling again with another
// name switches the style.
void apply_style(QWidget* widget, const QString& style_name) {
  if (!widget) return;
  widget->setProperty(STYLE_PROPERTY, style_name);
  // A bare QWidget may leave out the background colour of its rule without this attribute.
  widget->setAttribute(Qt::WA_StyledBackground, true);
  // A widget never polished takes its first and only polish now (its style's
  // font and margins count from here on, as they did); polishing it through
  // the style alone would be done again when it is shown.
  if (!widget->testAttribute(Qt::WA_WState_Polished)) {
    widget->ensurePolished();
    return;
  }
  // Property selectors are only re-evaluated on a fresh polish.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

// Gives an empty string both for null and for a widget that was never given a style.
QString style_name_of(const QWidget* widget) {
  return widget ? widget->property(STYLE_PROPERTY).toString() : QString();
}

// Looks in a fixed order: the override, the _internal folder, then the source root. Nothing is
// remembered between calls, so a changed override counts from the next path on.
QString resource_dir() {
  if (resource_override()) return *resource_override();
  // The program's folder is known only once an application object exists; without one the search
  // goes straight on to the source root.
  const QString exe_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
  if (!exe_dir.isEmpty()) {
    QDir internal(exe_dir + QStringLiteral("/_internal"));
    if (internal.exists()) return internal.absolutePath();
  }
  return QString::fromUtf8(KAVORI_SOURCE_ROOT);
}

void set_resource_dir_override(std::optional<QString> dir) { resource_override() = std::move(dir); }

QString brand_asset_path(const QString& file_name) {
  return QDir(resource_dir()).filePath(QStringLiteral("assets/brand/") + file_name);
}

void apply_app_window_icon(QWidget* window) {
  const QString path = brand_asset_path(QStringLiteral("app.ico"));
  if (!QFileInfo(path).isFile()) return;
  QIcon icon(path);
  // QIcon may put off reading its file and be non-null although no picture can be had from it; an
  // empty list of sizes shows that.
  if (icon.isNull() || icon.availableSizes().isEmpty()) return;
  // The application's icon serves windows that have none of their own; the given window gets it
  // directly as well.
  QApplication::setWindowIcon(icon);
  if (window) window->setWindowIcon(icon);
}

QPixmap load_brand_logo_photo(int max_width, int max_height) {
  std::optional<std::shared_future<QImage>> ready;
  {
    std::lock_guard lock(logo_prefetch().mutex);
    auto& slot = logo_prefetch();
    // The result is taken out of the slot and serves one call; a later call of the same size reads
    // the file again. A call for another size leaves the slot as it is and reads in place.
    if (slot.image && slot.size == QSize(max_width, max_height)) ready = std::exchange(slot.image, std::nullopt);
  }
  // The wait happens after the lock is released. With the mutex held, a slow read would also block
  // whoever wants to order the next prefetch.
  const QImage image = ready ? ready->get() : brand_logo_image(brand_logo_path(), max_width, max_height);
  // A pixmap belongs to the GUI thread, so it is made here and the worker hands over a plain
  // QImage.
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

// A newer order replaces the one in the slot. The older worker still fills its own promise, kept
// alive by the shared pointer it captured, and that result is dropped.
void prefetch_brand_logo_photo(int max_width, int max_height) {
  auto done = std::make_shared<std::promise<QImage>>();
  {
    std::lock_guard lock(logo_prefetch().mutex);
    logo_prefetch().size = QSize(max_width, max_height);
    logo_prefetch().image = done->get_future().share();
  }
  // The path is worked out here, on the calling thread, so the worker never touches the override,
  // which has no lock.
  run_in_background([done, path = brand_logo_path(), max_width, max_height] {
    QImage image;
    // set_value below has to be reached whatever the read does. A promise destroyed unfilled would
    // make get() throw in load_brand_logo_photo instead of giving a null image.
    try {
      image = brand_logo_image(path, max_width, max_height);
    } catch (...) {
      // A failed read shows as the text logo, as it does when read in place.
    }
    done->set_value(std::move(image));
  });
}

}  // namespace kavori::ui
