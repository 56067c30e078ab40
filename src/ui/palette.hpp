#pragma once
// Program constants and the UI palette: every colour and font of the client's
// widgets comes from here, and the named styles of style.hpp are built on it.
#include <QFont>
#include <QString>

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

// Point sizes of the three palette fonts.
inline constexpr int UI_FONT_PT = 10;
inline constexpr int UI_TITLE_FONT_PT = 16;
inline constexpr int UI_SMALL_FONT_PT = 9;

// A font of the client's family; where the family is missing the system's
// fallback (a CJK font here) takes over glyph by glyph.
inline QFont ui_font(int point_size = UI_FONT_PT, bool bold = false) {
  QFont f(UI_FONT_FAMILY, point_size, bold ? QFont::Bold : QFont::Normal);
  f.setStyleHint(QFont::SansSerif);
  return f;
}
inline QFont ui_title_font() { return ui_font(UI_TITLE_FONT_PT, true); }
inline QFont ui_small_font() { return ui_font(UI_SMALL_FONT_PT); }

}  // namespace kavori::ui
