/*
 * Runs the application window: it loads the session, shows the login view or the main shell in one
 * container, and carries results from background threads to the widgets. Workers get a
 * WorkerContext with shared objects and client factories instead of the window, and post events to
 * a queue. A repeating timer drains that queue on the GUI thread and runs the reactions registered
 * for each event kind. Session and client sit together behind one mutex, because factories read
 * them from other threads. Features outside the window come in as hooks, each tested for being set
 * before it is called.
 */
#include "ui/main_window.hpp"

#include "core/background.hpp"
#include "ui/login_view.hpp"
#include "ui/palette.hpp"
#include "ui/style.hpp"
#include "ui/ui_timers.hpp"
#include "ui/window_geometry.hpp"

#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {
AppHooks& default_app_hooks() {
  // Made on the first call and returned by reference, so a change made through it is seen by later
  // callers.
  static AppHooks hooks = client_app_hooks();
  return hooks;
}

// The order matters: the session is loaded first, an outdated address is replaced next, and only
// then is the client built from it. The container must exist before a view is shown, and the
// reactions are registered before the first drain.
MerchantClientApp::MerchantClientApp(std::shared_ptr<ClientStore> store, AppHooks hooks, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("MerchantClientApp"));
  // The window deletes itself on closing, so it has to be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  data_dir_ = store_->data_dir();
  setWindowTitle(APP_NAME);
  apply_app_window_icon(this);
  configure_client_style(this);
  bind_window_geometry_persistence(this, *store_, "main", QStringLiteral("1180x760"), 1000, 680);
  // The window's own background (the palette's window colour) is painted
  // once; the frames it holds (container, shell, column, body) and the
  // sections are transparent: each would fill most of the window again with
  // the same colour.

  session_state_->session = store_->load_session();
  if (hooks_.record_launch_state) hooks_.record_launch_state(*this);
  migrate_legacy_base_url();
  session_state_->api = std::make_shared<const MerchantClientApi>(build_api());

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  container_ = new QFrame(this);
  container_->setObjectName(QStringLiteral("container"));
  container_layout_ = new QVBoxLayout(container_);
  container_layout_->setContentsMargins(0, 0, 0, 0);
  container_layout_->setSpacing(0);
  root->addWidget(container_);

  register_ui_reaction(
      ui_events::SIDEBAR_ANNOUNCEMENTS_SYNCED,
      [](MerchantClientApp& app, const Json&) { app._render_sidebar_announcements(); }, true);
  register_ui_reaction(
      ui_events::SERVER_REACHED,
      [](MerchantClientApp& app, const Json& payload) {
        // A payload that is not a boolean counts as not reached.
        app.set_server_reached(payload.is_boolean() && payload.get<bool>());
      },
      true);
  // Registered without the main-shell condition, so it also runs while the login view is up.
  register_ui_reaction(ui_events::PASSWORD_CHANGED, [](MerchantClientApp& app, const Json& payload) {
    app.handle_remote_password_changed(payload.is_string() ? payload.get<std::string>() : std::string());
  });
  // Reactions run in the order they were registered, so those a hook adds for the same kind come
  // after the ones above.
  if (hooks_.install_reactions) hooks_.install_reactions(*this);

  const SessionRecord s = session();
  // Both the id and the token are needed; with either missing the user has to log in, and the
  // cleanup and the workers are not started here.
  if (!s.device_id.empty() && !s.device_token.empty()) {
    show_main();
    if (hooks_.start_pdf_cleanup) hooks_.start_pdf_cleanup(*this);
    start_workers_after_update_check();
  } else {
    show_login();
  }

  schedule_drain(UI_QUEUE_FIRST_DRAIN_MS);
  // The hook is tested when the timer fires, not when it is set.
  ui_timers().single_shot(UPDATE_CHECK_DELAY_MS, this, [this] {
    if (hooks_.startup_update_check) hooks_.startup_update_check(*this);
  });
  ui_timers().single_shot(UPDATER_RUNTIME_MAINTENANCE_DELAY_MS, this, [this] {
    if (hooks_.updater_runtime_maintenance) hooks_.updater_runtime_maintenance(*this);
  });
}

MerchantClientApp::~MerchantClientApp() {
  // Workers must not outlive the window's session.
  stop_event()->set();
}

// -- state --------------------------------------------------------------------

LoginView* MerchantClientApp::login_view() const { return login_view_.data(); }

