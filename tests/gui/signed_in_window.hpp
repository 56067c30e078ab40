#pragma once
// The client's window in its main shell, signed in with a saved session and
// the real sections, with no workers started.
#include "gui_test_support.hpp"
#include "ui/main_window.hpp"

#include <memory>

namespace kavori::test {

// The demo account's saved session, with a service address nobody answers.
inline void save_signed_in_session(ClientStore& store) {
  store.save_session({.base_url = "http://127.0.0.1:9",
                      .username = "demo",
                      .password = "kavori-demo",
                      .device_id = "dev-1",
                      .device_token = "token-1",
                      .account_name = "演示商户",
                      .remember_password = true});
}

inline ui::MerchantClientApp* open_signed_in_window(const std::shared_ptr<ClientStore>& store) {
  save_signed_in_session(*store);
  ui::AppHooks hooks = ui::client_app_hooks();
  hooks.start_workers_after_update_check = [](ui::MerchantClientApp&) {};
  return new ui::MerchantClientApp(store, hooks);
}

}  // namespace kavori::test
