#pragma once
// MerchantClientApp: the client's one top-level window. It owns the store,
// the session record, the current API client, the UI event queue and the stop
// signal of the workers, and shows either the login view or the main shell
// (sidebar, status bar and the five sections).
#include "api/merchant_client_api.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/ui_event_queue.hpp"
#include "store/client_store.hpp"
#include "ui/section.hpp"
#include "update_check/update_gate.hpp"

#include <QDateTime>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;
class QCloseEvent;

namespace kavori::ui {

class LoginView;
class MerchantClientApp;

using ApiFactory = std::function<MerchantClientApi()>;

struct NavItem {
  const char* key;
  const char* label;
  const char* icon;
};
// The sidebar's buttons, top to bottom.
inline constexpr std::array<NavItem, 5> client_main_nav_items = {{
    {"manual", "手动新增", "＋"},
    {"review", "待审核申请", "▤"},
    {"tasks", "开票任务", "▣"},
    {"history", "历史订单", "◌"},
    {"settings", "设置", "◇"},
}};

// What a background thread may hold of the window: shared state only, never
// the window itself, so it stays valid after the window is gone.
struct WorkerContext {
  std::shared_ptr<ClientStore> store;
  std::shared_ptr<UiEventQueue> ui_queue;
  std::filesystem::path data_dir;
  // The window's current API client, and a fresh one from the current session.
  ApiFactory session_api;
  ApiFactory build_api;
  std::shared_ptr<StopSignal> stop;
};

// Builds one section inside the content body; nullptr keeps the empty frame.
using SectionFactory = std::function<ClientSection*(MerchantClientApp& app, QWidget* parent)>;

// What later parts of the client plug into the window. Every member may stay
// empty; the window then simply goes without it.
struct AppHooks {
  SectionFactory manual, review, tasks, history, settings;
  // Asked for after login and at start-up with a saved session; the update
  // gate starts the workers once the start-up update check allows it.
  std::function<void(MerchantClientApp&)> start_workers_after_update_check;
  // Clean-up of old invoice PDFs at start-up with a saved session.
  std::function<void(MerchantClientApp&)> start_pdf_cleanup;
  // Bodies of the two upload triggers; each call runs in the background.
  std::function<void(const WorkerContext&)> task_result_sync;
  std::function<void(const WorkerContext&)> official_pdf_upload_sync;
  // Timers of construction: the start-up update check (after 250 ms) and the
  // updater runtime maintenance (after 5000 ms); the launch-state record.
  std::function<void(MerchantClientApp&)> startup_update_check;
  std::function<void(MerchantClientApp&)> updater_runtime_maintenance;
  std::function<void(MerchantClientApp&)> record_launch_state;
  // Refreshes the status bar's official e-mail text.
  std::function<void(MerchantClientApp&)> refresh_official_email_status;
  // Registers further UI event reactions, at construction before the first view.
  std::function<void(MerchantClientApp&)> install_reactions;
};

// The hooks a window gets when none are given: those of the whole program
// (client_app_hooks, client_wiring.cpp) unless a test replaced them.
AppHooks& default_app_hooks();
// The program's wiring of sections, workers, reactions and timers.
AppHooks client_app_hooks();

// Starts reading the sidebar's logo on a worker, ahead of the window.
void prefetch_sidebar_logo();

// The computer's name as sent at login: "{name} 客户端", "Windows" for no name.
std::string login_device_name(const std::string& computer_name);

class MerchantClientApp : public QWidget {
 public:
  using Reaction = std::function<void(MerchantClientApp& app, const Json& payload)>;

  explicit MerchantClientApp(std::shared_ptr<ClientStore> store, AppHooks hooks = default_app_hooks(),
                             QWidget* parent = nullptr);
  ~MerchantClientApp() override;

