/*
 * Holds back the workers until open() is called: an earlier request is remembered and released
 * there once, unless a forced update is active.
 */
#include "update_check/update_gate.hpp"

namespace kavori::update_check {

bool UpdateGate::begin_check() {
  if (_update_check_started) return false;
  _update_check_started = true;
  return true;
}

bool UpdateGate::ask_for_workers() {
  if (_force_update_active) return false;
  if (_update_check_complete) return true;
  _start_workers_pending = true;
  return false;
}

UpdateGate::Opening UpdateGate::open() {
  Opening opening;
  _update_check_complete = true;
  if (_start_workers_pending && !_force_update_active) {
    _start_workers_pending = false;
    opening.start_workers = true;
  }
  opening.schedule_full_verify = !_force_update_active;
  return opening;
}

void UpdateGate::set_force_update_active() {
  _force_update_active = true;
  // The plain fields have no locking; other threads must read this atomic through force_flag().
  force_flag_->store(true);
}

}  // namespace kavori::update_check
