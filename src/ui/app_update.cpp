/*
 * Carries an update from the start-up check to either the update wizard or normal work. The check
 * runs in the background and posts an event; handle_update_decision then chooses between repair,
 * forced update, optional update and no update. Work goes on through finish_startup_update_check,
 * which opens the gate, may start the workers and may schedule the full verification of the
 * installed files. When the wizard has started, the window closes instead. The flow shares a
 * replaceable UpdateSite and one UpdateController per window, which holds the stop signal, the
 * progress window and the cursor state.
 */
#include "ui/app_update.hpp"

#include "core/background.hpp"
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "core/ui_events.hpp"
#include "invoicing/invoicing_run.hpp"
#include "ui/app_sync.hpp"
#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/style.hpp"
#include "ui/ui_timers.hpp"
#include "ui/window_geometry.hpp"
#include "update_check/startup_check.hpp"
#include "update_check/update_state.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <iostream>

namespace kavori::ui {
namespace {

using update_check::UpdateDecision;

constexpr int PROGRESS_WIDTH = 400;
constexpr int PROGRESS_HEIGHT = 150;
// Must fit between the side margins of the progress window: 400 - 2 * 24 leaves 352 pixels, so 340
// fits.
constexpr int PROGRESS_WRAP_WIDTH = 340;

// Built on first use. set_update_site swaps the whole object, so a reference from update_site()
// may end with the swap; functions that pass the site on to a background thread take a copy.
std::shared_ptr<UpdateSite>& site_slot() {
  static std::shared_ptr<UpdateSite> site = std::make_shared<UpdateSite>(current_update_site());
  return site;
}

// Ends the waits of background update work when its window goes.
class UpdateController : public QObject {
 public:
  explicit UpdateController(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("UpdateController")); }
  ~UpdateController() override { stop->set(); }
  // Shared with the background work, which can still read the signal after the controller is gone.
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  // Becomes null by itself when the window is destroyed, for example together with its parent.
  QPointer<QWidget> progress;
  bool busy_cursor = false;
};

// Creates the controller on first use, even for callers that only read, which is why the const is
// cast away: attaching a child changes the window object. As with any QObject child, this belongs
// on the window's own thread.
UpdateController& controller(const MerchantClientApp& app) {
  auto* self = const_cast<MerchantClientApp*>(&app);
  if (auto* c = self->findChild<UpdateController*>(QStringLiteral("UpdateController"), Qt::FindDirectChildrenOnly))
    return *c;
  return *new UpdateController(self);
}

// The progress window ignores its close box; the flow closes it.
class UpdateProgressWindow : public QWidget {
 public:
  explicit UpdateProgressWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {}

