#pragma once
// The client's named widget styles, built from the palette into one style
// sheet, and the brand icon and logo.
#include <QPixmap>
#include <QString>

#include <optional>

class QWidget;

namespace kavori::ui {

// Dynamic property that carries a widget's style name ("Primary.TButton").
inline constexpr const char* STYLE_PROPERTY = "kvStyle";

// Row heights (px) of the list tables that are lower than the style's 32 px;
// the client's style sheet gives each its rule (set_tree_row_height).
inline constexpr int STYLED_TREE_ROW_HEIGHTS[] = {25, 26, 28};
// Dynamic property that names a tree view's row height from that list.
inline constexpr const char* ROW_HEIGHT_PROPERTY = "kvRowHeight";

// The whole style sheet of the client.
QString client_style_sheet();
// Fusion theme, palette, default font, the style sheet and the shared widget
// behaviour (widget_conventions.hpp) for the whole application. Called at
// construction of the main window and before each build of the main shell.
void configure_client_style(QWidget* main_window = nullptr);
// Gives a widget one of the named styles, e.g. "Primary.TButton", "Muted.TLabel",
// "Root.TFrame"; the style sheet picks it up by that name.
void apply_style(QWidget* widget, const QString& style_name);
QString style_name_of(const QWidget* widget);

// Folder of the program's resources: "_internal" beside the executable in an
// installed copy, the project root in a source checkout. Tests may point it
// elsewhere (an empty optional restores the default).
QString resource_dir();
void set_resource_dir_override(std::optional<QString> dir);
// resource_dir()/assets/brand/<file>
QString brand_asset_path(const QString& file_name);

// Sets "app.ico" as the icon of this and every later window; a missing or
// unreadable file is ignored.
void apply_app_window_icon(QWidget* window);
// "logo-horizontal.png" scaled to fit max_width x max_height (enlarging a
// small one), or a null pixmap when it is missing or unreadable.
QPixmap load_brand_logo_photo(int max_width, int max_height);
// Reads and scales the logo for that size on a worker; the next
// load_brand_logo_photo of the same size takes the result (waiting for it
// when it is not ready yet).
void prefetch_brand_logo_photo(int max_width, int max_height);

}  // namespace kavori::ui