// Returns a copy made under the lock, so the caller can read it at leisure while another thread
// replaces the session.
SessionRecord MerchantClientApp::session() const {
  std::lock_guard lock(session_state_->mutex);
  return session_state_->session;
}

MerchantClientApi MerchantClientApp::api() const {
  std::lock_guard lock(session_state_->mutex);
  return *session_state_->api;
}

// Hands out copies of the client the session already has, whereas api_factory builds a new one on
// each call. It falls back to building when the session state is gone or holds no client yet.
ApiFactory MerchantClientApp::session_api_factory() const {
  std::weak_ptr<SessionState> state = session_state_;
  ApiFactory fresh = api_factory();
  return [state, fresh]() {
    if (auto locked = state.lock()) {
      std::lock_guard lock(locked->mutex);
      if (locked->api) return *locked->api;
    }
    // The lock has been released by this point, which matters because fresh() takes the same
    // mutex.
    return fresh();
  };
}

// The signal is the one current at this moment; a context made before renew_stop_event keeps the
// older one.
WorkerContext MerchantClientApp::worker_context() const {
  return {store_, ui_queue_, data_dir_, session_api_factory(), api_factory(), stop_event()};
}

MerchantClientApi MerchantClientApp::build_api() const { return api_factory()(); }

ApiFactory MerchantClientApp::api_factory() const {
  // Holds the shared session, not the window: safe from any thread, also
  // after the window is gone.
  std::weak_ptr<SessionState> state = session_state_;
  return [state]() {
    SessionRecord s;
    if (auto locked = state.lock()) {
      std::lock_guard lock(locked->mutex);
      s = locked->session;
    }
    // If the shared state is gone, the record is still empty, and the client gets the default
    // address with no device id or token.
    const std::string base = s.base_url.empty() ? default_base_url() : s.base_url;
    return MerchantClientApi(base, s.device_id, s.device_token, VERSION);
  };
}

std::shared_ptr<StopSignal> MerchantClientApp::stop_event() const {
  std::lock_guard lock(stop_mutex_);
  return stop_event_;
}

// The old signal is replaced but not set. Workers that hold it do not notice the change, so
// whoever wants them to stop must set it before calling this.
std::shared_ptr<StopSignal> MerchantClientApp::renew_stop_event() {
  std::lock_guard lock(stop_mutex_);
  stop_event_ = std::make_shared<StopSignal>();
  return stop_event_;
}

// The lock is taken twice and released in between, because build_api locks the same mutex to read
// the session. The new session must be in place before that call, or the client would be built
// from the old one.
void MerchantClientApp::reload_session_and_api() {
  SessionRecord fresh = store_->load_session();
  {
    std::lock_guard lock(session_state_->mutex);
    session_state_->session = std::move(fresh);
  }
  auto api = std::make_shared<const MerchantClientApi>(build_api());
  std::lock_guard lock(session_state_->mutex);
  session_state_->api = std::move(api);
}

void MerchantClientApp::migrate_legacy_base_url() {
  std::lock_guard lock(session_state_->mutex);
  // The setting and the session in memory change together, so that a later reload does not bring
  // the old address back.
  if (auto replacement = legacy_base_url_replacement(session_state_->session.base_url)) {
    store_->set_setting("base_url", *replacement);
    session_state_->session.base_url = *replacement;
  }
}

// -- views --------------------------------------------------------------------

