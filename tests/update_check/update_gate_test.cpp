/*
 * Takes a fresh UpdateGate in each test through the start-up sequence: a check begins, workers are
 * asked for and the gate opens. A request made before the opening only sets a pending flag, which
 * open() hands back once as start_workers. After the opening, ask_for_workers() answers true
 * directly. A forced update holds back both the workers and the full verification.
 */
#include "update_check/update_gate.hpp"

#include <gtest/gtest.h>

namespace kavori::update_check {
namespace {

TEST(UpdateGate, WorkersAskedBeforeTheCheckStartOnceWhenItOpens) {
  UpdateGate gate;
  EXPECT_TRUE(gate.begin_check());
  EXPECT_FALSE(gate.begin_check());  // once per process
  EXPECT_FALSE(gate.ask_for_workers());
  EXPECT_TRUE(gate._start_workers_pending);

  UpdateGate::Opening opening = gate.open();
  EXPECT_TRUE(opening.start_workers);
  EXPECT_TRUE(opening.schedule_full_verify);
  EXPECT_TRUE(gate._update_check_complete);
  EXPECT_FALSE(gate._start_workers_pending);

  // A second opening starts nothing more; a later login starts them at once.
  EXPECT_FALSE(gate.open().start_workers);
  EXPECT_TRUE(gate.ask_for_workers());
}

TEST(UpdateGate, OpeningWithoutWaitingWorkersStartsNone) {
  UpdateGate gate;
  UpdateGate::Opening opening = gate.open();
  EXPECT_FALSE(opening.start_workers);
  EXPECT_TRUE(opening.schedule_full_verify);
}

TEST(UpdateGate, AForcedUpdateKeepsTheWorkersAndTheVerificationBack) {
  UpdateGate gate;
  EXPECT_FALSE(gate.ask_for_workers());
  gate.set_force_update_active();
  EXPECT_TRUE(gate.force_flag()->load());
  EXPECT_FALSE(gate.ask_for_workers());
  UpdateGate::Opening opening = gate.open();
  EXPECT_FALSE(opening.start_workers);
  EXPECT_FALSE(opening.schedule_full_verify);
  // The refused opening leaves the request pending, unlike the normal opening, which clears it.
  EXPECT_TRUE(gate._start_workers_pending);
  EXPECT_FALSE(gate.ask_for_workers());
}

}  // namespace
}  // namespace kavori::update_check
