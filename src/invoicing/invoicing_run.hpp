#pragma once
// One automatic invoicing run as the tasks section starts it: the official
// quota check, the browser, the runner, the run, and always the end. Runs on
// a background thread; what it reports goes through RunEvents.
#include "api/merchant_client_api.hpp"
#include "invoicing/auto_invoice_runner.hpp"
#include "invoicing/browser_manager.hpp"
#include "mail/email_sender.hpp"
#include "store/client_store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kavori {

using ApiFactoryFn = std::function<MerchantClientApi()>;
using BrowserManagerFactory =
    std::function<std::shared_ptr<BrowserManager>(const std::string& tax_url, const std::filesystem::path& profile)>;

// What the section and its runs share: the browser manager (made on first
// need) and the runner of the run in progress.
struct RunShared {
  mutable std::mutex mutex;
  std::shared_ptr<BrowserManager> manager;
  std::shared_ptr<AutoInvoiceRunner> runner;
};

// Resolves the tax site for the filter and builds a manager for it; none
// without a URL. May call the service.
std::shared_ptr<BrowserManager> make_browser_manager(const ClientStore& store, const ApiFactoryFn& api_factory,
                                                     const std::string& subject_id,
                                                     const std::filesystem::path& data_dir,
                                                     const BrowserManagerFactory& factory,
                                                     const std::function<void(const std::string&)>& log);

// Everything one run needs, copied when it starts.
struct RunRequest {
  std::shared_ptr<ClientStore> store;
  ApiFactoryFn api_factory;
  EmailConfigRecord email_config;
  std::filesystem::path data_dir;
  std::string subject_id;
  TaxSiteFlow flow;
  OfficialEmailFn official_queue;
  SmtpOptions smtp_options;
  std::shared_ptr<RunShared> shared;
  std::function<std::shared_ptr<BrowserManager>()> create_manager;
  std::function<void(const std::string&)> log;
  // The watch on the tax site's login (none: no watch).
  SessionWatch session_watch;
  // A task's failure line with the folder of its evidence (the plain log when empty).
  EvidenceLogFn log_evidence;
};

// Reports of a run, called on its thread. Every member may stay empty.
struct RunEvents {
  std::function<void()> quota_passed;    // the official quota suffices
  std::function<void()> browser_opened;  // Chrome answers
  std::function<void()> task_changed;    // a task of the run was written
  std::function<void()> results_ready;   // the run ended; results may be uploaded
  std::function<void()> finished;        // always last
  LoginPauseFn login_paused;             // a lost login paused the run (true), the pause ended (false)
  std::function<void(const std::string& title, const std::string& text)> warn;
};

// On the official channel, every waiting task with an address needs one
// message of quota. Returns the refusal text, empty when the run may go on.
std::string check_official_quota(const RunRequest& request, const RunEvents& events);

// The whole run; returns when it has ended and finished was reported.
void run_invoicing(const RunRequest& request, const RunEvents& events);

// True while a run of this process is under way; callable from any thread
// (background work that must give way to a run asks it).
bool invoicing_run_in_progress();

}  // namespace kavori
