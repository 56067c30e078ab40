// The manual-entry form's service and store work against the real sandbox
// service and a real store file (no widgets).
#include "manual/entry_service.hpp"
#include "manual/entry_model.hpp"
#include "support/sandbox_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace kavori::manual {
namespace {

// Checks the functions that stand between the form, the service and the local store: loading the
// reference lists, creating a task and looking up buyers. Each test gets its own sandbox login and
// its own database file, so caches and pending tasks start empty. Lists travel from the service
// through load_manual_bootstrap() into the caches and the outcome, and a payload built from them
// goes back through create_manual_entry_task(). Faults make one endpoint fail, and the tests then
// compare what the caller is told with what the store holds.
constexpr const char* BOOTSTRAP = "/api/client/manual-entry/bootstrap/";
constexpr const char* CREATE = "/api/client/manual-entry/tasks/create/";

class EntryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs that overlap on one machine out of each other's database.
    dir_ = std::filesystem::temp_directory_path() / ("kavori-manual-" + std::to_string(std::random_device{}()));
    store_ = std::make_unique<ClientStore>(dir_ / "client.db");
    const auto login = sandbox_.login();
    api_ = std::make_unique<MerchantClientApi>(sandbox_.base_url(), login.device_id, login.device_token, "0.2.46");
  }
  void TearDown() override {
    // The store must be gone before its directory is removed, since some platforms refuse to
    // delete an open file. The error_code form keeps a failed removal from throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A complete form from the service's lists: the default subject and product,
  // one line at 66.
  Json valid_payload(const std::string& buyer) {
    const BootstrapOutcome outcome = load_manual_bootstrap(*store_, *api_);
    ManualEntryModel model;
    model.apply_lists(outcome.lists.subjects, outcome.lists.products, outcome.lists.qrcodes);
    model.replace_line(0, manual_entry_edited_line(model.selected_default_product(), "", "", "1", "66", ""));
    return model.payload(buyer, "91340100MA2SERVIC1", "", "");
  }

  test::SandboxProcess sandbox_;
  std::filesystem::path dir_;
  std::unique_ptr<ClientStore> store_;
  std::unique_ptr<MerchantClientApi> api_;
};

TEST_F(EntryServiceTest, BootstrapFillsTheCachesAndAnswersTheListsAndThePolicy) {
  EXPECT_TRUE(cached_reference_lists(*store_).products.empty());
  const BootstrapOutcome outcome = load_manual_bootstrap(*store_, *api_);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.lists.subjects.size(), 2u);
  EXPECT_EQ(outcome.lists.products.size(), 3u);
  EXPECT_EQ(outcome.lists.qrcodes.size(), 2u);
  EXPECT_EQ(ai_quota_text(outcome.ai_policy), "AI识别剩余次数：20 次");
  const ReferenceLists cached = cached_reference_lists(*store_);
  EXPECT_EQ(cached.subjects.size(), 2u);
  EXPECT_EQ(cached.products.size(), 3u);
  EXPECT_EQ(cached.qrcodes.size(), 2u);
  EXPECT_EQ(manual_entry_record_id(cached.products[0]).rfind("prod-", 0), 0u);
}

TEST_F(EntryServiceTest, AListTheServiceLeavesEmptyComesFromTheCache) {
  // Three cases in one reply: subjects are sent and used, products are sent empty and come from
  // this cached record, and QR codes are absent with nothing cached, so they stay empty.
  store_->sync_product_cache(Json::array({{{"public_id", "prod-local-1"}, {"name", "本地商品"}}}));
  sandbox_.add_fault(
      BOOTSTRAP, "json", 1,
      {{"body",
        {{"subjects", Json::array({{{"public_id", "subj-9"}, {"name", "新主体"}}})}, {"products", Json::array()}}}});
  const BootstrapOutcome outcome = load_manual_bootstrap(*store_, *api_);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.lists.subjects.size(), 1u);
  EXPECT_EQ(json_text(outcome.lists.subjects[0], "name"), "新主体");
  ASSERT_EQ(outcome.lists.products.size(), 1u);
  EXPECT_EQ(manual_entry_product_label(outcome.lists.products[0]), "本地商品");
  EXPECT_TRUE(outcome.lists.qrcodes.empty());
  EXPECT_EQ(cached_reference_lists(*store_).subjects.size(), 1u);
}

TEST_F(EntryServiceTest, AFailedBootstrapSaysWhyAndLeavesTheCaches) {
  store_->sync_product_cache(Json::array({{{"public_id", "prod-local-1"}, {"name", "本地商品"}}}));
  sandbox_.add_fault(BOOTSTRAP, "http_500", 1, {{"message", "资料服务维护中"}});
  const BootstrapOutcome outcome = load_manual_bootstrap(*store_, *api_);
  EXPECT_NE(outcome.error.find("资料服务维护中"), std::string::npos) << outcome.error;
  // On failure the outcome carries no lists even though one product is cached; a caller that wants
  // the old lists has to ask cached_reference_lists().
  EXPECT_TRUE(outcome.lists.products.empty());
  EXPECT_EQ(cached_reference_lists(*store_).products.size(), 1u);
}

TEST_F(EntryServiceTest, CreatingATaskStoresItAndAFailureIsTheServicesText) {
  const Json payload = valid_payload("安徽服务测试有限公司");
  // The fault answers one call only, so the same payload succeeds when it is sent again below.
  // Nothing may be stored before the service has accepted the task.
  sandbox_.add_fault(CREATE, "http_500", 1, {{"message", "创建任务失败了"}});
  const std::string error = create_manual_entry_task(*store_, *api_, payload);
  EXPECT_NE(error.find("创建任务失败了"), std::string::npos) << error;
  EXPECT_TRUE(store_->list_pending_tasks().empty());

  EXPECT_EQ(create_manual_entry_task(*store_, *api_, payload), "");
  const auto pending = store_->list_pending_tasks();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].buyer_name, "安徽服务测试有限公司");
  EXPECT_EQ(pending[0].buyer_tax_id, "91340100MA2SERVIC1");
}

TEST_F(EntryServiceTest, AFailedBuyerLookUpOffersNothing) {
  EXPECT_TRUE(search_manual_entry_buyers(*api_, "安徽").is_array());
  // Null tells a failed look-up apart from a search that worked, which answers an array.
  sandbox_.add_fault("/api/client/manual-entry/buyers/search/", "http_500");
  EXPECT_TRUE(search_manual_entry_buyers(*api_, "安徽").is_null());
}

}  // namespace
}  // namespace kavori::manual
