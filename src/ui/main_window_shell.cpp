// The main shell's sidebar (brand, navigation, announcements) and status bar.
#include "core/qt_text.hpp"
#include "ui/main_window.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

// An announcement title that opens its page when clicked.
class LinkLabel : public QLabel {
 public:
  // The URL is stored twice: url_ serves the click, while the "kvUrl" property lets code that
  // holds only a QObject or QWidget pointer read the same string.
  LinkLabel(const QString& text, QString url, QWidget* parent) : QLabel(text, parent), url_(std::move(url)) {
    setCursor(Qt::PointingHandCursor);
    setProperty("kvUrl", url_);
  }

 protected:
  // Opens the page on the press itself, not on the release, and for the left button only. The
  // event goes on to QLabel in each case, so other buttons keep their normal handling.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) prompter().open_url(url_);
    QLabel::mousePressEvent(event);
  }

 private:
  QString url_;
};

// The bounds are shared by the prefetch and the real load. The sidebar is 220 wide and the brand
// row takes 16 on each side, which leaves 188, so a logo of at most 168 fits.
constexpr int LOGO_MAX_WIDTH = 168;
constexpr int LOGO_MAX_HEIGHT = 54;

// Builds one coloured text of the status bar. The colour is set last, as the label's own style
// sheet, and would replace a sheet set on this label earlier. The parent owns the label, so
// callers may drop the pointer, as they do for the separators.
QLabel* status_label(const QString& text, const char* colour, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  apply_style(l, QStringLiteral("Status.TLabel"));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  return l;
}

// A status text that keeps one line while the bar has room and wraps onto a
// second one when it has not (a wrapping label alone would always wrap early).
class WrappingStatusLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // Asks for the width of the whole text on one line, plus margins and 2 spare pixels: a text of
  // 300 pixels without margins asks for 302. This is only a wish, so the layout may still give
  // less, and then the word wrap takes effect.
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2, QLabel::sizeHint().height()};
  }
};

}  // namespace

// Passes the same two bounds as the load in build_sidebar(), so the size prepared and the size
// shown cannot drift apart.
void prefetch_sidebar_logo() { prefetch_brand_logo_photo(LOGO_MAX_WIDTH, LOGO_MAX_HEIGHT); }

