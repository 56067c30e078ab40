/*
 * Supplies the login watch with its two page-level actions and builds the notice shown when the
 * tax-site login is lost. The watch reduces what it sees on a tab to logged in or logged out, and
 * the notice tells the user to scan in again. The notice has no parent and deletes itself on
 * closing, so its life ends with the button or with close_session_notice.
 */
#include "ui/session_notice.hpp"

#include "taxsite/session_signs.hpp"
#include "ui/notification_stack.hpp"
#include "ui/style.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {

SessionWatch default_session_watch() {
  SessionWatch watch;
  watch.check = [](const browser::Page& tab) {
    browser::Page page = tab;  // a handle onto the same tab
    // Only an explicit logged_in counts as such; every other result is reported as logged_out.
    return taxsite::look_at_tax_site_login(page) == taxsite::TaxSiteLogin::logged_in ? TaxSiteLoginState::logged_in
                                                                                     : TaxSiteLoginState::logged_out;
  };
  watch.show_login = [](const browser::Page& tab, const std::string& tax_url) {
    browser::Page page = tab;
    taxsite::show_tax_site_login(page, tax_url);
  };
  return watch;
}

SessionNotice::SessionNotice() : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::Tool) {
  setObjectName(QStringLiteral("SessionNotice"));
  // Closing destroys the window, so a pointer kept by a caller is no longer valid once the user
  // has pressed the button.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromUtf8(LOGIN_LOST_TITLE));
  configure_client_style(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 10);
  auto* label =
      new QLabel(QStringLiteral("%1\n自动开票已暂停。\n请在税局浏览器中扫码重新登录，\n登录后将自动继续开票。")
                     .arg(QString::fromUtf8(LOGIN_LOST_TITLE)),
                 this);
  label->setObjectName(QStringLiteral("SessionNoticeText"));
  label->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(label);
  auto* ok = new QPushButton(QStringLiteral("知道了"), this);
  ok->setObjectName(QStringLiteral("SessionNoticeOk"));
  connect(ok, &QPushButton::clicked, this, &QWidget::close);
  layout->addWidget(ok, 0, Qt::AlignHCenter);
}

QString SessionNotice::text() const {
  auto* label = findChild<QLabel*>(QStringLiteral("SessionNoticeText"));
  return label ? label->text() : QString();
}

SessionNotice* show_session_notice() {
  auto* notice = new SessionNotice();
  show_stacked_notification(notice);
  return notice;
}

// Accepts null, but a non-null pointer must still refer to a living notice.
void close_session_notice(SessionNotice* notice) {
  if (notice) notice->close();
}

}  // namespace kavori::ui
