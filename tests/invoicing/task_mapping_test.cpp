/*
 * Checks how a task, given as JSON or as a TaskRecord, becomes form data and a merchant
 * configuration, and how an invoice number is read from a path and a province with its tax URL is
 * chosen. The mapping tests feed in literal tasks and compare whole structures, filled by
 * position, so the order of the expected values matters. The tax tests share a fixture with a
 * fresh ClientStore, whose cached subjects, regions, settings and saved pair decide the result
 * together. A saved pair ends that search early, so the order of store calls within a test counts.
 */
#include "invoicing/task_mapping.hpp"

#include "core/platform.hpp"
#include "store/client_store.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kavori;

namespace {

// The first line has all its members; the second lacks the keyword, spec, unit and amount, so one
// record covers both given values and fallbacks.
Json flat_task() {
  return Json::parse(R"({
    "task_id": "T-1", "buyer_name": "测试购方", "buyer_tax_id": "91110000MA01", "buyer_email": "b@example.cn",
    "total_amount": "120.00", "note": "备注", "invoice_subject_name": "杭州某某科技有限公司",
    "invoice_subject_bank_name": "现金", "invoice_subject_bank_account": "0",
    "items": [{"product_name": "测试服务", "search_keyword": "现代服务", "spec": "标准", "unit": "次",
               "quantity": "2.0000", "unit_price": "60.00", "amount": "120.00"},
              {"product_name": "第二行", "quantity": "9", "unit_price": "1"}]
  })");
}

}  // namespace

// Numbers lose trailing zeros and exponents are written out, so "1E+2" gives "100". Text that is
// no number is only trimmed. Empty, blank and null quantities count as missing and give "1", but
// "0" is a value and stays "0".
TEST(FormatRpaQuantity, Table) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {"1.0000", "1"}, {"1.5000", "1.5"}, {"2.2500", "2.25"}, {"0.1250", "0.125"},
      {"100", "100"},  {"100.00", "100"}, {"1E+2", "100"},    {"1e-7", "0.0000001"},
      {"abc", "abc"},  {" abc ", "abc"},  {"", "1"},          {"   ", "1"},
      {nullptr, "1"},  {3, "3"},          {2.5, "2.5"},       {"0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rpa_quantity(c.in), c.out) << c.in.dump();
}

TEST(TaskToRpaData, FlatTaskRecord) {
  // The members from project name to amount repeat the first line. In the second line the keyword
  // is taken from the product name, the unit is 项, and the missing amount is worked out as 9 × 1 =
  // "9".
  RpaFormData d = task_to_rpa_data(flat_task());
  EXPECT_EQ(d, (RpaFormData{"T-1",
                            "测试购方",
                            "91110000MA01",
                            "b@example.cn",
                            "测试服务",
                            "标准",
                            "次",
                            "2",
                            "60.00",
                            "120.00",
                            "杭州某某科技有限公司",
                            "现金",
                            "0",
                            "备注",
                            {RpaLine{"测试服务", "现代服务", "标准", "次", "2", "60.00", "120.00"},
                             RpaLine{"第二行", "第二行", "", "项", "9", "1", "9"}},
                            "120.00"}));
  // The members keep the order in which they were added: sorted by name, "lines" would come before
  // "renwu_id". Comparing the dumped line further down fixes the order inside a line as well.
  Json j = d.to_json();
  ASSERT_EQ(j.size(), 16u);
  EXPECT_EQ(j.begin().key(), "renwu_id");
  EXPECT_EQ(j["merchant_bank_account"], "0");  // the text "0" is a value
  ASSERT_EQ(j["lines"].size(), 2u);
  EXPECT_EQ(j["lines"][1].dump(), R"({"project_name":"第二行","shousuo_guanjianci":"第二行","guige_xinghao":"",)"
                                  R"("danwei":"项","shuliang":"9","danjia":"1","jine":"9"})");
  EXPECT_EQ(j["total_amount"], "120.00");
}

