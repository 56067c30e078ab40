/*
 * Runs the sync loops on real threads and a real clock, then one background pass in the test
 * thread. The first test watches the live loop counters through start, logout and a second login;
 * the second makes API construction throw and reads the events the pass leaves behind.
 */
#include "sync/sync_workers.hpp"
#include "sync/sync_steps.hpp"
#include "sync_fixture.hpp"

#include <thread>

using namespace kavori;
using namespace kavori::sync;
using namespace std::chrono_literals;

namespace {

class SyncWorkersTest : public kavori::test::SyncFixture {
 protected:
  SyncWorkersTest() : SyncFixture(1) {}

  template <class Pred>
  bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    // The predicate is tried once more after the deadline, so a condition that comes true during
    // the last sleep still counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

TEST_F(SyncWorkersTest, EachLoginRunsExactlyOnePairOfLoops) {
  // Declared before workers, so the clock env_ points to is destroyed after them.
  RealClock real;
  env_.clock = &real;
  // The counters are static and shared by the process, so the test compares against a baseline
  // instead of zero.
  const int base_poll = SyncWorkers::live_poll_loops();
  const int base_sync = SyncWorkers::live_sync_loops();
  SyncWorkers workers;
  auto first = std::make_shared<StopSignal>();
  workers.start(env_, first);
  workers.start(env_, first);  // already running: nothing more
  ASSERT_TRUE(eventually([&] {
    return SyncWorkers::live_poll_loops() == base_poll + 1 && SyncWorkers::live_sync_loops() == base_sync + 1;
  }));

  // Logout while the long poll waits, then log in again at once.
  first->set();
  auto second = std::make_shared<StopSignal>();
  workers.start(env_, second);
  EXPECT_FALSE(second->is_set());
  ASSERT_TRUE(eventually([&] {
    return SyncWorkers::live_poll_loops() == base_poll + 1 && SyncWorkers::live_sync_loops() == base_sync + 1;
  }));

  // The new session's loops work: a new request arrives through its long poll.
  new_request("重新登录后公司");
  EXPECT_TRUE(eventually([&] { return store_->list_requests().size() == 1; }));
  second->set();
  EXPECT_TRUE(eventually([&] { return SyncWorkers::live_poll_loops() == base_poll; }));
}

TEST_F(SyncWorkersTest, AnErrorOutsideTheServiceDoesNotEndThePass) {
  // A failure that is no service error, as a busy database reading the session gives.
  env_.build_api = []() -> MerchantClientApi { throw std::runtime_error("database is locked"); };
  env_.session_api = env_.build_api;
  Json request = new_request("忙碌公司");
  store_->upsert_pending_requests(Json::array({request}));
  store_->queue_approval(json_text(request, "id"), Json::object());
  SyncWorkers::run_guarded(env_, run_background_sync_once);
  std::vector<std::string> errors;
  for (const auto& e : drain()) {
    if (e.kind == "error") errors.push_back(e.payload.get<std::string>());
  }
  // Comparing whole vectors fixes the order and the count: each step reports its own error and the
  // next one still runs.
  EXPECT_EQ(errors, (std::vector<std::string>{"同步失败: database is locked", "刷新失败: database is locked",
                                              "同步任务事件失败: database is locked",
                                              "同步等待开票任务失败: database is locked"}));
}

}  // namespace
