// The review section in the window: its factory and its UI event reactions.
#include "core/ui_events.hpp"
#include "ui/review_tab.hpp"

namespace kavori::ui {

// Null when the section is absent or of another type, so callers test it before use.
ReviewTab* review_tab(MerchantClientApp& app) { return dynamic_cast<ReviewTab*>(app.section("review")); }

// The hook keeps the sync function and copies it into each tab's callback, so it can build more
// than one section.
void install_review_section(AppHooks& hooks, std::function<void(MerchantClientApp&)> sync_and_refresh_async) {
  hooks.review = [sync = std::move(sync_and_refresh_async)](MerchantClientApp& app, QWidget* parent) -> ClientSection* {
    // The section lives inside the window, so holding the window is safe.
    MerchantClientApp* window = &app;
    std::function<void()> sync_now;
    // Without a sync function the callback stays empty, and the tab's start_immediate_sync then
    // does nothing.
    if (sync) sync_now = [window, sync] { sync(*window); };
    return new ReviewTab(app.store_ptr(), app.api_factory(), app.ui_queue(), std::move(sync_now), parent);
  };
}

// Each reaction looks the tab up when its event arrives instead of holding a pointer to it.
void register_review_reactions(MerchantClientApp& app,
                               std::function<void(MerchantClientApp&, const Json& request)> show_toast) {
  app.register_ui_reaction(ui_events::REFRESHED_FULL, [](MerchantClientApp& a, const Json& payload) {
    if (ReviewTab* tab = review_tab(a)) tab->handle_ui_event(ui_events::REFRESHED_FULL, payload);
    // Runs even when there is no review tab.
    a._mark_sync_activity();
  });
  app.register_ui_reaction(ui_events::REFRESHED, [show_toast](MerchantClientApp& a, const Json& payload) {
    ReviewTab* tab = review_tab(a);
    if (!tab) return;
    tab->handle_ui_event(ui_events::REFRESHED, payload);
    // Of several requests in the payload, just the first gets a toast, after the tab has been told
    // to reload.
    if (show_toast && payload.is_array() && !payload.empty()) show_toast(a, payload.front());
  });
  for (const char* kind : {ui_events::SYNCED, ui_events::REQUEST_SAVED, ui_events::ERROR_MESSAGE}) {
    // An owned copy for the handler, which runs long after this loop has ended.
    const std::string k = kind;
    app.register_ui_reaction(k, [k](MerchantClientApp& a, const Json& payload) {
      if (ReviewTab* tab = review_tab(a)) tab->handle_ui_event(k, payload);
    });
  }
}

}  // namespace kavori::ui
