#pragma once
// "查看失败截图": the evidence a failed task left (screenshot, URL, the page's
// text, the run's lines for the task), and the link to it in the tasks
// section's log line of the failure.
#include "store/client_store.hpp"

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTabWidget;

namespace kavori::ui {

inline constexpr const char* EVIDENCE_LINK_TEXT = "查看失败截图";

class FailureEvidenceDialog : public QDialog {
 public:
  FailureEvidenceDialog(QWidget* parent, ClientStore& store, const std::filesystem::path& evidence_dir);

  QLabel* screenshot_label() const { return screenshot_; }
  QLineEdit* url_field() const { return url_; }
  QPlainTextEdit* page_text_view() const { return page_text_; }
  QPlainTextEdit* log_text_view() const { return log_text_; }
  QTabWidget* tabs() const { return tabs_; }

 private:
  QLabel* screenshot_ = nullptr;
  QLineEdit* url_ = nullptr;
  QPlainTextEdit* page_text_ = nullptr;
  QPlainTextEdit* log_text_ = nullptr;
  QTabWidget* tabs_ = nullptr;
};

// Opens the dialog over parent (not modal, deleted on close).
FailureEvidenceDialog* open_failure_evidence(QWidget* parent, ClientStore& store,
                                             const std::filesystem::path& evidence_dir);

// Appends line (already time-stamped) to the log with "查看失败截图" after it.
void append_evidence_line(QPlainTextEdit* log, const QString& line, const std::filesystem::path& evidence_dir);
// Makes a click on such a link call open with the folder.
void install_evidence_links(QPlainTextEdit* log, std::function<void(const std::filesystem::path&)> open);
// The folder a log link points at, empty for anything else.
std::filesystem::path evidence_dir_of_link(const QString& href);

}  // namespace kavori::ui
