#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ScaledClock, ZeroFactorSkipsPausesButAdvancesTime) {
  kavori::ScaledClock clock(0.0);
  auto real_start = std::chrono::steady_clock::now();
  auto start = clock.now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(clock.sleep_for(60s));
  EXPECT_GE(clock.since(start), 6000s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST(ScaledClock, StopSignalEndsPause) {
  kavori::ScaledClock clock(1.0);
  kavori::StopSignal stop;
  std::thread setter([&] { stop.set(); });
  EXPECT_FALSE(clock.sleep_for(30s, &stop));
  setter.join();
  EXPECT_FALSE(clock.sleep_for(1ms, &stop));
}

TEST(RealClock, StoppedSleepReturnsAtOnce) {
  kavori::RealClock clock;
  kavori::StopSignal stop;
  stop.set();
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.sleep_for(10s, &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
}

TEST(ScaledClock, OneThreadsSkippedPauseDoesNotMoveAnothersTime) {
  kavori::ScaledClock clock(0.0);
  auto start = clock.now();
  std::thread sleeper([&] { clock.sleep_for(3600s); });
  sleeper.join();
  EXPECT_LT(clock.since(start), 60s);
  clock.advance(10s);
  EXPECT_GE(clock.since(start), 10s);
}

TEST(PauseInterrupt, StopCutsPausesOfEveryClockOnItsThreadOnly) {
  kavori::RealClock real;
  kavori::ScaledClock scaled(1.0);
  kavori::ScaledClock instant(0.0);
  for (kavori::Clock* clock : std::vector<kavori::Clock*>{&real, &scaled, &instant}) {
    kavori::StopSignal stop;
    kavori::PauseInterrupt interrupt(stop);
    EXPECT_TRUE(clock->sleep_for(1ms));  // not stopped yet: an ordinary pause
    // Another thread's pauses are not affected by this thread's scope.
    std::thread other([&] {
      stop.set();
      EXPECT_TRUE(clock->sleep_for(1ms));
    });
    // A waiting clock is cut at once; one that does not wait throws at its
    // next pause after the stop.
    bool cut = false;
    for (int i = 0; i < 1000000 && !cut; ++i) {
      try {
        clock->sleep_for(30s);
      } catch (const kavori::PauseInterrupted&) {
        cut = true;
      }
    }
    other.join();
    EXPECT_TRUE(cut);
  }
}

TEST(PauseInterrupt, ReleasedOrEndedScopeLetsPausesRun) {
  kavori::ScaledClock clock(0.0);
  kavori::StopSignal stop;
  stop.set();
  {
    kavori::PauseInterrupt interrupt(stop);
    EXPECT_THROW(clock.sleep_for(1s), kavori::PauseInterrupted);
    kavori::release_pause_interrupt();
    EXPECT_TRUE(clock.sleep_for(1s));
  }
  {
    kavori::PauseInterrupt interrupt(stop);
    EXPECT_THROW(clock.sleep_for(1s), kavori::PauseInterrupted);
  }
  EXPECT_TRUE(clock.sleep_for(1s));
  // An explicit stop signal still answers false instead of throwing.
  EXPECT_FALSE(clock.sleep_for(1s, &stop));
}

// Tests tear down with nullptr: the process keeps a working clock, the
// start-up one, instead of none.
TEST(DefaultClock, NullPutsTheStartUpClockBack) {
  auto scaled = std::make_shared<kavori::ScaledClock>(0.0);
  kavori::set_default_clock(scaled);
  EXPECT_EQ(&kavori::default_clock(), scaled.get());
  kavori::set_default_clock(nullptr);
  kavori::Clock& restored = kavori::default_clock();
  EXPECT_NE(&restored, scaled.get());
  const auto before = std::chrono::system_clock::now();
  const auto now = restored.wall_now();
  EXPECT_LT(std::chrono::abs(now - before), 5s);
}