TEST(TaskToRpaData, NestedServiceShapeAndFlatPrecedence) {
  Json nested = Json::parse(R"({
    "id": 42, "buyer": {"name": "嵌套购方", "tax_id": "TAX2", "email": "n@example.cn"},
    "invoice_subject": {"name": "嵌套主体", "bank_name": "某银行", "bank_account": "6222"},
    "total_amount": "88", "items": [{"product_name": "服务", "quantity": 3}]
  })");
  RpaFormData d = task_to_rpa_data(nested);
  // The nested shape has no task_id, so the numeric id is used and turned into text.
  EXPECT_EQ(d.renwu_id, "42");
  EXPECT_EQ(d.client_name, "嵌套购方");
  EXPECT_EQ(d.tax_id, "TAX2");
  EXPECT_EQ(d.email, "n@example.cn");
  EXPECT_EQ(d.merchant_name, "嵌套主体");
  EXPECT_EQ(d.merchant_bank_name, "某银行");
  EXPECT_EQ(d.merchant_bank_account, "6222");
  // The task total stands in for both the price and the amount without being divided by the
  // quantity: 3 units still show 88 and 88.
  EXPECT_EQ(d.shuliang, "3");
  EXPECT_EQ(d.danjia, "88");  // no line price: the task total
  EXPECT_EQ(d.jine, "88");
  EXPECT_EQ(d.note, "");

  // Flat members win; empty, null and zero flat members fall back to nested ones.
  nested["buyer_name"] = "平铺购方";
  nested["task_id"] = "";
  nested["buyer_tax_id"] = nullptr;
  // The number 0 counts as empty for a flat name, unlike the text "0", which the bank account
  // above keeps.
  nested["invoice_subject_name"] = 0;
  d = task_to_rpa_data(nested);
  EXPECT_EQ(d.client_name, "平铺购方");
  EXPECT_EQ(d.renwu_id, "42");
  EXPECT_EQ(d.tax_id, "TAX2");
  EXPECT_EQ(d.merchant_name, "嵌套主体");
}

TEST(TaskToRpaData, MissingDataTakesDefaults) {
  // An empty item list still gives a form with one line's worth of defaults, and the total fills
  // its price and amount.
  Json task = Json::parse(R"({"task_id": "T-2", "total_amount": "50.00", "items": []})");
  RpaFormData d = task_to_rpa_data(task);
  EXPECT_EQ(d.project_name, "");
  EXPECT_EQ(d.shuliang, "1");
  EXPECT_EQ(d.danwei, "项");
  EXPECT_EQ(d.danjia, "50.00");
  EXPECT_EQ(d.jine, "50.00");
  EXPECT_EQ(d.client_name, "");

  // Items that are no list, a list holding no object, null, and a line whose only member is blank
  // must all end in the same defaults. The task keeps its total of "50.00" throughout, so the
  // price falls back on that each time.
  for (const char* items :
       {R"("not a list")", R"(["not a map"])", "null", R"([{"unit": ""}])", R"([{"quantity": ""}])"}) {
    task["items"] = Json::parse(items);
    d = task_to_rpa_data(task);
    EXPECT_EQ(d.danwei, "项") << items;
    EXPECT_EQ(d.shuliang, "1") << items;
    EXPECT_EQ(d.danjia, "50.00") << items;
    // One product is present even when no usable line was given; at(0) turns an empty list into an
    // exception instead of an invalid read.
    EXPECT_EQ(task_to_merchant_config(task).shangpin_list.at(0).danwei, "项") << items;
  }
  // With no total to fall back on, price and amount stay empty, and only the unit and the quantity
  // get a value. One default line is still made.
  EXPECT_EQ(
      task_to_rpa_data(Json::object()),
      (RpaFormData{
          "", "", "", "", "", "", "项", "1", "", "", "", "", "", "", {RpaLine{"", "", "", "项", "1", "", ""}}, ""}));
}

TEST(TaskToMerchantConfig, OneProductPerLine) {
  MerchantConfig c = task_to_merchant_config(flat_task());
  EXPECT_EQ(c.shanghu_ming, "杭州某某科技有限公司");
  ASSERT_EQ(c.shangpin_list.size(), 2u);
  EXPECT_EQ(c.shangpin_list[0], (MerchantProduct{"测试服务", "现代服务", "标准", "次"}));
  EXPECT_EQ(c.shangpin_list[1], (MerchantProduct{"第二行", "第二行", "", "项"}));

  // A keyword that is absent and a unit that is blank are both treated as missing.
  Json task = flat_task();
  task["items"][0].erase("search_keyword");
  task["items"][0]["unit"] = "";
  c = task_to_merchant_config(task);
  EXPECT_EQ(c.shangpin_list[0].shousuo_guanjianci, "测试服务");
  EXPECT_EQ(c.shangpin_list[0].danwei, "项");
  EXPECT_EQ(c.to_json().dump(),
            R"({"shanghu_ming":"杭州某某科技有限公司","shangpin_list":[{"shangpin_jiancheng":"测试服务",)"
            R"("shousuo_guanjianci":"测试服务","guige_xinghao":"标准","danwei":"项"},)"
            R"({"shangpin_jiancheng":"第二行","shousuo_guanjianci":"第二行","guige_xinghao":"","danwei":"项"}]})");
}

