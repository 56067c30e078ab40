#pragma once
// Start-up measurement: when KAVORI_FIRST_PAINT_FILE names a file, the time
// (milliseconds since the epoch) the window has finished its first paint is
// written there once. Without the variable nothing is installed.
class QWidget;

namespace kavori::ui {

inline constexpr const char* FIRST_PAINT_FILE_VARIABLE = "KAVORI_FIRST_PAINT_FILE";

void report_first_paint(QWidget* window);

}  // namespace kavori::ui
