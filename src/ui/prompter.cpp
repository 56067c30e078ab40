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

void ScriptedPrompter::record(const QString& kind, const QString& title, const QString& text, const QString& initial) {
  shown.push_back({kind, title, text, initial});
  if (on_shown) on_shown(shown.back());
}
void ScriptedPrompter::warning(QWidget*, const QString& title, const QString& text) { record("warning", title, text); }
void ScriptedPrompter::error(QWidget*, const QString& title, const QString& text) { record("error", title, text); }
void ScriptedPrompter::info(QWidget*, const QString& title, const QString& text) { record("info", title, text); }
bool ScriptedPrompter::ask(QWidget*, const QString& title, const QString& text) {
  record("ask", title, text);
  if (ask_answers.empty()) return false;
  bool a = ask_answers.front();
  ask_answers.pop_front();
  return a;
}
std::optional<QString> ScriptedPrompter::text(QWidget*, const QString& title, const QString& label,
                                              const QString& initial) {
  record("text", title, label, initial);
  std::optional<QString> a;
  if (!text_answers.empty()) {
    a = std::move(text_answers.front());
    text_answers.pop_front();
  }
  return a;
}
std::optional<int> ScriptedPrompter::integer(QWidget*, const QString& title, const QString& label, int initial,
                                             int minimum) {
  record("integer", title, label, QString::number(initial));
  std::optional<int> a;
  if (!integer_answers.empty()) {
    a = integer_answers.front();
    integer_answers.pop_front();
  }
  if (a) a = std::max(*a, minimum);
  return a;
}
std::optional<QString> ScriptedPrompter::save_file(QWidget*, const QString& title, const QString& initial_name,
                                                   const QString&) {
  record("save_file", title, initial_name);
  std::optional<QString> a;
  if (!save_answers.empty()) {
    a = std::move(save_answers.front());
    save_answers.pop_front();
  }
  return a;
}
std::optional<QString> ScriptedPrompter::open_file(QWidget*, const QString& title, const QString& filter) {
  record("open_file", title, filter);
  std::optional<QString> a;
  if (!open_answers.empty()) {
    a = std::move(open_answers.front());
    open_answers.pop_front();
  }
  return a;
}
void ScriptedPrompter::open_url(const QString& url) { record("open_url", QString(), url); }

namespace {
std::shared_ptr<Prompter>& prompter_slot() {
  static std::shared_ptr<Prompter> slot = std::make_shared<QtPrompter>();
  return slot;
}
}  // namespace

Prompter& prompter() { return *prompter_slot(); }
void set_prompter(std::shared_ptr<Prompter> p) { prompter_slot() = p ? std::move(p) : std::make_shared<QtPrompter>(); }

}  // namespace kavori::ui
