#pragma once
// ReviewTab: the review section ("待审核申请"). It lists the requests the store
// holds as awaiting review for the review subject filter, lets the merchant
// tick rows with mouse or keyboard, queues approvals locally and asks for an
// immediate sync, and opens a request in the request editor. Its status line
// also shows the background sync errors.
#include "api/merchant_client_api.hpp"
#include "core/json.hpp"
#include "core/ui_event_queue.hpp"
#include "store/client_store.hpp"
#include "ui/main_window.hpp"
#include "ui/request_editor.hpp"
#include "ui/section.hpp"
#include "ui/text_table_model.hpp"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QModelIndex;
class QTreeView;

namespace kavori::ui {

class RequestEditor;
class StatusLine;
class SubjectFilterRow;

// Settings key of the remembered column widths of the list.
inline constexpr const char* REVIEW_TABLE_KEY = "review.requests";
inline constexpr int REVIEW_TABLE_VISIBLE_ROWS = 18;
// Heading marks of the tick column.
inline const QString TICK_ON = QStringLiteral("☑");
inline const QString TICK_OFF = QStringLiteral("☐");
inline const QString TICK_SOME = QStringLiteral("◩");

// Status line texts.
inline const QString REVIEW_STATUS_WAITING = QStringLiteral("正在等待新申请...");
inline const QString REVIEW_STATUS_SYNCED = QStringLiteral("本地审核已同步到服务器。");
inline const QString REVIEW_STATUS_REQUEST_SAVED = QStringLiteral("订单修改已同步到 VPS。");
QString review_count_status(int count);         // "待审核: {count} 条   |   网络空闲时等待中..."
QString review_selected_count_text(int count);  // "已选择 {n} 个订单"
QString review_queued_status(int count);        // "已将 {n} 个订单加入审核队列，正在同步服务器。"

class ReviewTab : public ClientSection {
 public:
  // Column names of the list, left to right.
  static const QStringList COLUMNS;

  // sync_now starts an immediate sync (one start-up pass on a thread of its
  // own) and returns at once; it may be empty.
  ReviewTab(std::shared_ptr<ClientStore> store, ApiFactory api_factory, std::shared_ptr<UiEventQueue> ui_queue,
            std::function<void()> sync_now, QWidget* parent = nullptr);
  ~ReviewTab() override;

  // -- hooks of the main window ----------------------------------------------
  void on_subjects_changed() override;  // rebuild the filter row, reload
  void reload_list() override { reload_request_list(); }

  // -- operations ----------------------------------------------------------------
  void refresh_review_subject_filter_controls();
  // The filter's query id: empty for all subjects.
  std::string review_subject_filter_id() const;
  void on_review_subject_filter_changed(const std::string& value);
  // Reads the list and shows it; then the status line reads status_after
  // (shown at once too) or else the count, unless another text was set
  // meanwhile. Usually only the requests written since the last read are read
  // and parsed, at once when they are few; the whole list is read off the GUI
  // thread and shown when it arrives. `whole` reads every one (the periodic
  // full refresh does, so a clock set back cannot hide a change).
  enum class ReadScope { written_since, whole };
  void reload_request_list(const QString& status_after = {}, ReadScope scope = ReadScope::written_since);
  // Reloads started and not yet shown or overtaken (tests).
  bool reload_running() const { return reloads_in_flight_ > 0; }
  void load_requests_to_listbox(const std::vector<Json>& requests);
  void toggle_request_selection(const std::string& request_id);
  // Unticks one request (no refresh; the next reload shows it).
  void remove_from_selection(const std::string& request_id) { selected_request_ids_.erase(request_id); }
  void toggle_all_review_selection();
  void refresh_review_selection_state();
  void queue_selected_approval();
  // Opens the editor for the request (from the store, else as listed);
  // nullptr when neither has it.
  RequestEditor* open_request_editor(const std::string& request_id);
  // Sends the payload as a request save on a thread of its own; the outcome
  // arrives as UI event request_saved or error.
  void save_request_async(const std::string& request_id, const Json& payload);
  void start_immediate_sync();

  // Reactions of the UI events that concern the list (refreshed_full,
  // refreshed, synced, request_saved, error); other kinds are ignored.
  void handle_ui_event(const std::string& kind, const Json& payload);

