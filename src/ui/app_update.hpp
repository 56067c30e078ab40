#pragma once
// The client's side of updating inside the main window: the update gate in
// front of the workers, the start-up check and its decision, the dialogs
// and the progress window, the hand-over to the update wizard, the full
// verification of the installed files and the updater runtime's upkeep.
#include "ui/main_window.hpp"
#include "update/update_client.hpp"
#include "update_check/update_decision.hpp"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace kavori::ui {

inline constexpr int FULL_VERIFY_START_DELAY_MS = 45000;
inline constexpr int UPDATE_CLOSE_DELAY_MS = 100;

// How this program runs, as far as updating cares. Tests replace it to act
// as an installed build, or to watch the wizard start.
struct UpdateSite {
  bool installed = false;             // the installed executable, not a development run
  std::filesystem::path install_dir;  // the folder of the running executable
  std::function<update::WizardStart(const update::WizardStartOptions&)> start_wizard;
  std::function<void(const std::filesystem::path& install_dir, const std::filesystem::path& staging_root,
                     const std::string& version)>
      maintain_runtime;
  update::FetchJson fetch_manifest;  // of the full verification; empty: fetch_json
  Clock* clock = nullptr;            // the verification's waits; empty: default_clock()
};
// This process as it runs (installed or not, its folder, the real wizard start).
UpdateSite current_update_site();
UpdateSite& update_site();
void set_update_site(UpdateSite site);

// The hooks of the gate, the start-up check, the launch state and the
// runtime maintenance; and the reactions to the check's two events.
void install_update_hooks(AppHooks& hooks);
void register_update_reactions(MerchantClientApp& app);

// A local test release of the running program (never a development run).
bool is_local_test_release_install();

void start_update_check_after_startup(MerchantClientApp& app);
void start_workers_through_gate(MerchantClientApp& app);
void finish_startup_update_check(MerchantClientApp& app);
void handle_update_decision(MerchantClientApp& app, const std::optional<update_check::UpdateDecision>& decision);
bool start_update_flow(MerchantClientApp& app, const update_check::UpdateDecision& decision);
void open_update_url(MerchantClientApp& app, const update_check::UpdateDecision& decision);
void start_updater_runtime_maintenance(MerchantClientApp& app);
// The launch-state record of an installed build at construction.
void record_update_launch_state(MerchantClientApp& app);

// The progress window of an update preparation (made on first use).
QWidget* show_update_progress(MerchantClientApp& app, const QString& title, const QString& message);
QWidget* update_progress_window(const MerchantClientApp& app);

}  // namespace kavori::ui