// Each line keeps the first line's defaults; a lone line falls back on the
// task's total, lines of a longer task on their own price or amount.
TEST(TaskToRpaData, EveryLineInOrderWithItsFallbacks) {
  // Given amounts keep their text, while worked-out prices are normalised: 100.00 / 2.000 gives
  // "50" beside "100.00", and 10.50 / 1 gives "10.5". Without a task total the amounts are added,
  // 10.50 + 0.25 = "10.75", and the text entry between the lines is skipped. If one line has no
  // amount the total stays empty, since a sum of 1 would leave that line out.
  struct Case {
    const char* name;
    const char* task;
    std::vector<RpaLine> lines;
    const char* total;
  } cases[] = {
      {"lone line without price or amount",
       R"({"total_amount": "30", "items": [{"product_name": "甲", "quantity": "3"}]})",
       {{"甲", "甲", "", "项", "3", "30", "30"}},
       "30"},
      {"two lines, price or amount missing",
       R"({"total_amount": "150.00", "items": [
            {"product_name": "甲", "search_keyword": "*甲*甲", "quantity": "2.000", "amount": "100.00"},
            {"product_name": "乙", "unit": "", "quantity": "", "unit_price": "50"}]})",
       {{"甲", "*甲*甲", "", "项", "2", "50", "100.00"}, {"乙", "乙", "", "项", "1", "50", "50"}},
       "150.00"},
      {"no task total: the sum of the amounts",
       R"({"items": [{"product_name": "甲", "amount": "10.50"}, "not a line", {"product_name": "乙", "amount": "0.25"}]})",
       {{"甲", "甲", "", "项", "1", "10.5", "10.50"}, {"乙", "乙", "", "项", "1", "0.25", "0.25"}},
       "10.75"},
      {"no task total and a line without amount",
       R"({"items": [{"product_name": "甲", "amount": "1"}, {"product_name": "乙"}]})",
       {{"甲", "甲", "", "项", "1", "1", "1"}, {"乙", "乙", "", "项", "1", "", ""}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json task = Json::parse(c.task);
    const RpaFormData d = task_to_rpa_data(task);
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(d.total_amount, c.total);
    // The flat members are the first line's.
    EXPECT_EQ(d.project_name, c.lines[0].project_name);
    // Price and amount are compared after the fallbacks, so the flat members must be taken from
    // the finished first line and not from the raw item.
    EXPECT_EQ(d.danjia, c.lines[0].danjia);
    EXPECT_EQ(d.jine, c.lines[0].jine);
    const MerchantConfig m = task_to_merchant_config(task);
    // Sizes must agree before the loop pairs the two lists by index. It also shows that both
    // mappings skip the same unusable entries.
    ASSERT_EQ(m.shangpin_list.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(m.shangpin_list[i].shousuo_guanjianci, c.lines[i].shousuo_guanjianci);
  }
}

// Price and amount are present but empty here, which counts as missing, so the lone line takes the
// record's total of "10".
TEST(TaskToRpaData, StoreRecordMapsLikeItsJson) {
  TaskRecord r;
  r.task_id = "T-9";
  r.buyer_name = "记录购方";
  r.total_amount = "10";
  r.invoice_subject_name = "主体";
  r.items = Json::parse(R"([{"product_name": "服务", "quantity": "1.50", "unit_price": "", "amount": ""}])");
  RpaFormData d = task_to_rpa_data(r);
  EXPECT_EQ(d.renwu_id, "T-9");
  EXPECT_EQ(d.shuliang, "1.5");
  EXPECT_EQ(d.danjia, "10");
  EXPECT_EQ(task_to_merchant_config(r).shanghu_ming, "主体");
}

// The result is the last run of at least ten digits in the file name without its last extension:
// nine digits give nothing, ten are enough. It stays text, so the leading zero of "0987654321" is
// kept.
TEST(InvoiceNumberFromPath, LastLongDigitRun) {
  struct Case {
    const char* path;
    const char* number;
  } cases[] = {
      {"测试购方_26342000002239653841.pdf", "26342000002239653841"},
      {"/data/fapiao_pdf/2026-01-01/测试购方_26342000002239653841.pdf", "26342000002239653841"},
      {"C:\\Users\\m\\fapiao_pdf\\1234567890_x_0987654321.pdf", "0987654321"},
      {"买方_123456789.pdf", ""},
      {"2026010112.pdf", "2026010112"},
      {"a_12345678901.pdf.12345678901234", "12345678901"},  // the last extension is not part of the name
      {"a_12345678901.12345678901234.pdf", "12345678901234"},
      {"", ""},
      {"no digits.pdf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(invoice_number_from_path(c.path), c.number) << c.path;
}

// The store is held by pointer so that it opens only after SetUp has checked the directory. It is
// declared after dir_ and therefore destroyed before the directory, which then removes a database
// no longer in use.
class ResolveTaxConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    store_ = std::make_unique<ClientStore>(path_from_qstring(dir_.path()) / "client.db");
  }
  void add_subjects(const char* json) { store_->sync_subject_cache(Json::parse(json)); }

  QTemporaryDir dir_;
  std::unique_ptr<ClientStore> store_;
};

TEST_F(ResolveTaxConfig, FetchesMissingRegionOnceThenSticks) {
  add_subjects(R"([{"public_id": "s1", "name": "主体一", "province": "浙江", "is_default": true}])");
  int calls = 0;
  // The store has no URL for 浙江 yet, which is what makes the call reach for this function. The
  // counter shows it ran once, and the entry with a blank province must not disturb the match.
  FetchRegions fetch = [&] {
    ++calls;
    return Json::parse(R"([{"province": "浙江", "tax_url": "https://etax.zhejiang.example/"},
                           {"province": "", "tax_url": "https://skipped.example/"}])");
  };
  TaxConfig c = resolve_browser_tax_config(*store_, "", fetch);
  EXPECT_EQ(c.province, "浙江");
  EXPECT_EQ(c.tax_url, "https://etax.zhejiang.example/");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store_->load_tax_config().tax_url, "https://etax.zhejiang.example/");

  // A second call returns the saved pair, whatever the subjects say now.
  add_subjects(R"([{"public_id": "s2", "name": "主体二", "province": "江苏", "is_default": true}])");
  // A fetch that throws would make any further lookup fail the test. Naming s2 outright does not
  // help it either: the saved pair comes before the argument.
  TaxConfig again = resolve_browser_tax_config(*store_, "s2", [&]() -> Json { throw std::runtime_error("unused"); });
  EXPECT_EQ(again.province, "浙江");
  EXPECT_EQ(again.tax_url, "https://etax.zhejiang.example/");
  EXPECT_EQ(calls, 1);
}