void MerchantClientApp::clear_container() {
  // Deferred deletion: the caller may be a slot of a widget inside the
  // container (the settings section after a password change).
  const auto children = container_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  // Each child leaves the container at once although it is deleted later, so the next view does
  // not share the layout with it. It is hidden before losing its parent, since a widget without
  // one is a window of its own.
  for (QWidget* child : children) {
    container_layout_->removeWidget(child);
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
  login_view_ = nullptr;
  shell_ = nullptr;
  forget_sections();
  nav_buttons_.clear();
  current_section_.clear();
  // Reactions that arrive before the deferred deletion must not reach the old shell.
  startup_sync_label_ = last_sync_label_ = official_email_label_ = account_label_ = server_status_label_ = nullptr;
  announcements_body_ = nullptr;
}

void MerchantClientApp::show_login() {
  clear_container();
  auto* view = new LoginView(*this, container_);
  container_layout_->addWidget(view);
  view->show();
  login_view_ = view;
  view->username_entry()->setFocus();
}

void MerchantClientApp::show_main() {
  clear_container();
  show_main_shell();
}

// Sidebar and status bar are built before the e-mail status is refreshed, because
// set_official_email_status drops its text while there is no label. The sections must likewise
// exist before one of them is shown.
void MerchantClientApp::show_main_shell() {
  configure_client_style(this);
  auto* shell = new QFrame(container_);
  shell->setObjectName(QStringLiteral("main_shell"));
  container_layout_->addWidget(shell);
  shell_ = shell;
  auto* row = new QHBoxLayout(shell);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(build_sidebar(shell));

  auto* column = new QFrame(shell);
  column->setObjectName(QStringLiteral("content_column"));
  row->addWidget(column, 1);
  auto* col_layout = new QVBoxLayout(column);
  col_layout->setContentsMargins(0, 0, 0, 0);
  col_layout->setSpacing(0);
  col_layout->addWidget(build_status_bar(column));

  auto* body = new QFrame(column);
  body->setObjectName(QStringLiteral("content_body"));
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(20, 18, 20, 18);
  body_layout->setSpacing(0);
  col_layout->addWidget(body, 1);
  build_sections(body);
  if (hooks_.refresh_official_email_status) hooks_.refresh_official_email_status(*this);
  shell->show();
  _show_section("tasks");
}

void MerchantClientApp::style_nav_button(QPushButton* button, bool selected) {
  // A new style sheet polishes the button again; the same one is left alone.
  const QVariant styled = button->property("kvSelected");
  // A button not styled yet has no such property, and its empty value would read as false. Without
  // the validity test, an unselected button would miss its first styling.
  if (styled.isValid() && styled.toBool() == selected) return;
  const QString bg = selected ? UI_PRIMARY : UI_SIDEBAR;
  const QString fg = selected ? "#FFFFFF" : UI_TEXT;
  const QString active_bg = selected ? UI_PRIMARY_DARK : "#EAF2FF";
  const QString active_fg = selected ? "#FFFFFF" : UI_PRIMARY;
  button->setProperty("kvSelected", selected);
  button->setStyleSheet(
      QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; border-radius: 6px;"
                     " text-align: left; padding: 12px 18px; font-size: 11pt; }"
                     " QPushButton:hover, QPushButton:pressed { background-color: %3; color: %4; }")
          .arg(bg, fg, active_bg, active_fg));
}

// Gives nullptr for an unknown key and after clear_container has emptied the map.
QPushButton* MerchantClientApp::nav_button(const std::string& key) const {
  auto it = nav_buttons_.find(key);
  return it == nav_buttons_.end() ? nullptr : it->second.data();
}

void MerchantClientApp::_on_manual_entry_task_created() {
  if (ClientSection* tasks = section("tasks")) tasks->reload_list();
  _mark_sync_activity();
}

void MerchantClientApp::_mark_sync_activity() {
  // The labels are null while the login view is up, so each is tested before use.
  if (startup_sync_label_) startup_sync_label_->setText(QStringLiteral("✓ 启动已自动同步"));
  if (last_sync_label_) {
    const auto now = default_clock().wall_now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const QString hhmm = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm"));
    last_sync_label_->setText(QStringLiteral("最后同步 ") + hhmm);
  }
  if (hooks_.refresh_official_email_status) hooks_.refresh_official_email_status(*this);
}

void MerchantClientApp::set_server_reached(bool reached) {
  // The time is noted before the label is tested, so it is kept even when there is nothing to show
  // it on. After a success at 09:30:05, a later failure puts that time in the tooltip; with no
  // success so far it reads "--".
  if (reached) {
    const auto now = default_clock().wall_now().time_since_epoch();
    last_server_success_ =
        QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())
            .toLocalTime();
  }
  if (!server_status_label_) return;
  server_status_label_->setText(reached ? QStringLiteral("● 服务器正常") : QStringLiteral("● 服务器连接异常"));
  // Each long-poll answer tells the same again: restyling the label costs
  // the GUI thread more than the rest of the answer's work there.
  const QString style = QStringLiteral("color: %1;").arg(QLatin1String(reached ? UI_SUCCESS : UI_DANGER));
  if (server_status_label_->styleSheet() != style) server_status_label_->setStyleSheet(style);
  const QString last = last_server_success_.isValid()
                           ? last_server_success_.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           : QStringLiteral("--");
  server_status_label_->setToolTip(reached ? QString() : QStringLiteral("最后一次连接成功：") + last);
}

