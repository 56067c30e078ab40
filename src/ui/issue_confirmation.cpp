/*
 * Records the user's answer on a task whose invoice may or may not have been issued. The two
 * answer functions do the work without any widgets: they check the input, touch the files and the
 * store, and return an IssueAnswer that is either ok or carries the text of a refusal.
 * IssueConfirmBox collects the number and the optional PDF, calls them, and passes the result
 * through finish, which shows the refusal or runs the owner's callback. The box holds a copy of
 * the task taken when it was built, so the answers look the task up again by its id.
 */
#include "ui/issue_confirmation.hpp"

#include "core/qt_text.hpp"

#include "core/platform.hpp"
#include "core/text.hpp"
#include "taxsite/download_invoice.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace kavori::ui {
namespace {

namespace fs = std::filesystem;

IssueAnswer refused(const char* title, const QString& message) { return {false, QString::fromUtf8(title), message}; }

// The task as stored now: the service may have finished it since the editor opened.
std::optional<TaskRecord> still_marked(ClientStore& store, const std::string& task_id) {
  // A task that no longer exists and one whose mark is gone both give nullopt, so they share one
  // refusal.
  auto task = store.get_task(task_id);
  if (!task || !task->issue_unconfirmed) return std::nullopt;
  return task;
}

IssueAnswer no_longer_marked() {
  return refused("任务状态已变化", QStringLiteral("该任务已不再等待确认（可能已在其他地方完成），未作修改。"));
}

bool has_pdf_ending(const fs::path& path) {
  std::string ext = path.extension().string();
  // Lowers the case so that "A.PDF" passes; "a.pdf.txt" has the extension ".txt" and fails. The
  // unsigned char parameter matters because tolower is undefined for negative values other than
  // EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".pdf";
}

}  // namespace

