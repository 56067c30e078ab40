#pragma once
// The update gate in front of the sync workers: they start only once the
// start-up update check has decided that the client may run.
#include <atomic>
#include <memory>

namespace kavori::update_check {

struct UpdateGate {
  bool _update_check_started = false;   // the start-up check has been started (once per process)
  bool _update_check_complete = false;  // the decision lets the client run normally
  bool _force_update_active = false;    // a forced update or repair is under way
  bool _start_workers_pending = false;  // the workers were asked for before the check was complete

  // True the first time only: the check is to be started now.
  bool begin_check();
  // The workers are asked for; true when they are to start now.
  bool ask_for_workers();

  struct Opening {
    bool start_workers = false;
    bool schedule_full_verify = false;
  };
  // The check's decision lets the client run.
  Opening open();

  void set_force_update_active();
  // The force flag for other threads (the verification's pause).
  std::shared_ptr<const std::atomic<bool>> force_flag() const { return force_flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> force_flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kavori::update_check
