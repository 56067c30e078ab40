#pragma once
// A remembered session of the sandbox's demo account, as a login leaves it.
#include "store/client_store.hpp"
#include "support/sandbox_process.hpp"

namespace kavori::test {

inline void save_sandbox_session(const ClientStore& store, const SandboxProcess& sandbox) {
  const auto device = sandbox.login();
  store.save_session({.base_url = sandbox.base_url(),
                      .username = "demo",
                      .password = "kavori-demo",
                      .device_id = device.device_id,
                      .device_token = device.device_token,
                      .account_name = "demo",
                      .remember_password = true});
}

}  // namespace kavori::test
