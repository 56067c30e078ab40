// The 30-day pull of the history section against a loopback service whose
// list holds entries that cannot be read. Real store file, real HTTP.
#include "api/local_server.hpp"
#include "api/merchant_client_api.hpp"
#include "history/history_orders.hpp"
#include "store/client_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace kavori;
using kavori::testing::LocalServer;

namespace {

TEST(HistoryPull, UnreadableEntriesAreLeftOutAndTheRestIsStored) {
  // The random suffix gives each run its own directory, so tasks left by an earlier run cannot
  // change the counts.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavori-history-pull-" + std::to_string(std::random_device{}()));
  {
    // The inner block ends the life of the store and the server before the directory is deleted
    // below.
    ClientStore store(dir / "client.db");
    LocalServer server;
    // Only h1 and h2 have a usable task_id. The entry without one, the plain string and the blank
    // id are the three skipped, and none of them may stop h2, which comes last, from being stored.
    const Json tasks = Json::array({Json{{"task_id", "h1"}, {"status", "success"}, {"invoice_number", "N1"}},
                                    Json{{"buyer_name", "无任务号"}, {"status", "success"}}, "not an object",
                                    Json{{"task_id", "  "}}, Json{{"task_id", "h2"}, {"status", "cancelled"}}});
    server.set_handler([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(dump_json(Json{{"tasks", tasks}}), "application/json");
    });
    const MerchantClientApi api(server.base_url(), "dev-1", "tok-1", "0.2.46");

    const history::HistoryPullResult pulled = history::pull_recent_history_tasks(api, store, "");
    EXPECT_EQ(pulled.merged, 2);
    EXPECT_EQ(pulled.skipped, 3);
    EXPECT_EQ(history::history_pull_done_text(pulled),
              "已从服务器同步最近30天历史任务 2 条，跳过无法读取的任务 3 条（缺少 task_id）");
    // With nothing skipped, the text drops the whole clause about unreadable tasks.
    EXPECT_EQ(history::history_pull_done_text({.merged = 4}), "已从服务器同步最近30天历史任务 4 条");
    ASSERT_TRUE(store.get_task("h1"));
    EXPECT_EQ(store.get_task("h1")->invoice_number, "N1");
    ASSERT_TRUE(store.get_task("h2"));
    EXPECT_EQ(store.get_task("h2")->status, "cancelled");
    EXPECT_EQ(store.list_all_tasks().size(), 2u);
  }
  // The error_code overload reports a failed removal without throwing, so cleanup cannot fail the
  // test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
