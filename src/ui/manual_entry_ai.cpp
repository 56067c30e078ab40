// The section's "AI识别添加": the recognition job in the background and its
// result put into the form.
#include "ui/manual_entry_tab.hpp"

#include "api/merchant_client_api.hpp"
#include "core/clock.hpp"
#include "core/qt_text.hpp"
#include "core/text.hpp"
#include "manual/ai_recognition.hpp"
#include "ui/prompter.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

namespace kavori::ui {

// Checks the input, then runs the job in the background. The button stays disabled meanwhile, so a
// second job cannot be started by clicking; apply_ai_result() or show_ai_failure() enables it
// again.
void ManualEntryTab::start_ai_recognition() {
  const std::string text = trim(to_utf8(ai_text_->toPlainText()));
  if (text.empty()) {
    prompter().warning(this, QStringLiteral("请输入开票信息"), QStringLiteral("请先粘贴需要AI识别的开票信息。"));
    return;
  }
  if (model_.selected_default_product().is_null()) {
    prompter().warning(this, QStringLiteral("缺少默认商品"), QStringLiteral("请先选择默认商品。"));
    return;
  }
  ai_button_->setEnabled(false);
  ai_status_->setText(QStringLiteral("AI识别中..."));
  // The text is copied before the job starts, and the job touches widgets only inside functions
  // handed to gui.
  run_in_background([gui = gui_, api_factory = api_factory_, text, self = this] {
    try {
      const MerchantClientApi api = api_factory();
      // Both calls hold api by reference, which works because the job runs to its end while api is
      // still in scope.
      const manual::AiJobCalls calls{[&api](const std::string& raw) { return api.manual_entry_ai_job_create(raw); },
                                     [&api](const std::string& id) { return api.manual_entry_ai_job_detail(id); }};
      const manual::AiJobOutcome outcome = manual::run_ai_recognition_job(
          calls, text, default_clock(),
          [&gui, self](const Json& policy) { gui([self, policy] { self->show_ai_quota(policy); }); });
      gui([self, outcome] { self->apply_ai_result(outcome.job_id, outcome.result); });
    } catch (const std::exception& e) {
      // The message is copied because the exception is gone once the handler ends.
      gui([self, message = std::string(e.what())] { self->show_ai_failure(message); });
    }
  });
}

void ManualEntryTab::show_ai_quota(const Json& policy) { ai_quota_->setText(qs(manual::ai_quota_text(policy))); }

void ManualEntryTab::show_ai_failure(const std::string& message) {
  ai_button_->setEnabled(true);
  ai_status_->setText(qs(message.empty() ? std::string(manual::AI_FAILED_TEXT) : message));
  prompter().error(this, QStringLiteral("AI识别失败"),
                   message.empty() ? QStringLiteral("AI识别失败，请稍后再试。") : qs(message));
}

// Empty recognised fields leave what the merchant typed in place.
void ManualEntryTab::apply_ai_result(const std::string& job_id, const Json& result) {
  const manual::AiRecognizedFields f = model_.apply_ai_result(job_id, result);
  ai_button_->setEnabled(true);
  ai_status_->setText(QStringLiteral("AI识别已填入左侧，请确认后保存。"));
  if (!f.buyer_name.empty()) buyer_->setEditText(qs(f.buyer_name));
  if (!f.buyer_tax_id.empty()) tax_id_->setText(qs(f.buyer_tax_id));
  if (!f.buyer_email.empty()) email_->setEditText(qs(f.buyer_email));
  if (!f.note.empty()) note_->setPlainText(qs(f.note));
  // redraw_lines() restores the selection by row number, so without this an old selection would
  // land on whichever new line has that number.
  table_->setCurrentItem(nullptr);
  redraw_lines();
}

}  // namespace kavori::ui
