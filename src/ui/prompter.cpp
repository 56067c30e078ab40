#include "ui/prompter.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace kavori::ui {

void QtPrompter::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}
void QtPrompter::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}
void QtPrompter::info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}
bool QtPrompter::ask(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}
std::optional<QString> QtPrompter::text(QWidget* parent, const QString& title, const QString& label,
                                        const QString& initial) {
  bool ok = false;
  QString v = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
  if (!ok) return std::nullopt;
  return v;
}
std::optional<int> QtPrompter::integer(QWidget* parent, const QString& title, const QString& label, int initial,
                                       int minimum) {
  bool ok = false;
  const int v = QInputDialog::getInt(parent, title, label, initial, minimum, std::numeric_limits<int>::max(), 1, &ok);
  if (!ok) return std::nullopt;
  return v;
}
std::optional<QString> QtPrompter::save_file(QWidget* parent, const QString& title, const QString& initial_name,
                                             const QString& filter) {
  QString path = QFileDialog::getSaveFileName(parent, title, initial_name, filter);
  if (path.isEmpty()) return std::nullopt;
  return path;
}
std::optional<QString> QtPrompter::open_file(QWidget* parent, const QString& title, const QString& filter) {
  QString path = QFileDialog::getOpenFileName(parent, title, QString(), filter);
  if (path.isEmpty()) return std::nullopt;
  return path;
}
void QtPrompter::open_url(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

namespace {
std::shared_ptr<Prompter>& prompter_slot() {
  static std::shared_ptr<Prompter> slot = std::make_shared<QtPrompter>();
  return slot;
}
}  // namespace

Prompter& prompter() { return *prompter_slot(); }
void set_prompter(std::shared_ptr<Prompter> p) { prompter_slot() = p ? std::move(p) : std::make_shared<QtPrompter>(); }

}  // namespace kavori::ui
