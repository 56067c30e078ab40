#pragma once
// Program constants and the UI palette: every colour and font of the client's
// widgets comes from here, and the named styles of style.hpp are built on it.
#include <QFont>
#include <QString>
#include <QStringList>

namespace kavori::ui {

inline const QString APP_NAME = QStringLiteral("Kavori客户端");
inline constexpr const char* VERSION = "0.2.46";

inline constexpr int SYNC_SECONDS = 30;
inline constexpr int POLL_SECONDS = 0;
inline constexpr int PASSWORD_RESET_RESEND_SECONDS = 60;
inline constexpr int UPDATE_CHECK_DELAY_MS = 250;
inline constexpr int UPDATER_RUNTIME_MAINTENANCE_DELAY_MS = 5000;
inline constexpr int UI_QUEUE_FIRST_DRAIN_MS = 200;
inline constexpr int UI_QUEUE_DRAIN_MS = 300;
inline constexpr int GEOMETRY_SAVE_DEBOUNCE_MS = 600;

inline constexpr const char* UI_BG = "#F5F7FA";
inline constexpr const char* UI_SURFACE = "#FBFCFE";
inline constexpr const char* UI_SIDEBAR = "#F8FAFC";
inline constexpr const char* UI_BORDER = "#E5E7EB";
inline constexpr const char* UI_PRIMARY = "#2563EB";
inline constexpr const char* UI_PRIMARY_DARK = "#1D4ED8";
inline constexpr const char* UI_PRIMARY_SOFT = "#EAF2FF";
inline constexpr const char* UI_SUCCESS = "#16A34A";
inline constexpr const char* UI_DANGER = "#DC2626";
inline constexpr const char* UI_WARNING = "#B45309";
inline constexpr const char* UI_TEXT = "#111827";
inline constexpr const char* UI_MUTED = "#6B7280";
inline constexpr const char* UI_ROW_ALT = "#F8FAFC";
inline constexpr const char* UI_SELECTED = "#DBEAFE";

inline const QString UI_FONT_FAMILY = QStringLiteral("Microsoft YaHei UI");
#ifndef Q_OS_WIN
// Where the client's family is missing (Linux): the faces the system's
// fallback would take, named, Latin first (its metrics lay the window out),
// then Chinese. Left to fontconfig, every font of the window looks up and
// matches a fallback face per text it shapes, milliseconds at each start.
// Chinese comes from one TrueType Hei face with a single weight (bold is
// emboldened from it): the CJK collections with a CFF face per weight map
// several MiB of their files for the few hundred glyphs the window draws.
inline const QStringList UI_FALLBACK_FAMILIES = {QStringLiteral("DejaVu Sans"), QStringLiteral("Droid Sans Fallback")};
#endif

// Point sizes of the three palette fonts.
inline constexpr int UI_FONT_PT = 10;
inline constexpr int UI_TITLE_FONT_PT = 16;
inline constexpr int UI_SMALL_FONT_PT = 9;

// A font of the client's family; where the family is missing the named
// fallbacks take over, a CJK face glyph by glyph.
inline QFont ui_font(int point_size = UI_FONT_PT, bool bold = false) {
  QFont f(UI_FONT_FAMILY, point_size, bold ? QFont::Bold : QFont::Normal);
  f.setStyleHint(QFont::SansSerif);
#ifndef Q_OS_WIN
  f.setFamilies(QStringList{UI_FONT_FAMILY} + UI_FALLBACK_FAMILIES);
#endif
  return f;
}
inline QFont ui_title_font() { return ui_font(UI_TITLE_FONT_PT, true); }
inline QFont ui_small_font() { return ui_font(UI_SMALL_FONT_PT); }

}  // namespace kavori::ui
