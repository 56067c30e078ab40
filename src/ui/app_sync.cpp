/*
 * Connects the sync engine to the main window. env_from turns a WorkerContext into the SyncEnv
 * that the passes work from, and the hooks, the worker loops and the immediate pass get their
 * environment through it. The worker loops sit in a child object of the window, so each start
 * reaches the same set. In the other direction, the reactions registered here answer window events
 * with a notification or with a delayed return of heap memory.
 */
#include "ui/app_sync.hpp"

#include "core/background.hpp"
#include "core/heap_memory.hpp"
#include "mail/official_email.hpp"
#include "sync/sync_workers.hpp"
#include "sync/task_result_sync.hpp"
#include "ui/notification_stack.hpp"
#include "ui/palette.hpp"
#include "ui/style.hpp"
#include "ui/subject_filter.hpp"
#include "ui/ui_timers.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavori::ui {
namespace {

// The workers of one window live as long as the window's QObject tree.
class SyncController : public QObject {
 public:
  explicit SyncController(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("SyncController")); }
  sync::SyncWorkers workers;
};

// Finds the controller by object name among the window's direct children and creates it on the
// first call. The class has no Q_OBJECT macro, so the lookup rests on the name alone: no other
// direct child of the window may be called SyncController.
SyncController& controller(MerchantClientApp& app) {
  if (auto* c = app.findChild<SyncController*>(QStringLiteral("SyncController"), Qt::FindDirectChildrenOnly)) return *c;
  return *new SyncController(&app);
}

OfficialChannelEnv official_env(const sync::SyncEnv& env) { return {env.store, env.build_api, env.ui_queue}; }

sync::SyncEnv env_from(const WorkerContext& ctx) {
  sync::SyncEnv env;
  env.store = ctx.store;
  env.ui_queue = ctx.ui_queue;
  env.session_api = ctx.session_api;
  env.build_api = ctx.build_api;
  std::shared_ptr<ClientStore> store = ctx.store;
  // The filter is looked up at each call, not when the environment is built, so a long-lived
  // environment follows later changes of the setting. The captured shared pointer keeps the store
  // alive for as long as the callback exists.
  env.review_query_id = [store] { return subject_filter_query_id(*store, REVIEW_SUBJECT_FILTER_KEY); };
  env.tasks_query_id = [store] { return subject_filter_query_id(*store, TASKS_SUBJECT_FILTER_KEY); };
  // The pass hands in its own environment, so this callback and the next capture nothing and env
  // never holds a copy of itself.
  env.process_official_pdf_uploads = [](const sync::SyncEnv& e) { process_official_pdf_uploads(official_env(e)); };
  env.sync_official_email_quota = [](const sync::SyncEnv& e) { sync_official_email_quota(official_env(e)); };
  return env;
}

// Hands the heap memory of a sync pass back once the pass and the reloads it
// caused are over: a while after the last of its events, at most once a pass.
// The idle store connections' pages go first: they hold the last pages of the
// big lists the pass read, which the next pass reads from the file again.
class HeapTrim : public QObject {
 public:
  HeapTrim(QObject* parent, std::shared_ptr<ClientStore> store) : QObject(parent), store_(std::move(store)) {
    setObjectName(QStringLiteral("HeapTrim"));
  }
  // Each call cancels the waiting timer and starts a new one, so a burst of events ends in a
  // single trim. With the 2000 ms delay, events at 0, 500 and 1500 ms give one trim at about 3500
  // ms.
  void schedule() {
    ui_timers().cancel(pending_);
    pending_ = ui_timers().single_shot(HEAP_TRIM_AFTER_SYNC_MS, this, [store = store_] {
      // The work runs off the GUI thread and holds the store, not this object, so it may outlast
      // the window. The store lets go of its memory first, so that the following call can return
      // that as well.
      run_in_background([store] {
        if (store) store->release_idle_memory();
        return_free_heap_memory();
      });
    });
  }

 private:
  std::shared_ptr<ClientStore> store_;
  UiTimers::Id pending_ = 0;
};

QString request_buyer_name(const Json& request) {
  return QString::fromStdString(json_text(json_object_member(request, "buyer"), "name"));
}

}  // namespace

