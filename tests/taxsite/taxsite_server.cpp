/*
 * Runs the simulated tax site's HTTP server on a background thread for the lifetime of one object.
 * The constructor binds a port, registers the routes and then starts listening; the destructor
 * stops the server and joins the thread.
 */
#include "taxsite_server.hpp"

#include "taxsite/taxsite.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kavori::testing {

struct TaxSiteServer::Runner {
  std::thread thread;
};

TaxSiteServer::TaxSiteServer(const std::filesystem::path& state_dir)
    : server_(std::make_unique<httplib::Server>()), runner_(std::make_unique<Runner>()) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("tax site test server: no free port");
  // Binding has to come first, because base_url() reads port_.
  kavori::sandbox::register_taxsite_routes(*server_, state_dir, base_url());
  runner_->thread = std::thread([this] { server_->listen_after_bind(); });
  // Bounded wait for the listener thread to start accepting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

TaxSiteServer::~TaxSiteServer() {
  // Stopping makes listen_after_bind() return, so the join below can finish.
  server_->stop();
  if (runner_->thread.joinable()) runner_->thread.join();
}

std::string TaxSiteServer::base_url() const { return "http://localhost:" + std::to_string(port_); }

}  // namespace kavori::testing