// Stacks brand, navigation, announcements and version from top to bottom. On the way it fills
// nav_buttons_ and announcements_body_, which other methods need after the sidebar exists. The
// returned frame belongs to the parent passed in.
QWidget* MerchantClientApp::build_sidebar(QWidget* parent) {
  auto* sidebar = new QFrame(parent);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(220);
  sidebar->setAttribute(Qt::WA_StyledBackground, true);
  sidebar->setProperty(STYLE_PROPERTY, QStringLiteral("Sidebar.TFrame"));
  // The rule names #sidebar so that fill and border stay on this frame. Without a selector the
  // child labels and buttons would inherit both.
  sidebar->setStyleSheet(
      QStringLiteral("QFrame#sidebar { background-color: %1; border: 1px solid %2; }").arg(UI_SIDEBAR, UI_BORDER));
  auto* layout = new QVBoxLayout(sidebar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Brand block.
  auto* brand = new QLabel(sidebar);
  brand->setObjectName(QStringLiteral("brand_logo"));
  const QPixmap logo = load_brand_logo_photo(LOGO_MAX_WIDTH, LOGO_MAX_HEIGHT);
  // A null pixmap means there is no logo to show, so the name is written as text instead. The
  // "kvTextLogo" property below records which of the two happened.
  if (!logo.isNull()) {
    brand->setPixmap(logo);
  } else {
    brand->setText(QStringLiteral("Kavori"));
    brand->setStyleSheet(
        QStringLiteral("color: %1; font-size: 16pt; font-weight: bold; background: transparent;").arg(UI_TEXT));
  }
  brand->setProperty("kvTextLogo", logo.isNull());
  auto* brand_row = new QHBoxLayout();
  brand_row->setContentsMargins(16, 24, 16, 28);
  brand_row->addWidget(brand);
  brand_row->addStretch(1);
  layout->addLayout(brand_row);

  // Navigation.
  auto* nav = new QVBoxLayout();
  nav->setContentsMargins(12, 0, 12, 0);
  nav->setSpacing(3);
  for (const NavItem& item : client_main_nav_items) {
    auto* button =
        new QPushButton(QString::fromUtf8(item.icon) + QStringLiteral("  ") + QString::fromUtf8(item.label), sidebar);
    button->setObjectName(QStringLiteral("nav_") + QLatin1String(item.key));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("kvNavKey", QLatin1String(item.key));
    // Each button starts in the unselected look; building the sidebar does not choose a section.
    style_nav_button(button, false);
    // The handler captures its own copy of the key, so it does not depend on the loop's item when
    // the click comes.
    const std::string key = item.key;
    connect(button, &QPushButton::clicked, this, [this, key] { _show_section(key); });
    nav->addWidget(button);
    // Keys have to be unique: with a repeated key both buttons would be visible, but only the
    // later one could be found here.
    nav_buttons_[key] = button;
  }
  layout->addLayout(nav);

  // Announcements.
  auto* holder = new QFrame(sidebar);
  holder->setObjectName(QStringLiteral("announcements"));
  auto* holder_layout = new QVBoxLayout(holder);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  holder_layout->setSpacing(6);
  auto* heading = new QLabel(QStringLiteral("公告"), holder);
  heading->setObjectName(QStringLiteral("announcements_heading"));
  heading->setStyleSheet(QStringLiteral("color: %1; font-size: %2pt; padding-left: 6px; padding-right: 6px;")
                             .arg(UI_MUTED)
                             .arg(UI_SMALL_FONT_PT));
  holder_layout->addWidget(heading);
  auto* body = new QWidget(holder);
  body->setObjectName(QStringLiteral("announcements_body"));
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(0, 0, 0, 0);
  body_layout->setSpacing(0);
  holder_layout->addWidget(body);
  // Has to be set before _render_sidebar_announcements() runs, because that method returns at once
  // while the pointer is null. The body also needs its layout by then, since the method uses it
  // unchecked.
  announcements_body_ = body;
  auto* holder_row = new QVBoxLayout();
  holder_row->setContentsMargins(12, 18, 12, 8);
  holder_row->addWidget(holder);
  layout->addLayout(holder_row);
  _render_sidebar_announcements();

  // The stretch takes up the spare height and so holds the version text at the bottom.
  layout->addStretch(1);
  auto* version = new QLabel(QStringLiteral("版本：") + QLatin1String(VERSION), sidebar);
  version->setObjectName(QStringLiteral("version_label"));
  version->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2pt; background: transparent;").arg(UI_MUTED).arg(UI_SMALL_FONT_PT));
  auto* version_row = new QHBoxLayout();
  version_row->setContentsMargins(20, 0, 20, 20);
  version_row->addWidget(version);
  version_row->addStretch(1);
  layout->addLayout(version_row);
  return sidebar;
}

// Empties the announcement area and fills it again from the store, so it can be called again
// whenever the stored list changes.
void MerchantClientApp::_render_sidebar_announcements() {
  QWidget* body = announcements_body_;
  if (!body) return;
  auto* layout = static_cast<QVBoxLayout*>(body->layout());
  // takeAt() removes the item from the layout and hands over its ownership, so the item is deleted
  // by hand and the loop ends once nothing is left. The widget is a separate object and is
  // disposed of separately.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater() acts only when control is back in the event loop. Hiding the widget first
      // keeps the old entries from showing beside the new ones until then.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  std::vector<AnnouncementRecord> shown;
  try {
    for (auto& a : store_->list_sidebar_announcements()) {
      // An entry needs both a title and a URL; one made only of spaces counts as missing. The
      // comparison trims temporary copies, so the record keeps its raw text and is trimmed again
      // when its label is made.
      if (QString::fromStdString(a.title).trimmed().isEmpty() || QString::fromStdString(a.url).trimmed().isEmpty())
        continue;
      shown.push_back(std::move(a));
    }
  } catch (const std::exception&) {
    // An unreadable cache shows as no announcements.
  }
  const QString small = QStringLiteral("font-size: %1pt;").arg(UI_SMALL_FONT_PT);
  // Reached when the store has no entries, when none of them passed the check above, and when the
  // read failed before yielding anything.
  if (shown.empty()) {
    auto* none = new QLabel(QStringLiteral("暂无公告"), body);
    none->setObjectName(QStringLiteral("announcement_none"));
    none->setStyleSheet(QStringLiteral("color: %1; %2 padding-left: 6px; padding-right: 6px;").arg(UI_MUTED, small));
    layout->addWidget(none);
    return;
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    auto* label = new LinkLabel(qs(shown[i].title).trimmed(), qs(shown[i].url).trimmed(), body);
    label->setObjectName(QStringLiteral("announcement_item"));
    label->setWordWrap(true);
    // 172 for the text plus the 6 pixels of padding on each side, 184 in all. That fits the 196
    // left of the sidebar's 220 after the row margins of 12, and the fixed width settles where
    // titles wrap.
    label->setFixedWidth(172 + 12);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; %2 padding: 3px 6px 5px 6px; }"
                                        " QLabel:hover { color: %3; }")
                             .arg(UI_PRIMARY, small, UI_PRIMARY_DARK));
    layout->addWidget(label);
    // Lines go only between entries: three announcements get two lines, and a single one gets
    // none.
    if (i + 1 < shown.size()) {
      auto* line = new QFrame(body);
      line->setObjectName(QStringLiteral("announcement_separator"));
      line->setFixedHeight(1);
      line->setStyleSheet(QStringLiteral("background-color: %1;").arg(UI_BORDER));
      auto* wrap = new QWidget(body);
      wrap->setObjectName(QStringLiteral("announcement_separator_row"));
      auto* wl = new QHBoxLayout(wrap);
      wl->setContentsMargins(6, 2, 6, 0);
      wl->addWidget(line);
      layout->addWidget(wrap);
    }
  }
}