  // -- state ------------------------------------------------------------------
  ClientStore& store() const { return *store_; }
  std::shared_ptr<ClientStore> store_ptr() const { return store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  SessionRecord session() const;
  // The current API client (rebuilt after login, logout and password changes).
  MerchantClientApi api() const;
  // A new client from the current session; callable from any thread.
  MerchantClientApi build_api() const;
  // The factory handed to the sections and the sync steps.
  ApiFactory api_factory() const;
  // Copies of the window's current client, callable from any thread.
  ApiFactory session_api_factory() const;
  WorkerContext worker_context() const;
  std::shared_ptr<UiEventQueue> ui_queue() const { return ui_queue_; }
  // The stop signal of the current workers; set by logout, password changes
  // and closing. A new set of workers takes a fresh one.
  std::shared_ptr<StopSignal> stop_event() const;
  std::shared_ptr<StopSignal> renew_stop_event();
  AppHooks& hooks() { return hooks_; }

  // -- views ------------------------------------------------------------------
  void show_login();
  void show_main();
  bool main_shell_shown() const { return shell_ != nullptr; }
  LoginView* login_view() const;
  QWidget* container() const { return container_; }
  void clear_container();

  // -- login and account --------------------------------------------------------
  void login();
  QWidget* open_register_dialog();
  QWidget* open_password_reset_page();
  // The login view's hidden base address, normalised, or the default.
  std::string login_base_url() const;
  void handle_password_changed(const std::string& new_password);
  void logout_after_password_change();
  void handle_remote_password_changed(const std::string& message);

  // -- main shell ---------------------------------------------------------------
  void _show_section(const std::string& key);
  std::string current_section() const { return current_section_; }
  // The section of a navigation key, built now when it is not built yet;
  // nullptr for an unknown key or without the main shell.
  ClientSection* section(const std::string& key) const;
  // Whether the section exists already. Only tasks is built before the first
  // paint; the others follow right after it, or on first use.
  bool section_built(const std::string& key) const;
  QPushButton* nav_button(const std::string& key) const;
  void refresh_subject_filter_controls();
  void _on_manual_entry_task_created();
  void _mark_sync_activity();
  void _render_sidebar_announcements();
  void set_official_email_status(const QString& text);
  // The server item: "服务器正常" after a successful call, otherwise the
  // error text with the time of the last success as its tooltip.
  void set_server_reached(bool reached);
  void trigger_task_result_sync();
  void trigger_official_pdf_upload_sync();
  void start_workers_after_update_check();
  void logout();
  void on_close();

  // -- UI events ----------------------------------------------------------------
  // Reactions by event kind (core/ui_events.hpp); a kind may have several,
  // run in the order of registration. Unknown kinds are taken out and
  // ignored. A reaction that requires the main shell does nothing while the
  // login view is shown.
  void register_ui_reaction(const std::string& kind, Reaction reaction, bool requires_main_shell = false);
  // Drains the queue once, then schedules the next drain in 300 ms.
  void process_ui_queue();
  // Drains without scheduling (what each drain does).
  int drain_ui_queue_once();
  // From now on a post into the empty queue drains it at once on the GUI
  // thread (a queued call); the timed drains stay as the fallback.
  void drain_when_posted();

  // Status bar labels (for sections and tests).
  QLabel* startup_sync_label() const { return startup_sync_label_; }
  QLabel* last_sync_label() const { return last_sync_label_; }
  QLabel* server_status_label() const { return server_status_label_; }
  QLabel* official_email_label() const { return official_email_label_; }
  QLabel* account_label() const { return account_label_; }
  QWidget* announcements_body() const { return announcements_body_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void reload_session_and_api();
  void show_main_shell();
  QWidget* build_sidebar(QWidget* parent);
  QWidget* build_status_bar(QWidget* parent);
  void build_sections(QWidget* body);
  void forget_sections();
  ClientSection* build_section(std::size_t index);
  void build_sections_after_first_paint();
  void build_next_waiting_section(unsigned generation);
  void style_nav_button(QPushButton* button, bool selected);
  void migrate_legacy_base_url();
  void schedule_drain(int ms);
  void forget_device(bool clear_saved_password);

  struct SessionState {
    mutable std::mutex mutex;
    SessionRecord session;
    std::shared_ptr<const MerchantClientApi> api;
  };

  std::shared_ptr<ClientStore> store_;
  std::filesystem::path data_dir_;
  AppHooks hooks_;
  std::shared_ptr<SessionState> session_state_ = std::make_shared<SessionState>();
  std::shared_ptr<UiEventQueue> ui_queue_ = std::make_shared<UiEventQueue>();
  mutable std::mutex stop_mutex_;
  std::shared_ptr<StopSignal> stop_event_ = std::make_shared<StopSignal>();
  std::map<std::string, std::vector<Reaction>> reactions_;
  bool closing_ = false;

 public:
  // The update gate in front of the workers; all its flags false at construction.
  update_check::UpdateGate _update_gate;

 private:
  QWidget* container_ = nullptr;
  QVBoxLayout* container_layout_ = nullptr;
  QPointer<LoginView> login_view_;
  QPointer<QWidget> shell_;
  // The five sections in their order of creation; a slot stays empty until
  // its section is built.
  struct SectionSlot {
    const char* key;
    const char* object_name;
    SectionFactory* factory;
    int margin;
    bool built = false;
    QPointer<ClientSection> section;
  };
  std::vector<SectionSlot> section_slots_;
  QPointer<QWidget> section_body_;
  unsigned shell_generation_ = 0;  // a new shell drops the waiting builds of the old one
  std::map<std::string, QPointer<QPushButton>> nav_buttons_;
  std::string current_section_;
  QPointer<QLabel> startup_sync_label_, last_sync_label_, official_email_label_, account_label_, server_status_label_;
  QDateTime last_server_success_;  // kept across shells: the tooltip of a new bar still knows it
  QPointer<QWidget> announcements_body_;
};

}  // namespace kavori::ui
