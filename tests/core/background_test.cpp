// Background jobs: results come back on the GUI thread, to live contexts only,
// and failures stay contained.
#include "core/background.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavori {
namespace {

// The statics are built on the first call and live until the process ends, because
// QCoreApplication keeps using argc and argv for as long as it exists. The thread making that
// first call becomes the GUI thread the tests compare against.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "background_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop by hand until done() holds, since a callback queued for this thread is
// delivered only while its events are processed; blocking here instead would keep it from
// arriving. Answers false once timeout_ms has passed, so a lost callback fails the test and does
// not hang it.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::yield();
  }
  return true;
}

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }
};

TEST_F(BackgroundTest, ResultReachesTheCallbackOnTheGuiThread) {
  QObject context;
  const auto gui = std::this_thread::get_id();
  std::thread::id job_thread, done_thread;
  std::string result;
  run_then_callback(
      &context,
      [&job_thread] {
        job_thread = std::this_thread::get_id();
        return std::string("pulled 3");
      },
      [&](std::string r) {
        done_thread = std::this_thread::get_id();
        result = std::move(r);
      });
  ASSERT_TRUE(wait_until([&] { return !result.empty(); }));
  EXPECT_EQ(result, "pulled 3");
  EXPECT_NE(job_thread, gui);
  EXPECT_EQ(done_thread, gui);

  bool void_done = false;
  run_then_callback(
      &context, [] {}, [&] { void_done = true; });
  EXPECT_TRUE(wait_until([&] { return void_done; }));
}

TEST_F(BackgroundTest, CallbackIsDroppedWhenTheContextIsGoneFirst) {
  auto context = std::make_unique<QObject>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The callback gets the test's strong reference by move, so watch expires once no copy of the
  // callback is left.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool called = false;
  run_then_callback(
      context.get(),
      [released] {
        released.wait();
        return 1;
      },
      [&called, token = std::move(token)](int) { called = true; });
  // The job is still blocked at this point, so the context is certain to be gone before there is a
  // result to deliver.
  context.reset();
  release.set_value();
  // The callback is destroyed once its delivery has been handled.
  ASSERT_TRUE(wait_until([&] { return watch.expired(); }));
  EXPECT_FALSE(called);

  // A handle to a gone context drops what it is given.
  auto gone = std::make_unique<QObject>();
  // The handle is made while its object lives and used after it has gone; the marker shows that
  // the dropped function is destroyed and not kept waiting.
  GuiHandle handle(gone.get());
  gone.reset();
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> marker_watch = marker;
  bool ran = false;
  handle([&ran, marker = std::move(marker)] { ran = true; });
  ASSERT_TRUE(wait_until([&] { return marker_watch.expired(); }));
  EXPECT_FALSE(ran);
}

TEST_F(BackgroundTest, EscapedFailuresAreContainedAndReported) {
  QObject context;
  struct Case {
    const char* name;
    bool job_throws;
    bool callback_throws;
    const char* message;
  };
  const Case cases[] = {
      {"job", true, false, "job broke"},
      {"callback", false, true, "callback broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // Both parts hold the token; it expires once each has ended and reported.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool callback_ran = false;
    run_then_callback(
        &context,
        [&c, token] {
          if (c.job_throws) throw std::runtime_error(c.message);
          return 0;
        },
        [&, token](int) {
          callback_ran = true;
          if (c.callback_throws) throw std::runtime_error(c.message);
        });
    // The test's own reference has to go too, or watch could never expire.
    token.reset();
    const bool ended = wait_until([&] { return watch.expired(); });
    // Later work still runs: one failure takes nothing else down.
    bool after_ran = false;
    run_then_callback(
        &context, [] { return 0; }, [&](int) { after_ran = true; });
    const bool after = wait_until([&] { return after_ran; });
    // The captured output is taken before the first ASSERT, which could otherwise leave the test
    // with stderr still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(after);
    // A job that throws has no result to hand on: callback_ran is false in the first case and true
    // in the second.
    EXPECT_EQ(callback_ran, !c.job_throws);
    EXPECT_NE(err.find("kavori: failure escaped at "), std::string::npos) << err;
    EXPECT_NE(err.find("background_test.cpp"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST_F(BackgroundTest, LongLivedJobsDoNotHoldOthersBack) {
  QObject context;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Twice the number of hardware threads, at least 8: 16 threads give 32 blockers, and a count of
  // 0, which means unknown, gives 8. A pool with one thread per core would be full before the last
  // job.
  const int blockers = std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  // Held by shared_ptr because the jobs are not waited for and may still use the counter after the
  // test has returned.
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < blockers; ++i) {
    run_in_background([released, started] {
      ++*started;
      released.wait();
    });
  }
  bool done = false;
  run_then_callback(
      &context, [] { return 7; }, [&](int v) { done = v == 7; });
  // All blockers run at once, and the last job still gets its turn.
  const bool finished = wait_until([&] { return done && started->load() == blockers; });
  release.set_value();
  EXPECT_TRUE(finished) << started->load() << " of " << blockers << " running";
}

}  // namespace
}  // namespace kavori
