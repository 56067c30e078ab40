#pragma once
// The small always-on-top windows (a new request, a lost tax-site login)
// stacked up from the bottom-right corner of the screen: each new one above
// those already open, none covering another, the others closing up when one
// closes.
#include <QRect>
#include <QString>

class QWidget;

namespace kavori::ui {

// Fixes the window's size (wide enough that a title bar shows its title
// whole), places it on the stack and shows it.
void show_stacked_notification(QWidget* window);

// Width at which a window manager's title bar (icon, title, buttons) shows
// the title without cutting it.
int notification_min_width(const QString& title);

// The window with its title bar, also before the window manager told its
// frame (the space the stack keeps for it).
QRect notification_outer_rect(const QWidget* window);

}  // namespace kavori::ui
