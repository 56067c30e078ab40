/*
 * Shows message boxes, input prompts and file dialogs through Qt, and passes checked web addresses
 * to the desktop. Callers reach all of it through prompter(), which returns the object held in one
 * process-wide slot; set_prompter swaps that object. Each dialog call blocks until the user
 * answers, and a cancelled prompt comes back as an empty optional. The address check sits in the
 * base class, so it applies whichever Prompter is installed.
 */
#include "ui/prompter.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace kavori::ui {

// Starts from an information box with OK and changes only what the kind needs: ask alone gets two
// buttons, with Yes as the default that Enter presses.
std::unique_ptr<QMessageBox> build_message_box(MessageKind kind, QWidget* parent, const QString& title,
                                               const QString& text) {
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (kind) {
    case MessageKind::warning:
      icon = QMessageBox::Warning;
      break;
    case MessageKind::error:
      icon = QMessageBox::Critical;
      break;
    case MessageKind::info:
      break;
    case MessageKind::ask:
      icon = QMessageBox::Question;
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
  }
  auto box = std::make_unique<QMessageBox>(icon, title, text, buttons, parent);
  box->setDefaultButton(kind == MessageKind::ask ? QMessageBox::Yes : QMessageBox::Ok);
  return box;
}

void QtPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
  build_message_box(MessageKind::warning, parent, title, text)->exec();
}
void QtPrompter::error(QWidget* parent, const QString& title, const QString& text) {
  build_message_box(MessageKind::error, parent, title, text)->exec();
}
void QtPrompter::info(QWidget* parent, const QString& title, const QString& text) {
  build_message_box(MessageKind::info, parent, title, text)->exec();
}
bool QtPrompter::ask(QWidget* parent, const QString& title, const QString& text) {
  // Any result other than Yes counts as no, including closing the box with Escape.
  return build_message_box(MessageKind::ask, parent, title, text)->exec() == QMessageBox::Yes;
}
std::optional<QString> QtPrompter::text(QWidget* parent, const QString& title, const QString& label,
                                        const QString& initial) {
  bool ok = false;
  QString v = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
  // ok separates the two empty cases: an accepted empty entry is returned as an empty string, a
  // cancelled prompt as no value.
  if (!ok) return std::nullopt;
  return v;
}
std::optional<int> QtPrompter::integer(QWidget* parent, const QString& title, const QString& label, int initial,
                                       int minimum) {
  bool ok = false;
  // The upper limit is the largest int and the arrows step by 1. The flag is needed because a
  // cancelled getInt still returns a number.
  const int v = QInputDialog::getInt(parent, title, label, initial, minimum, std::numeric_limits<int>::max(), 1, &ok);
  if (!ok) return std::nullopt;
  return v;
}
std::optional<QString> QtPrompter::save_file(QWidget* parent, const QString& title, const QString& initial_name,
                                             const QString& filter) {
  QString path = QFileDialog::getSaveFileName(parent, title, initial_name, filter);
  // Qt reports a cancelled file dialog as an empty path, which becomes no value here.
  if (path.isEmpty()) return std::nullopt;
  return path;
}
std::optional<QString> QtPrompter::open_file(QWidget* parent, const QString& title, const QString& filter) {
  QString path = QFileDialog::getOpenFileName(parent, title, QString(), filter);
  if (path.isEmpty()) return std::nullopt;
  return path;
}
void Prompter::open_url(const QString& url) {
  if (!is_web_address(url)) {
    // At most 200 characters are logged, so a very long address cannot flood the output.
    qWarning("not opened, not a web address: %s", qPrintable(url.left(200)));
    return;
  }
  // Trimmed as in is_web_address, so the address launched is the one that was checked.
  launch_url(url.trimmed());
}

bool Prompter::is_web_address(const QString& url) {
  QUrl parsed(url.trimmed(), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  // The host test refuses an address with the right scheme but nowhere to go; text without a
  // scheme fails the scheme comparison.
  return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

void QtPrompter::launch_url(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

namespace {
std::shared_ptr<Prompter>& prompter_slot() {
  // Created on first use, so prompter() works without any set-up call.
  static std::shared_ptr<Prompter> slot = std::make_shared<QtPrompter>();
  return slot;
}
}  // namespace

Prompter& prompter() { return *prompter_slot(); }
// Null puts the real dialogs back, so the slot is never empty. A reference taken from prompter()
// earlier should not be kept across this call, as the slot gives up its share of the old object.
void set_prompter(std::shared_ptr<Prompter> p) { prompter_slot() = p ? std::move(p) : std::make_shared<QtPrompter>(); }

}  // namespace kavori::ui
