// The one place where the program plugs its sections, workers, UI event
// reactions and start-up timers into the main window. Each later part of the
// client adds its own member here; an empty member leaves the window without it.
#include "ui/app_sync.hpp"
#include "ui/main_window.hpp"

namespace kavori::ui {

AppHooks client_app_hooks() {
  AppHooks hooks;
  install_sync_hooks(hooks);
  hooks.install_reactions = [](MerchantClientApp& app) { register_sync_reactions(app); };
  return hooks;
}

}  // namespace kavori::ui