  // A background message on the status line; it waits while the message of
  // the merchant's own last action is held (show_action_status).
  void set_status_text(const QString& text);
  void show_action_status(const QString& text);
  QString status_text() const;

  // -- state and widgets, for the window and tests ----------------------------
  ClientStore& store() const { return *store_; }
  // A listed request as last read, with local_status (parsed now: the list
  // keeps the stored text only); none when it is not listed.
  std::optional<Json> listed_request(const std::string& request_id) const;
  std::size_t listed_count() const;
  const std::set<std::string>& selected_request_ids() const { return selected_request_ids_; }
  // Ids of the rows, top to bottom.
  std::vector<std::string> row_ids() const;
  // Id of the focused row ("" when none).
  std::string focused_request_id() const;
  // First cell of the request's row (invalid when it is not listed).
  QModelIndex index_for(const std::string& request_id) const;
  QString tick_heading() const;
  QTreeView* tree() const { return tree_; }
  TextTableModel* model() const { return model_; }
  QLabel* counter_label() const { return counter_label_; }
  QLabel* status_label() const { return status_label_; }
  QPushButton* approve_button() const { return approve_button_; }
  QPushButton* sync_button() const { return sync_button_; }
  SubjectFilterRow* filter_row() const { return filter_row_; }
  RequestEditor* current_editor() const { return editor_; }

  // -- input handlers; true stops the toolkit's own handling -----------------
  bool on_review_tree_click(const QPoint& viewport_pos);
  bool on_review_heading_click();
  bool on_review_tree_space();
  bool on_review_tree_arrow(int direction);  // -1 up, +1 down
  bool on_review_tree_enter();
  bool on_review_tree_double_click(const QPoint& viewport_pos);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Listed;
  struct Shown;
  struct Loaded;
  // Where a reload starts from: the list shown, and the read it is up to date with.
  struct Base {
    std::shared_ptr<const Shown> shown;
    std::shared_ptr<const TextTableRows> rows;
    std::optional<std::string> subject;  // none: a given list, not a read
    std::string latest_stamp;
    bool by_stamp = false;
  };
  static Listed list_of(std::vector<Json> requests);
  static std::optional<Loaded> load_written(const ClientStore& store, const std::string& subject, const Base& base);
  static Loaded load(const ClientStore& store, const std::string& subject, Base base, ReadScope scope);
  void show_list(Listed listed);
  void apply_edits(Loaded& loaded);
  Shown& own_shown();
  void focus_row(int row);
  QWidget* dialog_parent();

  std::shared_ptr<ClientStore> store_;
  ApiFactory api_factory_;
  std::shared_ptr<UiEventQueue> ui_queue_;
  std::function<void()> sync_now_;

  // The requests the rows show, row by row, and the read they come from.
  std::shared_ptr<Shown> shown_;
  std::optional<std::string> shown_subject_;
  std::string shown_stamp_;
  bool shown_by_stamp_ = false;
  std::set<std::string> selected_request_ids_;
  unsigned long long reload_ticket_ = 0;
  int reloads_in_flight_ = 0;
  unsigned long long status_writes_ = 0;  // texts set on the status line so far

  QLabel* counter_label_ = nullptr;
  QPushButton* approve_button_ = nullptr;
  QPushButton* sync_button_ = nullptr;
  QWidget* filter_holder_ = nullptr;
  SubjectFilterRow* filter_row_ = nullptr;
  QTreeView* tree_ = nullptr;
  TextTableModel* model_ = nullptr;
  QLabel* status_label_ = nullptr;
  StatusLine* status_line_ = nullptr;
  QPointer<RequestEditor> editor_;
};

// -- wiring into the main window ------------------------------------------------

// The review section of the window, or nullptr while the login view is shown.
ReviewTab* review_tab(MerchantClientApp& app);

// Installs the review section's factory in hooks.review. sync_and_refresh_async
// is the window's immediate sync (one start-up pass on a new thread).
void install_review_section(AppHooks& hooks, std::function<void(MerchantClientApp&)> sync_and_refresh_async);

// Registers the window's reactions to refreshed_full (reload, then
// _mark_sync_activity), refreshed (reload, then show_toast for the first new
// request when given), synced, request_saved and error.
void register_review_reactions(MerchantClientApp& app,
                               std::function<void(MerchantClientApp&, const Json& request)> show_toast = {});

}  // namespace kavori::ui