TEST_F(ResolveTaxConfig, ChoosesSubjectByArgumentThenDefaultSettingThenFlag) {
  add_subjects(R"([{"public_id": "a", "name": "甲", "province": "上海", "is_default": false},
                   {"public_id": "b", "name": "乙", "province": "北京", "is_default": true},
                   {"public_id": "c", "name": "丙", "province": "广东", "is_default": false}])");
  store_->sync_tax_regions(Json::parse(R"([{"province": "上海", "tax_url": "https://sh.example/"},
                                           {"province": "北京", "tax_url": "https://bj.example/"},
                                           {"province": "广东", "tax_url": "https://gd.example/"}])"));
  // The saved pair is cleared first, otherwise the first answer would be returned for each later
  // call. No fetch function is passed, since the regions are already in the store.
  auto resolve_fresh = [&](std::string_view subject_id) {
    store_->save_tax_config("", "");
    return resolve_browser_tax_config(*store_, subject_id).tax_url;
  };
  // The subject id is trimmed before it is compared.
  EXPECT_EQ(resolve_fresh("  a "), "https://sh.example/");
  EXPECT_EQ(resolve_fresh(""), "https://bj.example/");  // the flagged default
  store_->set_setting("default_subject_id", "c");
  EXPECT_EQ(resolve_fresh(""), "https://gd.example/");
  // An id that matches no subject goes straight to the flagged one: the setting still names c, yet
  // the result is b's URL.
  EXPECT_EQ(resolve_fresh("unknown"), "https://bj.example/");
}

TEST_F(ResolveTaxConfig, NoSubjectsUsesTheSavedProvince) {
  TaxConfig c = resolve_browser_tax_config(*store_);
  EXPECT_EQ(c.province, "");
  EXPECT_EQ(c.tax_url, "");

  // A province without a URL is not a finished pair, so the search goes on and asks for the
  // regions. An empty answer is no error: the province is kept and the URL stays empty.
  store_->save_tax_config("四川", "");
  bool called = false;
  c = resolve_browser_tax_config(*store_, "", [&] {
    called = true;
    return Json::array();
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(c.province, "四川");
  EXPECT_EQ(c.tax_url, "");

  // Once the region is in the store the saved province is enough to find the URL, with neither a
  // subject nor a fetch function.
  store_->sync_tax_regions(Json::parse(R"([{"province": "四川", "tax_url": "https://sc.example/"}])"));
  c = resolve_browser_tax_config(*store_);
  EXPECT_EQ(c.tax_url, "https://sc.example/");
  EXPECT_EQ(store_->load_tax_config().province, "四川");
}

TEST_F(ResolveTaxConfig, FetchErrorsPropagate) {
  add_subjects(R"([{"public_id": "s1", "name": "主体一", "province": "浙江", "is_default": false}])");
  // The only cached subject is chosen even without a default flag.
  EXPECT_THROW(resolve_browser_tax_config(*store_, "", []() -> Json { throw std::runtime_error("网络错误"); }),
               std::runtime_error);
  // After the exception no URL is saved, so a later call does not take the failed attempt for a
  // finished pair.
  EXPECT_EQ(store_->load_tax_config().tax_url, "");
}
