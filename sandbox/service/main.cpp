// kavori-sandbox: the merchant service, its object storage, the update host
// and the tax bureau's site, simulated on one loopback server.
#include "sandbox.hpp"

#include "../taxsite/taxsite.hpp"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#ifndef KAVORI_SANDBOX_VERSION
#define KAVORI_SANDBOX_VERSION "0.0.0"
#endif

namespace {

void usage() {
  std::cerr << "usage: kavori-sandbox --port PORT --state-dir DIR [--host HOST]\n"
               "                      [--tls-cert FILE --tls-key FILE] [--long-poll-seconds N]\n"
               "                      [--exit-on-stdin-eof]\n"
               "  --port 0 picks a free port. Prints \"kavori-sandbox ready <base-url>\" when it accepts\n"
               "  connections; stops on SIGINT or SIGTERM.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using kavori::sandbox::Sandbox;
  using kavori::sandbox::SandboxConfig;

  std::string host = "127.0.0.1";
  // -1 stands for "not given" and fails the range check below, while 0 stays a valid request for a
  // free port.
  int port = -1;
  std::string state_dir, tls_cert, tls_key;
  int long_poll_seconds = 25;
  bool exit_on_stdin_eof = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value it returns, so it must be called once per option. A missing value
    // ends the process here with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "kavori-sandbox: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--port")
        port = std::stoi(value());
      else if (arg == "--state-dir")
        state_dir = value();
      else if (arg == "--host")
        host = value();
      else if (arg == "--tls-cert")
        tls_cert = value();
      else if (arg == "--tls-key")
        tls_key = value();
      else if (arg == "--exit-on-stdin-eof")
        exit_on_stdin_eof = true;
      else if (arg == "--long-poll-seconds")
        long_poll_seconds = std::stoi(value());
      else if (arg == "--help" || arg == "-h") {
        usage();
        return 0;
      } else {
        std::cerr << "kavori-sandbox: unknown option " << arg << "\n";
        usage();
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "kavori-sandbox: bad value for " << arg << "\n";
      return 2;
    }
  }
  // Certificate and key must be given together or not at all; the != is true when just one of them
  // is empty.
  if (port < 0 || port > 65535 || state_dir.empty() || tls_cert.empty() != tls_key.empty() || long_poll_seconds < 0) {
    usage();
    return 2;
  }

  // Signals are taken by one waiting thread, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must run before any thread starts: threads inherit the mask, and sigwait needs the signals
  // blocked. In a thread without it, SIGINT or SIGTERM would end the process at once and skip the
  // orderly stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed would otherwise end the process.
  std::signal(SIGPIPE, SIG_IGN);

  bool tls = !tls_cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
    if (!ssl->is_valid()) {
      std::cerr << "kavori-sandbox: cannot use the TLS certificate or key\n";
      return 1;
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Long polls and stalled replies hold a worker each.
  server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  server->set_payload_max_length(64 * 1024 * 1024);

  // Binding comes before the Sandbox is built, because the base URLs in its configuration need the
  // real port, which for port 0 is known only now. Failure of either call becomes a value that the
  // check below catches.
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "kavori-sandbox: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  std::string scheme = tls ? "https" : "http";
  // A wildcard address can be listened on but is no destination for a client, so the URLs name the
  // loopback address instead.
  std::string service_host = (host == "0.0.0.0" || host == "::" || host == "localhost") ? "127.0.0.1" : host;
  std::string tax_host = (service_host == "127.0.0.1") ? "localhost" : service_host;
  SandboxConfig config;
  config.state_dir = state_dir;
  config.service_base_url = scheme + "://" + service_host + ":" + std::to_string(bound);
  config.tax_base_url = scheme + "://" + tax_host + ":" + std::to_string(bound);
  config.long_poll_seconds = long_poll_seconds;
  config.version = KAVORI_SANDBOX_VERSION;

  std::unique_ptr<Sandbox> sandbox;
  try {
    sandbox = std::make_unique<Sandbox>(config);
  } catch (const std::exception& e) {
    std::cerr << "kavori-sandbox: " << e.what() << "\n";
    return 1;
  }
  sandbox->register_routes(*server);
  kavori::sandbox::register_taxsite_routes(*server, std::filesystem::path(state_dir) / "taxsite", config.tax_base_url);
  server->set_error_handler([&sandbox](const httplib::Request& req, httplib::Response& res) {
    // Replies that already carry a body, such as a handler's own JSON error, are left as they are.
    if (!res.body.empty()) return;
    if (res.status == 404) sandbox->record_unrouted(req);
    kavori::sandbox::Json body = {{"ok", false},
                                  {"message", res.status == 404 ? "接口不存在: " + req.path : "请求无法处理。"},
                                  {"error", res.status == 404 ? "not_found" : "bad_request"}};
    res.set_content(kavori::sandbox::dump(body), "application/json; charset=utf-8");
  });

  std::atomic<bool> signalled{false};
  std::mutex listen_mutex;
  std::condition_variable listen_cv;
  bool listen_returned = false;
  // Runs the whole shutdown: waits for a signal, stops the sandbox, then the server. It uses
  // main's locals by reference, so main must join it before they go out of scope.
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    signalled = true;
    sandbox->stop();
    // A stop that comes before the accept loop runs would be lost: repeat it
    // until listening has ended.
    std::unique_lock<std::mutex> lock(listen_mutex);
    bool stopped = false;
    while (!listen_returned) {
      if (!stopped && server->is_running()) {
        server->stop();
        stopped = true;
      }
      // The wait releases the mutex, which lets main set listen_returned; after 20 ms at the
      // latest the conditions are looked at again.
      listen_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  });

  if (exit_on_stdin_eof) {
    // A launcher keeps our standard input open; when it dies, we end too.
    std::thread([] {
      char c;
      // Input is read and ignored. End of file gives 0 and an error -1, and both end the loop.
      while (read(0, &c, 1) > 0) {
      }
      // The signal goes to the process itself, so the end of input takes the same way out as
      // SIGTERM from outside. The thread is detached because its read may block for as long as the
      // process lives.
      kill(getpid(), SIGTERM);
    }).detach();
  }

  // A launcher can wait for this line: the socket is bound, the routes are registered, and
  // std::endl flushes the line even into a pipe.
  std::cout << "kavori-sandbox ready " << config.service_base_url << std::endl;
  std::cerr << "kavori-sandbox: service " << config.service_base_url << ", tax site " << config.tax_base_url
            << ", state " << state_dir << std::endl;
  // Blocks until the server is stopped or listening fails.
  bool ok = server->listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(listen_mutex);
    // Set under the mutex, so the signal thread cannot test the flag and start waiting between the
    // change and the notify.
    listen_returned = true;
  }
  listen_cv.notify_all();
  // After a signal this is the second call, so stop() has to bear being repeated.
  sandbox->stop();
  // Listening can also end without a signal: wake the waiting thread then.
  if (!signalled) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  std::cerr << "kavori-sandbox: stopped" << std::endl;
  return ok ? 0 : 1;
}