sync::SyncEnv sync_env_for(const MerchantClientApp& app) { return env_from(app.worker_context()); }

OfficialChannelEnv official_channel_env(const WorkerContext& ctx) { return {ctx.store, ctx.build_api, ctx.ui_queue}; }

void start_workers(MerchantClientApp& app) {
  std::shared_ptr<StopSignal> stop = app.stop_event();
  // A signal left set by an earlier stop is replaced first, because workers given a set signal
  // would take it as a request to end.
  if (stop->is_set()) stop = app.renew_stop_event();
  controller(app).workers.start(sync_env_for(app), stop);
}

void sync_and_refresh_async(const MerchantClientApp& app) {
  sync::SyncWorkers::run_startup_pass_async(sync_env_for(app));
}

void install_sync_hooks(AppHooks& hooks) {
  hooks.task_result_sync = [](const WorkerContext& ctx) { sync::sync_task_results(env_from(ctx)); };
  hooks.official_pdf_upload_sync = [](const WorkerContext& ctx) {
    process_official_pdf_uploads(official_channel_env(ctx));
  };
  hooks.refresh_official_email_status = [](MerchantClientApp& app) {
    app.set_official_email_status(
        QString::fromStdString(official_email_status_text(app.store(), OfficialStatusPlace::status_bar)));
  };
}

void register_sync_reactions(MerchantClientApp& app) {
  app.register_ui_reaction(ui_events::TOAST, [](MerchantClientApp& a, const Json& request) {
    // A request that arrives while the main shell is not shown, or whose payload is not an object,
    // is dropped without a notification.
    if (a.main_shell_shown() && request.is_object()) show_toast(a, request);
  });
  // The reactions below keep a bare pointer to this object. Its parent is the window they are
  // registered on, and all the listed event kinds share its one timer.
  auto* trim = new HeapTrim(&app, app.store_ptr());
  for (const char* kind : {ui_events::REFRESHED, ui_events::REFRESHED_FULL, ui_events::TASK_EVENTS_SYNCED,
                           ui_events::WAITING_TASKS_PULLED, ui_events::SIDEBAR_ANNOUNCEMENTS_SYNCED})
    app.register_ui_reaction(kind, [trim](MerchantClientApp&, const Json&) { trim->schedule(); });
}

QWidget* show_toast(MerchantClientApp& app, const Json& request) {
  // The toast has no parent, so the window does not own it; WA_DeleteOnClose frees it instead. The
  // returned pointer is therefore good only until the toast closes.
  auto* toast = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::Tool);
  toast->setObjectName(QStringLiteral("RequestToast"));
  toast->setAttribute(Qt::WA_DeleteOnClose);
  toast->setWindowTitle(QStringLiteral("新开票申请"));
  configure_client_style(toast);
  auto* layout = new QVBoxLayout(toast);
  layout->setContentsMargins(0, 0, 0, 10);
  auto* text =
      new QLabel(QStringLiteral("新开票申请\n%1\n金额: %2")
                     .arg(request_buyer_name(request), QString::fromStdString(json_text(request, "total_amount"))),
                 toast);
  text->setObjectName(QStringLiteral("ToastText"));
  text->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(text);
  auto* view = new QPushButton(QStringLiteral("查看"), toast);
  view->setObjectName(QStringLiteral("ToastView"));
  layout->addWidget(view, 0, Qt::AlignHCenter);
  // The parentless toast can outlive the window, so the click handler checks a guarded pointer
  // before it touches the window.
  QPointer<MerchantClientApp> owner(&app);
  QObject::connect(view, &QPushButton::clicked, toast, [toast, owner] {
    toast->close();
    if (!owner) return;
    // showNormal is kept to the minimized case, since it would also take a maximized window out of
    // that state.
    if (owner->isMinimized()) owner->showNormal();
    owner->raise();
    owner->activateWindow();
    owner->_show_section("review");
    sync_and_refresh_async(*owner);
  });
  show_stacked_notification(toast);
  ui_timers().single_shot(TOAST_CLOSE_MS, toast, [toast] { toast->close(); });
  return toast;
}

}  // namespace kavori::ui
