#pragma once
// The merchant's word on a task whose invoice may have been issued after the
// submit click: "已开具" with the invoice number (and, optionally, the PDF
// fetched by hand from the tax site), or "未开具，重新开票". The task editor
// shows this box for marked tasks only.
#include "store/client_store.hpp"

#include <QGroupBox>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kavori::ui {

// Outcome of an answer: ok when written, otherwise the box to show.
struct IssueAnswer {
  bool ok = false;
  QString title;
  QString message;
};

// Digits only and at least 10 of them, as the number on the success page.
bool is_valid_invoice_number(const std::string& number);

// "已开具": the task becomes successful with the number and is reported as
// usual. A chosen PDF is copied into the day's folder under data_dir as
// "{buyer}_{number}.pdf"; without one, a PDF the run stored is kept.
IssueAnswer answer_issued(ClientStore& store, const std::string& task_id, const std::string& number,
                          const std::filesystem::path& chosen_pdf, const std::filesystem::path& data_dir);
// "未开具，重新开票": the mark is cleared and the task is pending again.
IssueAnswer answer_not_issued(ClientStore& store, const std::string& task_id);

class IssueConfirmBox : public QGroupBox {
 public:
  // on_answered runs after an answer was written.
  IssueConfirmBox(QWidget* parent, std::shared_ptr<ClientStore> store, TaskRecord task, std::filesystem::path data_dir,
                  std::function<void()> on_answered);

  // "选择PDF文件": a file picked by hand; nothing changes when cancelled.
  void choose_pdf();
  // The two answers; true when written. "未开具，重新开票" asks first.
  bool confirm_issued();
  bool confirm_not_issued();

  QLineEdit* number_entry() const { return number_; }
  QLabel* pdf_label() const { return pdf_label_; }
  QPushButton* issued_button() const { return issued_button_; }
  QPushButton* not_issued_button() const { return not_issued_button_; }
  const std::filesystem::path& chosen_pdf() const { return chosen_pdf_; }

 private:
  bool finish(const IssueAnswer& answer);

  std::shared_ptr<ClientStore> store_;
  TaskRecord task_;
  std::filesystem::path data_dir_;
  std::function<void()> on_answered_;
  std::filesystem::path chosen_pdf_;
  QLineEdit* number_ = nullptr;
  QLabel* pdf_label_ = nullptr;
  QPushButton* issued_button_ = nullptr;
  QPushButton* not_issued_button_ = nullptr;
};

}  // namespace kavori::ui