 protected:
  // Because of this, close() leaves the window standing; close_progress hides and deletes it
  // instead.
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

void close_progress(MerchantClientApp& app) {
  UpdateController& c = controller(app);
  if (c.progress) {
    c.progress->hide();
    c.progress->deleteLater();
  }
  // deleteLater destroys the window only once control is back in the event loop. Clearing the
  // pointer now makes a show_update_progress call before that build a new window instead of
  // reusing the dying one.
  c.progress = nullptr;
}

void set_busy_cursor(MerchantClientApp& app, bool busy) {
  UpdateController& c = controller(app);
  // Qt keeps override cursors on a stack. The flag pairs each push with one pop: a second busy
  // call adds no further cursor, and a call to end a state that was never begun does not remove a
  // cursor set elsewhere.
  if (c.busy_cursor == busy) return;
  c.busy_cursor = busy;
  if (busy) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void close_window_later(MerchantClientApp& app) {
  QPointer<MerchantClientApp> owner(&app);
  // The delay lets the calling handler return before on_close runs.
  ui_timers().single_shot(UPDATE_CLOSE_DELAY_MS, &app, [owner] {
    if (owner) owner->on_close();
  });
}

fs::path staging_root(const MerchantClientApp& app) { return app.data_dir() / "updates"; }

bool local_test_release(const UpdateSite& site) {
  // The installed test comes first, so a development run never counts as a local test release.
  return site.installed && update_check::is_local_test_release_install(site.install_dir);
}

// Schedules the check of the installed files when it is due. The thread gets copies and shared
// pointers only, never the window, because it may still be waiting when the window goes. A clock
// set in the site is a bare pointer and has to outlive this work.
void run_full_verification_later(MerchantClientApp& app) {
  const UpdateSite site = update_site();
  if (!site.installed || local_test_release(site)) return;
  if (!update_check::full_verify_due(app.store())) return;
  std::shared_ptr<ClientStore> store = app.store_ptr();
  std::shared_ptr<const std::atomic<bool>> force = app._update_gate.force_flag();
  std::shared_ptr<StopSignal> stop = controller(app).stop;
  run_in_background([site, store, force, stop] {
    Clock& clock = site.clock ? *site.clock : default_clock();
    // Waits 45 seconds before the check starts; a wait that is cut short ends the run with nothing
    // verified.
    if (!clock.sleep_for(Millis(FULL_VERIFY_START_DELAY_MS), stop.get())) return;
    // Asked again after the wait, because a forced update may have begun or an abnormal result may
    // have been recorded in the meantime.
    if (force->load() || update_check::has_abnormal_update_verification(*store, VERSION, false)) return;
    update_check::FullVerifyOptions options;
    options.install_dir = site.install_dir;
    options.running_version = VERSION;
    options.fetch = site.fetch_manifest;
    options.clock = &clock;
    // Gives way to a forced update and to an invoicing run; the window's
    // end stops the wait (the process ends with it).
    options.pause = [force, stop] { return !stop->is_set() && (force->load() || invoicing_run_in_progress()); };
    update_check::run_full_verification(*store, options);
  });
}

void set_progress_message(MerchantClientApp& app, const QString& message) {
  // Changes the text only while a progress window exists, so a message that arrives after
  // close_progress does not bring one back. The current title is kept.
  if (UpdateController& c = controller(app); c.progress) show_update_progress(app, c.progress->windowTitle(), message);
}

}  // namespace

// fetch_manifest and clock stay empty here, which selects the defaults.
UpdateSite current_update_site() {
  UpdateSite site;
  site.installed = is_installed_run();
  site.install_dir = executable_path().parent_path();
  site.start_wizard = [](const update::WizardStartOptions& options) { return update::start_update_wizard(options); };
  site.maintain_runtime = [](const fs::path& install_dir, const fs::path& staging, const std::string& version) {
    update::maintain_updater_runtime(install_dir, staging, version);
  };
  return site;
}

UpdateSite& update_site() { return *site_slot(); }
void set_update_site(UpdateSite site) { site_slot() = std::make_shared<UpdateSite>(std::move(site)); }

bool is_local_test_release_install() { return local_test_release(update_site()); }

void install_update_hooks(AppHooks& hooks) {
  hooks.start_workers_after_update_check = start_workers_through_gate;
  hooks.startup_update_check = start_update_check_after_startup;
  hooks.updater_runtime_maintenance = start_updater_runtime_maintenance;
  hooks.record_launch_state = record_update_launch_state;
}

void register_update_reactions(MerchantClientApp& app) {
  app.register_ui_reaction(ui_events::UPDATE_DECISION_CHECKED, [](MerchantClientApp& a, const Json& payload) {
    handle_update_decision(a, UpdateDecision::from_json(payload));
  });
  app.register_ui_reaction(ui_events::UPDATE_CHECK_FINISHED,
                           [](MerchantClientApp& a, const Json&) { finish_startup_update_check(a); });
}

void start_update_check_after_startup(MerchantClientApp& app) {
  // The gate decides whether a check may begin; if it refuses, nothing is started or posted.
  if (!app._update_gate.begin_check()) return;
  // A local test release skips the check, but the gate must still open or its workers would wait
  // for good.
  if (is_local_test_release_install()) {
    finish_startup_update_check(app);
    return;
  }
  std::shared_ptr<ClientStore> store = app.store_ptr();
  std::shared_ptr<UiEventQueue> queue = app.ui_queue();
  // Read here on the window's thread, so that the background work needs no access to the window.
  // The result comes back through the queue as an event.
  const std::string base_url = app.build_api().base_url();
  run_in_background([store, queue, base_url] {
    update_check::StartupCheckEvent event = update_check::run_startup_update_check(*store, base_url, VERSION, false);
    queue->post(event.kind, event.payload);
  });
}

void start_workers_through_gate(MerchantClientApp& app) {
  // When the gate says no, the start is left to finish_startup_update_check, which starts the
  // workers if the opening asks for it.
  if (app._update_gate.ask_for_workers()) start_workers(app);
}

void finish_startup_update_check(MerchantClientApp& app) {
  const update_check::UpdateGate::Opening opening = app._update_gate.open();
  if (opening.start_workers) start_workers(app);
  if (opening.schedule_full_verify) run_full_verification_later(app);
}

// The order of the cases matters. An abnormal verification result comes before everything else,
// even when no update is on offer; then come no update, a required one and an optional one. The
// first and third never open the gate: they lead to the wizard or to closing the window.
void handle_update_decision(MerchantClientApp& app, const std::optional<UpdateDecision>& decision) {
  if (update_check::has_abnormal_update_verification(app.store(), VERSION, is_local_test_release_install())) {
    app._update_gate.set_force_update_active();
    if (decision) {
      UpdateDecision repair = *decision;
      // Turns whatever the check returned into a mandatory repair, even a decision with available
      // = false. Setting required also makes the failure path of start_update_flow close the
      // window rather than open the gate.
      repair.available = repair.required = repair.force_full_repair = true;
      repair.message = update_check::REPAIR_MESSAGE;
      if (prompter().ask(&app, qs(update_check::REPAIR_TITLE), qs(update_check::repair_prompt_text())) &&
          start_update_flow(app, repair))
        return;
    }
    // Reached without a decision, after a refusal, or when the flow could not start the wizard;
    // the client does not go on with files in this state.
    prompter().error(&app, qs(update_check::UNUSABLE_TITLE), qs(update_check::unusable_text()));
    close_window_later(app);
    return;
  }
  if (!decision || !decision->available) {
    finish_startup_update_check(app);
    return;
  }
  if (decision->required) {
    // Set before the dialog, so that a full verification that is waiting or running gives way
    // while the merchant decides.
    app._update_gate.set_force_update_active();
    if (prompter().ask(&app, qs(update_check::FORCED_TITLE),
                       qs(update_check::forced_update_text(*decision, VERSION))) &&
        start_update_flow(app, *decision))
      return;
    // Declining a required update ends the client, as does a flow that only opened the download
    // page.
    close_window_later(app);
    return;
  }
  // On acceptance the gate stays shut while the wizard is prepared; if that fails, the callback in
  // start_update_flow opens it.
  if (prompter().ask(&app, qs(update_check::OPTIONAL_TITLE),
                     qs(update_check::optional_update_text(*decision, VERSION))) &&
      start_update_flow(app, *decision))
    return;
  finish_startup_update_check(app);
}

// Returns true once the preparation is under way, not once the wizard runs; the outcome arrives
// later in the callback below, which then closes the window or carries on. False means that no
// preparation began and the download address was tried instead, so the caller must decide what
// follows.
bool start_update_flow(MerchantClientApp& app, const UpdateDecision& decision) {
  const UpdateSite site = update_site();
  if (decision.manifest_url.empty() || !site.installed) {
    open_update_url(app, decision);
    return false;
  }
  set_busy_cursor(app, true);
  show_update_progress(app, QStringLiteral("准备更新"), QStringLiteral("正在检查更新信息..."));

  update::WizardStartOptions options;
  options.wizard.install_dir = site.install_dir;
  options.wizard.staging_root = staging_root(app);
  options.wizard.manifest_url = decision.manifest_url;
  options.wizard.routes_url = decision.routes_url;
  options.wizard.full_manifest_url = decision.full_manifest_url;
  options.wizard.force_full_repair = decision.force_full_repair;
  options.wizard.download_url = decision.download_url;
  options.wizard.current_version = VERSION;
  options.wizard.target_version = decision.latest_version;
  QPointer<MerchantClientApp> owner(&app);
  GuiHandle gui(&app);
  // May be called from the background thread. The text is passed through the GUI handle, and the
  // window is checked only there, at the moment of use.
  options.progress = [gui, owner](const std::string& message) {
    gui([owner, message] {
      if (owner) set_progress_message(*owner, qs(message));
    });
  };

  // Carries an exception from the background thread to the callback as plain data: either started,
  // or the error text for the warning.
  struct Outcome {
    bool started = false;
    std::string error;
  };
  auto start = site.start_wizard;
  run_then_callback(
      &app,
      [start, options]() -> Outcome {
        try {
          start(options);
          return {true, {}};
        } catch (const std::exception& e) {
          return {false, e.what()};
        }
      },
      [owner, decision](Outcome outcome) {
        // The window may have closed during the preparation; then there is nothing left to update
        // or close.
        if (!owner) return;
        MerchantClientApp& a = *owner;
        if (outcome.started) {
          set_progress_message(a, QStringLiteral("正在启动更新程序..."));
          set_busy_cursor(a, false);
          // Nothing else records a finished repair: without this, every later
          // start of the repaired version would force the repair again. The
          // next start verifies the files anew instead.
          if (decision.force_full_repair) {
            a.store().set_setting(update_check::VERIFY_STATUS_KEY, update_check::STATUS_REPAIR_COMPLETED);
          }
          close_window_later(a);
          return;
        }
        // The progress window stays on top and ignores its close box, so it goes before the
        // warning appears.
        close_progress(a);
        set_busy_cursor(a, false);
        prompter().warning(&a, QStringLiteral("启动更新程序失败"),
                           qs(outcome.error) + QStringLiteral("\n\n将打开完整安装包下载地址。"));
        open_update_url(a, decision);
        // A required update, which includes a repair, ends the client even though the wizard
        // failed. After an optional one the gate opens and normal work begins.
        if (decision.required) {
          close_window_later(a);
        } else {
          finish_startup_update_check(a);
        }
      });
  return true;
}

void open_update_url(MerchantClientApp& app, const UpdateDecision& decision) {
  // The download address wins; the release notes page stands in when it is empty. With both empty
  // the merchant gets a warning and nothing is opened.
  const std::string url = decision.download_url.empty() ? decision.release_notes_url : decision.download_url;
  if (url.empty()) {
    prompter().warning(&app, QStringLiteral("缺少下载地址"),
                       QStringLiteral("服务器尚未配置客户端下载地址，请联系管理员。"));
    return;
  }
  prompter().open_url(qs(url));
}

void start_updater_runtime_maintenance(MerchantClientApp& app) {
  const UpdateSite site = update_site();
  // A site may leave maintain_runtime empty, and calling an empty std::function would throw.
  if (!site.installed || !site.maintain_runtime) return;
  const fs::path staging = staging_root(app);
  run_in_background([site, staging] {
    try {
      site.maintain_runtime(site.install_dir, staging, VERSION);
    } catch (const std::exception&) {
      // Its own log tells; the client goes on without it.
    }
  });
}

void record_update_launch_state(MerchantClientApp& app) {
  const UpdateSite site = update_site();
  if (!site.installed || local_test_release(site)) return;
  // A failed record is only logged, so it cannot keep the window from being constructed.
  try {
    update_check::record_update_launch_state(app.store(), VERSION);
  } catch (const std::exception& e) {
    std::cerr << "update launch state not recorded: " << e.what() << "\n";
  }
}

// Null while no progress window exists.
QWidget* update_progress_window(const MerchantClientApp& app) { return controller(app).progress.data(); }

// Builds the window on the first call and reuses it afterwards, so repeated calls only change the
// texts and bring it to the front.
QWidget* show_update_progress(MerchantClientApp& app, const QString& title, const QString& message) {
  UpdateController& c = controller(app);
  if (!c.progress) {
    auto* w = new UpdateProgressWindow(&app);
    w->setObjectName(QStringLiteral("UpdateProgress"));
    apply_style(w, QStringLiteral("Root.TFrame"));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(10);
    auto* heading = new QLabel(w);
    heading->setObjectName(QStringLiteral("UpdateProgressTitle"));
    heading->setFont(ui_font(11, true));
    layout->addWidget(heading);
    auto* text = new QLabel(w);
    text->setObjectName(QStringLiteral("UpdateProgressMessage"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setMaximumWidth(PROGRESS_WRAP_WIDTH);
    layout->addWidget(text, 1);
    w->setFixedSize(PROGRESS_WIDTH, PROGRESS_HEIGHT);
    center_child_window(&app, w, PROGRESS_WIDTH, PROGRESS_HEIGHT);
    c.progress = w;
  }
  QWidget* w = c.progress;
  w->setWindowTitle(title);
  // The labels are found by the object names given above and used without a null check, so both
  // places must keep the same names.
  w->findChild<QLabel*>(QStringLiteral("UpdateProgressTitle"))->setText(title);
  w->findChild<QLabel*>(QStringLiteral("UpdateProgressMessage"))->setText(message);
  w->show();
  w->raise();
  w->activateWindow();
  return w;
}

}  // namespace kavori::ui