void MerchantClientApp::set_official_email_status(const QString& text) {
  if (!official_email_label_) return;
  official_email_label_->setText(text);
  // Never narrower than half the text: at most two lines in the bar's height.
  const int width = official_email_label_->fontMetrics().horizontalAdvance(text);
  official_email_label_->setMinimumWidth(text.isEmpty() ? 0 : width / 2 + 24);
}

void MerchantClientApp::trigger_task_result_sync() {
  if (!hooks_.task_result_sync) return;
  // The hook and the context are copied into the lambda, so the thread does not need the window.
  run_in_background([body = hooks_.task_result_sync, ctx = worker_context()] { body(ctx); });
}

void MerchantClientApp::trigger_official_pdf_upload_sync() {
  if (!hooks_.official_pdf_upload_sync) return;
  run_in_background([body = hooks_.official_pdf_upload_sync, ctx = worker_context()] { body(ctx); });
}

void MerchantClientApp::start_workers_after_update_check() {
  if (hooks_.start_workers_after_update_check) hooks_.start_workers_after_update_check(*this);
}

void MerchantClientApp::on_close() {
  // close() below leads to closeEvent, which sets the flag and the signal once more; doing so
  // twice changes nothing. The flag makes a repeated call return here.
  if (closing_) return;
  closing_ = true;
  stop_event()->set();
  close();
}

void MerchantClientApp::closeEvent(QCloseEvent* event) {
  // The window system can close the window without on_close, so the workers are told to stop here
  // as well.
  closing_ = true;
  stop_event()->set();
  event->accept();
}

// -- UI events --------------------------------------------------------------------

void MerchantClientApp::register_ui_reaction(const std::string& kind, Reaction reaction, bool requires_main_shell) {
  if (!reaction) return;
  // The wrapper asks for the shell when the event is delivered, not when the reaction is
  // registered. An event that arrives while the login view is up is therefore dropped for this
  // reaction and not kept for later.
  if (requires_main_shell) {
    reaction = [inner = std::move(reaction)](MerchantClientApp& app, const Json& payload) {
      if (app.main_shell_shown()) inner(app, payload);
    };
  }
  reactions_[kind].push_back(std::move(reaction));
}

namespace {

void dispose_payload(Json&& payload) {
  // A full refresh carries every pending request; freeing 10,000 of them
  // takes tens of milliseconds, which the window would not answer for.
  constexpr std::size_t LARGE_PAYLOAD_ELEMENTS = 256;
  // Only top-level elements are counted: an array of 256 goes to a background thread, while one of
  // 255 stays with the event and is freed in place. For an object, size() is the number of its
  // keys, however much they hold.
  if ((payload.is_array() || payload.is_object()) && payload.size() >= LARGE_PAYLOAD_ELEMENTS)
    run_in_background([spent = std::move(payload)]() mutable { spent = nullptr; });
}

}  // namespace

// Takes events until the queue is empty, so one posted by a reaction is still handled in the same
// call. The count includes events for which no reaction is registered. A reaction must not
// register another for its own kind while it runs, because push_back could move the vector this
// loop is walking.
int MerchantClientApp::drain_ui_queue_once() {
  int handled = 0;
  while (auto event = ui_queue_->take()) {
    ++handled;
    // A failing reaction ends only itself; the others of its kind still run.
    if (auto it = reactions_.find(event->kind); it != reactions_.end())
      for (const Reaction& reaction : it->second) run_contained([&] { reaction(*this, event->payload); });
    // Comes after the last reaction, as all of them read the same payload by reference.
    dispose_payload(std::move(event->payload));
  }
  return handled;
}

void MerchantClientApp::drain_when_posted() {
  // The wake function may be called on the posting thread, so it goes through the handle to drain
  // on the GUI thread. The timer's own rounds carry on beside it.
  ui_queue_->set_wake([gui = GuiHandle(this), this] { gui([this] { drain_ui_queue_once(); }); });
}

void MerchantClientApp::process_ui_queue() {
  drain_ui_queue_once();
  // The next round is set only after this one has finished, so slow reactions delay the timer and
  // do not pile up drains.
  schedule_drain(UI_QUEUE_DRAIN_MS);
}

void MerchantClientApp::schedule_drain(int ms) {
  ui_timers().single_shot(ms, this, [this] { process_ui_queue(); });
}

}  // namespace kavori::ui
