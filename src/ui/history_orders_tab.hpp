#pragma once
// HistoryOrdersTab: the finished invoice tasks of the local store, twenty to a
// page, searchable and filtered by invoice subject. From it the merchant opens
// a task's details, pulls the last 30 days from the service, exports the
// search, opens the statistics and sets how long invoice PDFs are kept. The paging, the pull and the retention live in
// history/; this file lays out the section and forwards its clicks.
#include "history/history_orders.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"
#include "ui/main_window.hpp"
#include "ui/section.hpp"
#include "ui/table_widgets.hpp"
#include "ui/tasks_tab.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kavori::ui {

class HistoryDetailDialog;
class HistoryStatisticsDialog;
class SubjectFilterRow;

inline constexpr std::array<TableColumn, 10> HISTORY_TABLE_COLUMNS = {{
    {"buyer_name", "购方名称", 160},
    {"product_names", "商品", 180},
    {"quantities", "数量", 80},
    {"unit_prices", "单价", 90},
    {"total_amount", "总金额", 90},
    {"invoice_number", "发票号码", 150},
    {"buyer_email", "邮箱", 180},
    {"status", "状态", 90},
    {"finished_at", "完成时间", 130},
    {"operation", "操作", 110},
}};
inline constexpr const char* HISTORY_TABLE_KEY = "history.orders";
inline constexpr const char* HISTORY_OPERATION_TEXT = "再次邮件发送";
inline constexpr int HISTORY_TABLE_VISIBLE_ROWS = 18;
inline constexpr int HISTORY_TABLE_ROW_HEIGHT = 25;

// The display texts of a row by column key.
std::map<std::string, std::string> history_row_values(const TaskRecord& task);

using HistoryLogFn = std::function<void(const std::string&)>;

class HistoryOrdersTab : public ClientSection {
 public:
  // log: the tasks section's log, called on the GUI thread.
  HistoryOrdersTab(QWidget* parent, std::shared_ptr<ClientStore> store, ApiFactory api_factory,
                   EmailConfigFn email_config, std::filesystem::path data_dir, HistoryLogFn log);

  // -- the window's hooks ---------------------------------------------------
  void on_shown() override { refresh(); }
  void on_subjects_changed() override;
  void reload_list() override { refresh(); }

  // Reads the page again; with reset from page 1.
  void refresh(bool reset_page = false);
  // A sync event's refresh: none while no task was written since the shown
  // page was read for the same search and page (the rows would be the same).
  void refresh_after_sync();
  // Reads of the page from the store so far (tests).
  unsigned long long page_reads() const { return page_reads_; }

  // -- the controls ---------------------------------------------------------
  void search() { refresh(true); }
  void clear_search();
  void previous_page();
  void next_page();
  // "从服务器同步最近30天历史任务"; the result arrives on the GUI thread.
  void pull_recent_tasks();
  // "导出Excel": the current search, every page, to a file picked in the save
  // box; written off the GUI thread, the result arrives on it.
  void export_excel();
  // "统计": the statistics of the issued invoices, first for the section's subject.
  HistoryStatisticsDialog* open_statistics();
  // "设置": the retention input box.
  void open_retention_dialog();
  // A click in the operation column: the invoice again to the task's own address.
  void resend_from_row(const std::string& task_id);
  // Opens the details of a visible task; nullptr for an unknown id.
  HistoryDetailDialog* open_detail_dialog(const std::string& task_id);

  // -- state and widgets (tests, screenshots) -------------------------------
  int current_page() const { return current_page_; }
  const std::vector<TaskRecord>& visible_tasks() const { return visible_tasks_; }
  const TaskRecord* visible_task(const std::string& task_id) const;
  QLabel* page_label() const { return page_label_; }
  QComboBox* search_combo() const { return search_combo_; }
  QLineEdit* keyword_entry() const { return keyword_entry_; }
  QTreeWidget* table() const { return table_; }
  SubjectFilterRow* subject_filter() const { return filter_row_; }
  QPushButton* button(const QString& text) const;
  // Row texts by column key, in table order, with the row's task_id.
  std::vector<std::map<std::string, QString>> table_rows() const;
  bool pull_running() const { return pull_running_; }
  bool export_running() const { return export_running_; }
  // Limits and clock of the SMTP sends (tests).
  void set_smtp_options(SmtpOptions options) { smtp_options_ = options; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  QWidget* build_title_bar();
  QWidget* build_search_row();
  void build_table();
  void fill_table();
  void on_filter_changed(const std::string& value);
  history::HistoryQuery current_query() const;
  // What happens after a send, before its result box: success and target
  // address, and the configuration the send went out with.
  using SentFn = std::function<void(bool sent, const std::string& target, const EmailConfigRecord& config)>;
  // Sends the task's invoice again (to recipient when given) and shows the
  // result over parent; false when a check stopped it.
  bool send_invoice(QWidget* parent, const TaskRecord& task, std::optional<std::string> recipient,
                    const std::string& delivery_type, SentFn sent = {});
  void change_address_and_send(HistoryDetailDialog& dialog);

  std::shared_ptr<ClientStore> store_;
  ApiFactory api_factory_;
  EmailConfigFn email_config_;
  std::filesystem::path data_dir_;
  HistoryLogFn log_;

  int current_page_ = 1;
  // What the shown page was read from: the store's task change count taken
  // before the read, the search and the page.
  struct PageInputs {
    std::uint64_t task_changes = 0;
    std::string subject_id, search_field, keyword;
    int page = 1;
    bool operator==(const PageInputs&) const = default;
  };
  PageInputs page_inputs() const;
  std::optional<PageInputs> shown_inputs_;
  unsigned long long page_reads_ = 0;
  std::vector<TaskRecord> visible_tasks_;
  std::map<std::string, size_t> visible_index_;
  bool pull_running_ = false;
  bool export_running_ = false;
  SmtpOptions smtp_options_{};

  SubjectFilterRow* filter_row_ = nullptr;
  QComboBox* search_combo_ = nullptr;
  QLineEdit* keyword_entry_ = nullptr;
  QLabel* page_label_ = nullptr;
  QTreeWidget* table_ = nullptr;
};

// Installs the section and the start-up PDF clean-up into the window's hooks.
void install_history_section(AppHooks& hooks);
HistoryOrdersTab* history_tab_of(const MerchantClientApp& app);
// The start-up clean-up: reads the retention, deletes in the background and
// writes the result to the tasks section's log.
void cleanup_history_pdfs_on_startup(MerchantClientApp& app);
// Refreshes the section after the sync events that bring tasks, beside the
// tasks section's own reactions to them.
void register_history_reactions(MerchantClientApp& app);

}  // namespace kavori::ui
