// The tasks section in the window: its factory and its UI event reactions.
#include "core/json.hpp"
#include "core/ui_events.hpp"
#include "mail/official_email.hpp"
#include "ui/app_sync.hpp"
#include "ui/tasks_tab.hpp"

namespace kavori::ui {

// Only stores a factory; the tab is built when the hook is called. Its callbacks hold app by
// reference, so app must outlive the tab, while the store is shared and the e-mail settings are
// loaded anew on each call.
void install_tasks_section(AppHooks& hooks) {
  hooks.tasks = [](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    auto store = app.store_ptr();
    auto* tab = new TasksTab(
        parent, store, app.api_factory(), [store] { return store->load_email_config(); }, app.data_dir(),
        [&app] { app.trigger_task_result_sync(); }, [&app] { app.trigger_official_pdf_upload_sync(); });
    // Each issued invoice of the official channel is reserved and queued on the runner's thread.
    tab->set_official_email_queue([env = official_channel_env(app.worker_context()), log = tab->log_function()](
                                      const TaskRecord& task, const std::string& pdf_path) {
      return queue_official_email_upload(env, task, pdf_path, log);
    });
    return tab;
  };
}

// Gives nullptr when the section is absent or of another type, so callers must check.
TasksTab* tasks_tab_of(const MerchantClientApp& app) { return dynamic_cast<TasksTab*>(app.section("tasks")); }

void tasks_section_reaction(MerchantClientApp& app, const std::string& kind, const Json& payload) {
  // Events that arrive before the main shell is shown are dropped here, not kept for later.
  if (!app.main_shell_shown()) return;
  TasksTab* tab = tasks_tab_of(app);
  if (!tab) return;
  if (kind == ui_events::TASK_NEW) {
    tab->reload_in_background();
    tab->_log("新任务已从审核同步到本地");
  } else if (kind == ui_events::TASK_SYNCED) {
    tab->_log("任务数据已同步到云端: " + json_value_text(payload));
  } else if (kind == ui_events::WAITING_TASKS_PULLED) {
    tab->reload_in_background();
    // A payload that is no object or lacks new_count counts as 0: the list still reloads, but no
    // message is logged. A new_count of 3 logs 3 tasks.
    const long long new_count =
        payload.is_object() && payload.contains("new_count") ? json_int_or_zero(payload["new_count"]) : 0;
    if (new_count > 0) tab->_log("已自动同步新开票任务 " + std::to_string(new_count) + " 条");
  } else if (kind == ui_events::TASK_EVENTS_SYNCED) {
    tab->reload_in_background();
  } else if (kind == ui_events::OFFICIAL_EMAIL_STATUS) {
    tab->refresh_official_email_status();
  } else if (kind == ui_events::OFFICIAL_EMAIL_UPLOADED) {
    tab->_log("官方代发PDF已上传并进入邮件发送队列: " + json_value_text(payload));
    tab->refresh_official_email_status();
  }
}

// Each reaction updates the tab first, then marks sync activity if asked to and the shell is
// shown. The status bar hook is outside that shell check, so it runs even when the tab ignored the
// event.
void register_tasks_reactions(MerchantClientApp& app) {
  auto with_sync_mark = [](const std::string& kind, bool mark) {
    return [kind, mark](MerchantClientApp& a, const Json& payload) {
      tasks_section_reaction(a, kind, payload);
      if (mark && a.main_shell_shown()) a._mark_sync_activity();
      // The status bar's official e-mail text follows the same two events.
      if ((kind == ui_events::OFFICIAL_EMAIL_STATUS || kind == ui_events::OFFICIAL_EMAIL_UPLOADED) &&
          a.hooks().refresh_official_email_status)
        a.hooks().refresh_official_email_status(a);
    };
  };
  // The kind is given twice and both must match: the first selects the event to listen for, the
  // second the branch taken in tasks_section_reaction. The flag is true for the three events that
  // report a finished sync or pull.
  app.register_ui_reaction(ui_events::TASK_NEW, with_sync_mark(ui_events::TASK_NEW, false));
  app.register_ui_reaction(ui_events::TASK_SYNCED, with_sync_mark(ui_events::TASK_SYNCED, true));
  app.register_ui_reaction(ui_events::WAITING_TASKS_PULLED, with_sync_mark(ui_events::WAITING_TASKS_PULLED, true));
  app.register_ui_reaction(ui_events::TASK_EVENTS_SYNCED, with_sync_mark(ui_events::TASK_EVENTS_SYNCED, true));
  app.register_ui_reaction(ui_events::OFFICIAL_EMAIL_STATUS, with_sync_mark(ui_events::OFFICIAL_EMAIL_STATUS, false));
  app.register_ui_reaction(ui_events::OFFICIAL_EMAIL_UPLOADED,
                           with_sync_mark(ui_events::OFFICIAL_EMAIL_UPLOADED, false));
}

}  // namespace kavori::ui
