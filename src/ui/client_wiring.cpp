// The one place where the program plugs its sections, workers, UI event
// reactions and start-up timers into the main window. Each later part of the
// client adds its own member here; an empty member leaves the window without it.
#include "ui/app_sync.hpp"
#include "ui/app_update.hpp"
#include "ui/history_orders_tab.hpp"
#include "ui/main_window.hpp"
#include "ui/manual_entry_tab.hpp"
#include "ui/review_tab.hpp"
#include "ui/settings_tab.hpp"
#include "ui/tasks_tab.hpp"

namespace kavori::ui {

AppHooks client_app_hooks() {
  AppHooks hooks;
  install_sync_hooks(hooks);
  install_update_hooks(hooks);
  install_review_section(hooks, [](MerchantClientApp& app) { sync_and_refresh_async(app); });
  install_tasks_section(hooks);
  install_settings_section(hooks);
  install_history_section(hooks);
  install_manual_section(hooks);
  hooks.install_reactions = [](MerchantClientApp& app) {
    register_sync_reactions(app);
    register_update_reactions(app);
    register_review_reactions(app, [](MerchantClientApp& a, const Json& request) { show_toast(a, request); });
    register_tasks_reactions(app);
    register_history_reactions(app);
  };
  return hooks;
}

}  // namespace kavori::ui