// Lays the texts out from left to right and keeps pointers to those that can change later; the
// separators are not kept. The account text is read from session() once, here, so the session
// should be in place before the bar is built.
QWidget* MerchantClientApp::build_status_bar(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName(QStringLiteral("status_bar"));
  bar->setFixedHeight(52);
  bar->setAttribute(Qt::WA_StyledBackground, true);
  bar->setStyleSheet(
      QStringLiteral("QFrame#status_bar { background-color: %1; border: 1px solid %2; }").arg(UI_SURFACE, UI_BORDER));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(24, 0, 18, 0);
  row->setSpacing(0);
  server_status_label_ = status_label(QStringLiteral("● 服务器正常"), UI_SUCCESS, bar, "server_status");
  row->addWidget(server_status_label_);
  row->addSpacing(14);
  row->addWidget(status_label(QStringLiteral("|"), UI_BORDER, bar, "status_separator"));
  row->addSpacing(14);
  startup_sync_label_ = status_label(QStringLiteral("○ 启动自动同步中"), UI_SUCCESS, bar, "startup_sync_status");
  row->addWidget(startup_sync_label_);
  row->addSpacing(14);
  row->addWidget(status_label(QStringLiteral("|"), UI_BORDER, bar, "status_separator"));
  row->addSpacing(14);
  last_sync_label_ = status_label(QStringLiteral("最后同步 --:--"), UI_TEXT, bar, "last_sync_status");
  row->addWidget(last_sync_label_);
  row->addSpacing(14);
  // The longest text of the bar: at the minimum width it breaks onto a second line instead of being cut.
  official_email_label_ = new WrappingStatusLabel(bar);
  official_email_label_->setObjectName(QStringLiteral("official_email_status"));
  apply_style(official_email_label_, QStringLiteral("Status.TLabel"));
  official_email_label_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(UI_TEXT)));
  // No text is set here. The one-line width is worked out from whatever the label holds when the
  // layout asks for it.
  official_email_label_->setWordWrap(true);
  row->addWidget(official_email_label_);
  row->addSpacing(14);
  const SessionRecord s = session();
  // Takes the first name that is not empty: with no account_name and the username "shop01" the bar
  // shows "shop01", and with neither it shows the general word.
  const std::string account = !s.account_name.empty() ? s.account_name
                              : !s.username.empty()   ? s.username
                                                      : std::string("账号");
  account_label_ = status_label(QStringLiteral("当前账号：") + qs(account), UI_TEXT, bar, "account_status");
  row->addWidget(account_label_);
  // Pushes the logout button to the right edge and gives way first when the bar gets narrow.
  row->addStretch(1);
  row->addSpacing(12);  // keeps the account apart from the button at the minimum width
  auto* logout_button = new QPushButton(QStringLiteral("退出登录"), bar);
  logout_button->setObjectName(QStringLiteral("logout_button"));
  apply_style(logout_button, QStringLiteral("Small.TButton"));
  connect(logout_button, &QPushButton::clicked, this, [this] { logout(); });
  row->addWidget(logout_button);
  return bar;
}

}  // namespace kavori::ui