bool is_valid_invoice_number(const std::string& number) {
  // The length test also rejects the empty string, for which all_of alone would be true. Nine
  // digits fail and ten pass; full-width digits are several bytes each in UTF-8, none of them in
  // '0' to '9', and fail too.
  return number.size() >= 10 &&
         std::all_of(number.begin(), number.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

IssueAnswer answer_issued(ClientStore& store, const std::string& task_id, const std::string& number,
                          const fs::path& chosen_pdf, const fs::path& data_dir) {
  // The number, the mark and the PDF are checked in this order and the store is written last, so a
  // refusal leaves the task record as it was.
  const std::string trimmed = trim(number);
  // The number also names the PDF file: only digits may reach the path.
  if (!is_valid_invoice_number(trimmed))
    return refused("发票号码无效", QStringLiteral("请输入税局显示的数电发票号码（至少10位数字）。"));
  const auto task = still_marked(store, task_id);
  if (!task) return no_longer_marked();

  std::string pdf_path;
  if (!chosen_pdf.empty()) {
    std::error_code ec;
    if (!has_pdf_ending(chosen_pdf) || !fs::is_regular_file(chosen_pdf, ec) || fs::file_size(chosen_pdf, ec) == 0)
      return refused("PDF文件无效", QStringLiteral("请选择从税局下载的发票PDF文件。"));
    const fs::path dir = invoice_pdf_dir_for_today(data_dir);
    const fs::path target = dir / path_from_utf8(taxsite::invoice_pdf_file_name(task->buyer_name, trimmed));
    // The result is not tested here: a folder that could not be made shows up as a failed copy
    // below.
    fs::create_directories(dir, ec);
    // The user may pick the very file that already lies at the target, and copy_file reports an
    // error for a file copied onto itself. The existence test comes first because equivalent needs
    // both files.
    const bool same_file = fs::exists(target, ec) && fs::equivalent(chosen_pdf, target, ec);
    if (!same_file && !fs::copy_file(chosen_pdf, target, fs::copy_options::overwrite_existing, ec))
      return refused("PDF文件复制失败", qs(ec.message()));
    // Stored as an absolute path, so it does not depend on the working directory of a later run.
    pdf_path = path_to_utf8(fs::absolute(target));
  } else {
    std::error_code ec;
    // A stored path whose file has since gone is not passed on; pdf_path then stays empty.
    if (!task->local_pdf_path.empty() && fs::is_regular_file(path_from_utf8(task->local_pdf_path), ec))
      pdf_path = task->local_pdf_path;
  }
  store.mark_task_success(task_id, trimmed, pdf_path);
  return {true, {}, {}};
}

IssueAnswer answer_not_issued(ClientStore& store, const std::string& task_id) {
  // The store's own return value takes the place of the still_marked check, so looking and
  // clearing are not two separate steps here.
  if (!store.clear_task_issue_unconfirmed(task_id)) return no_longer_marked();
  return {true, {}, {}};
}

IssueConfirmBox::IssueConfirmBox(QWidget* parent, std::shared_ptr<ClientStore> store, TaskRecord task,
                                 fs::path data_dir, std::function<void()> on_answered)
    : QGroupBox(QStringLiteral("开具确认"), parent),
      store_(std::move(store)),
      task_(std::move(task)),
      data_dir_(std::move(data_dir)),
      on_answered_(std::move(on_answered)) {
  setObjectName(QStringLiteral("issue_confirm_box"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);

  auto* reason = new QLabel(
      qs(task_.failure_reason.empty() ? std::string("发票可能已开具，请在税局确认。") : task_.failure_reason), this);
  reason->setObjectName(QStringLiteral("issue_confirm_reason"));
  reason->setWordWrap(true);
  reason->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(QLatin1String(UI_WARNING)));
  layout->addWidget(reason);

  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(QStringLiteral("发票号码"), this));
  number_ = new QLineEdit(qs(task_.invoice_number), this);
  number_->setObjectName(QStringLiteral("issue_confirm_number"));
  number_->setPlaceholderText(QStringLiteral("税局显示的数电发票号码"));
  // With an average character width of 7 pixels this gives 7 * 26 + 16 = 198.
  number_->setMinimumWidth(QFontMetrics(number_->font()).averageCharWidth() * 26 + 16);
  row->addWidget(number_);
  row->addSpacing(12);
  auto* choose = new QPushButton(QStringLiteral("选择PDF文件"), this);
  choose->setObjectName(QStringLiteral("issue_confirm_choose_pdf"));
  connect(choose, &QPushButton::clicked, this, [this] { choose_pdf(); });
  row->addWidget(choose);
  pdf_label_ = new QLabel(this);
  pdf_label_->setObjectName(QStringLiteral("issue_confirm_pdf"));
  apply_style(pdf_label_, QStringLiteral("Muted.TLabel"));
  pdf_label_->setText(
      task_.local_pdf_path.empty()
          ? QStringLiteral("未选择（可选）")
          : QStringLiteral("已保存：%1").arg(path_to_qstring(path_from_utf8(task_.local_pdf_path).filename())));
  // The label takes the row's spare width, which pushes the answer buttons added below to the
  // right edge.
  row->addWidget(pdf_label_, 1);
  layout->addLayout(row);

  // The answers share the number's row so the editor keeps its height.
  auto* answers = row;
  answers->addSpacing(12);
  not_issued_button_ = new QPushButton(QStringLiteral("未开具，重新开票"), this);
  not_issued_button_->setObjectName(QStringLiteral("issue_confirm_not_issued"));
  apply_style(not_issued_button_, QStringLiteral("Danger.TButton"));
  issued_button_ = new QPushButton(QStringLiteral("已开具"), this);
  issued_button_->setObjectName(QStringLiteral("issue_confirm_issued"));
  apply_style(issued_button_, QStringLiteral("Primary.TButton"));
  connect(not_issued_button_, &QPushButton::clicked, this, [this] { confirm_not_issued(); });
  connect(issued_button_, &QPushButton::clicked, this, [this] { confirm_issued(); });
  answers->addWidget(not_issued_button_);
  answers->addSpacing(8);
  answers->addWidget(issued_button_);
}

void IssueConfirmBox::choose_pdf() {
  const auto picked = prompter().open_file(this, QStringLiteral("选择发票PDF文件"), QStringLiteral("PDF 文件 (*.pdf)"));
  // A cancelled dialog keeps an earlier choice and its label.
  if (!picked || picked->isEmpty()) return;
  chosen_pdf_ = path_from_qstring(*picked);
  pdf_label_->setText(QStringLiteral("已选择：%1").arg(path_to_qstring(chosen_pdf_.filename())));
}

bool IssueConfirmBox::finish(const IssueAnswer& answer) {
  // After a refusal the box stays as it is, with number and file kept for another try, and
  // on_answered_ is not run.
  if (!answer.ok) {
    prompter().warning(this, answer.title, answer.message);
    return false;
  }
  if (on_answered_) on_answered_();
  return true;
}

bool IssueConfirmBox::confirm_issued() {
  return finish(answer_issued(*store_, task_.task_id, number_->text().toStdString(), chosen_pdf_, data_dir_));
}

bool IssueConfirmBox::confirm_not_issued() {
  QString text = QStringLiteral("请确认税局中没有这张发票，否则重新开票会再开具一张。");
  // A number already read for this task hints that the invoice exists, so it is put before the
  // user ahead of the question.
  if (!task_.invoice_number.empty())
    text += QStringLiteral("\n本任务曾读到发票号码 %1，请先在税局核对。").arg(qs(task_.invoice_number));
  text += QStringLiteral("\n\n确定重新开票吗？");
  if (!prompter().ask(this, QStringLiteral("未开具，重新开票"), text)) return false;
  return finish(answer_not_issued(*store_, task_.task_id));
}

}  // namespace kavori::ui
