/*
 * Shows what a failed task left behind in a read-only tabbed dialog, and carries the link to it
 * inside a plain-text log. append_evidence_line writes the evidence folder into an anchor as a
 * percent-encoded path behind LINK_SCHEME. The event filter set by install_evidence_links finds
 * that anchor under the mouse, evidence_dir_of_link turns it back into a path, and the caller's
 * callback receives it. Writer and reader share the scheme and the encoding, so the two must
 * change together. The dialog loads the folder once, in its constructor.
 */
#include "ui/failure_evidence_dialog.hpp"

#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "invoicing/failure_evidence.hpp"
#include "ui/style.hpp"
#include "ui/window_geometry.hpp"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

namespace fs = std::filesystem;

constexpr const char* LINK_SCHEME = "kavori-evidence:";

QPlainTextEdit* read_only_text(QWidget* parent, const QString& text, const char* name) {
  auto* view = new QPlainTextEdit(parent);
  view->setObjectName(QString::fromUtf8(name));
  view->setReadOnly(true);
  view->setPlainText(text);
  return view;
}

// Gives a QPlainTextEdit clickable anchors, which it lacks by itself. It is a child of the log and
// is deleted with it, so log_ needs no null check.
class EvidenceLinkFilter : public QObject {
 public:
  EvidenceLinkFilter(QPlainTextEdit* log, std::function<void(const fs::path&)> open)
      : QObject(log), log_(log), open_(std::move(open)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        const fs::path dir = evidence_dir_of_link(log_->anchorAt(mouse->position().toPoint()));
        // An ordinary click gives an empty path here and goes on to the text view, so selecting
        // text still works.
        if (!dir.empty() && open_) {
          open_(dir);
          return true;
        }
      }
    } else if (event->type() == QEvent::MouseMove) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Tests for any anchor, while the click above also needs the evidence scheme.
      const bool on_link = !log_->anchorAt(mouse->position().toPoint()).isEmpty();
      log_->viewport()->setCursor(on_link ? Qt::PointingHandCursor : Qt::IBeamCursor);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPlainTextEdit* log_;
  std::function<void(const fs::path&)> open_;
};

}  // namespace

fs::path evidence_dir_of_link(const QString& href) {
  const QString scheme = QString::fromLatin1(LINK_SCHEME);
  if (!href.startsWith(scheme)) return {};
  // The encoded part is plain ASCII, so toLatin1 loses nothing; the decoded bytes are UTF-8 again.
  // "C%3A%2Fa%20b" becomes "C:/a b".
  return path_from_utf8(QUrl::fromPercentEncoding(href.mid(scheme.size()).toLatin1()).toStdString());
}

void append_evidence_line(QPlainTextEdit* log, const QString& line, const fs::path& evidence_dir) {
  const QString href =
      QString::fromLatin1(LINK_SCHEME) + QString::fromLatin1(QUrl::toPercentEncoding(qs(path_to_utf8(evidence_dir))));
  // One arg call with three texts fills the places in a single pass. Chained calls would scan the
  // inserted href again: a path with "C:" holds "%3A", and its "%3" would be taken for the third
  // place.
  log->appendHtml(QStringLiteral("<span>%1</span> <a href=\"%2\">%3</a>")
                      .arg(line.toHtmlEscaped(), href.toHtmlEscaped(), QString::fromUtf8(EVIDENCE_LINK_TEXT)));
  // Lines appended later must not continue the link.
  QTextCursor end(log->document());
  end.movePosition(QTextCursor::End);
  end.setCharFormat(QTextCharFormat());
  log->setTextCursor(end);
  log->setCurrentCharFormat(QTextCharFormat());
  // Scrolls down to the new line even if the user had scrolled up.
  log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void install_evidence_links(QPlainTextEdit* log, std::function<void(const fs::path&)> open) {
  // Without tracking, move events arrive only while a button is held, and the hand cursor would
  // not appear on hovering. Both calls go to the viewport because that is the widget that gets the
  // mouse events.
  log->viewport()->setMouseTracking(true);
  log->viewport()->installEventFilter(new EvidenceLinkFilter(log, std::move(open)));
}

FailureEvidenceDialog::FailureEvidenceDialog(QWidget* parent, ClientStore& store, const fs::path& evidence_dir)
    : QDialog(parent) {
  setObjectName(QStringLiteral("failure_evidence"));
  setWindowTitle(QStringLiteral("失败截图"));
  apply_style(this, QStringLiteral("Root.TFrame"));
  const FailureEvidence evidence = load_failure_evidence(evidence_dir);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);
  root->setSpacing(8);

  auto* facts = new QGridLayout();
  facts->setHorizontalSpacing(8);
  facts->addWidget(new QLabel(QStringLiteral("页面地址"), this), 0, 0);
  url_ = new QLineEdit(qs(evidence.url), this);
  url_->setObjectName(QStringLiteral("evidence_url"));
  url_->setReadOnly(true);
  // Shows a long address from its beginning instead of its end.
  url_->setCursorPosition(0);
  facts->addWidget(url_, 0, 1);
  facts->addWidget(new QLabel(QStringLiteral("保存位置"), this), 1, 0);
  auto* folder = new QLineEdit(qs(path_to_utf8(evidence_dir)), this);
  folder->setObjectName(QStringLiteral("evidence_folder"));
  folder->setReadOnly(true);
  folder->setCursorPosition(0);
  facts->addWidget(folder, 1, 1);
  facts->setColumnStretch(1, 1);
  root->addLayout(facts);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("evidence_tabs"));
  auto* scroll = new QScrollArea(tabs_);
  scroll->setObjectName(QStringLiteral("evidence_screenshot_area"));
  scroll->setWidgetResizable(true);
  screenshot_ = new QLabel(scroll);
  screenshot_->setObjectName(QStringLiteral("evidence_screenshot"));
  screenshot_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QPixmap pixmap;
  // An empty path and an image that fails to load both end in the placeholder text.
  if (!evidence.screenshot.empty() && pixmap.load(qs(path_to_utf8(evidence.screenshot)))) {
    // Shown at its own size: the page's text stays readable; the area scrolls.
    screenshot_->setPixmap(pixmap);
  } else {
    screenshot_->setText(QStringLiteral("没有保存截图"));
  }
  scroll->setWidget(screenshot_);
  tabs_->addTab(scroll, QStringLiteral("页面截图"));
  page_text_ = read_only_text(tabs_, qs(evidence.page_text), "evidence_page_text");
  tabs_->addTab(page_text_, QStringLiteral("页面文字"));
  log_text_ = read_only_text(tabs_, qs(evidence.log_text), "evidence_log");
  tabs_->addTab(log_text_, QStringLiteral("运行日志"));
  root->addWidget(tabs_, 1);

  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  close_button->setObjectName(QStringLiteral("evidence_close"));
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
  bottom->addWidget(close_button);
  root->addLayout(bottom);

  bind_window_geometry_persistence(this, store, "dialog.failure_evidence", QStringLiteral("900x640"), 640, 480);
}

FailureEvidenceDialog* open_failure_evidence(QWidget* parent, ClientStore& store, const fs::path& evidence_dir) {
  auto* dialog = new FailureEvidenceDialog(parent, store, evidence_dir);
  // The returned pointer dangles once the user closes the dialog; a caller that keeps it needs a
  // QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  dialog->raise();
  return dialog;
}

}  // namespace kavori::ui
