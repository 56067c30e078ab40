#pragma once
// The tax-site login watch as the tasks section runs it: the page-level look
// at the site's signs, and the notification window of a paused run.
#include "invoicing/session_watch.hpp"

#include <QWidget>

namespace kavori::ui {

// The watch on the tax-site steps' signs of a lost login.
SessionWatch default_session_watch();

// A small window on top of the others that says the login expired and what
// to do; it stays until the pause ends (close_session_notice) or "知道了".
class SessionNotice : public QWidget {
 public:
  SessionNotice();
  QString text() const;
};

SessionNotice* show_session_notice();
void close_session_notice(SessionNotice* notice);

}  // namespace kavori::ui
