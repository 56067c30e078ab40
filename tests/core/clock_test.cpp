#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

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
