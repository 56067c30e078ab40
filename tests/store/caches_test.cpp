/*
 * Checks how the store keeps local copies of what the service sends: tax regions, sidebar
 * announcements, invoice subjects, products and QR codes. Tests feed JSON arrays to a sync call,
 * then read the rows back through the list and lookup calls. Two policies run through them:
 * announcements are replaced as a whole list, while subjects are merged so that a local bank
 * change survives until it is marked as sent. The last two tests build their own database
 * conditions, an older table layout and a second connection holding a read open.
 */
#include "core/clock.hpp"
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kavori;
using kavori::test::StoreFixture;

// Stored names and URLs are trimmed, and unusable entries are passed over without failing the
// call. This differs from the subject sync, where one record without an id rejects the whole
// array.
TEST_F(StoreFixture, TaxRegionsMergeSkipAndSurviveReopen) {
  // Just the first entry is usable: the others have an empty province, an empty URL, or are not
  // objects. That is why the list holds one row below, under the trimmed key "Anhui".
  store().sync_tax_regions(Json::array({{{"province", " Anhui "}, {"tax_url", " https://etax.ah.example/ "}},
                                        {{"province", ""}, {"tax_url", "https://nowhere.example/"}},
                                        {{"province", "Jiangsu"}, {"tax_url", ""}},
                                        "not an object"}));
  reopen();
  EXPECT_EQ(store().get_cached_tax_url("Anhui"), "https://etax.ah.example/");
  // The lookup trims its argument too, so both spellings reach the same row.
  EXPECT_EQ(store().get_cached_tax_url(" Anhui "), "https://etax.ah.example/");
  EXPECT_EQ(store().get_cached_tax_url("Jiangsu"), "");
  // A province that is unknown or empty gives an empty string, not an error.
  EXPECT_EQ(store().get_cached_tax_url(""), "");
  ASSERT_EQ(store().list_cached_tax_regions().size(), 1u);
  // Anhui is already stored, so its URL is overwritten in place; Beijing is new. One update plus
  // one insert gives two rows, not three.
  store().sync_tax_regions(Json::array({{{"province", "Anhui"}, {"tax_url", "https://new.example/"}},
                                        {{"province", "Beijing"}, {"tax_url", "https://bj.example/"}}}));
  auto list = store().list_cached_tax_regions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].province, "Anhui");
  EXPECT_EQ(list[0].tax_url, "https://new.example/");
  EXPECT_FALSE(list[0].synced_at.empty());
}

TEST_F(StoreFixture, AnnouncementsReplaceWholeList) {
  // The second record carries its id as "public_id". Both keys are accepted, so both records are
  // stored.
  store().sync_sidebar_announcements(
      Json::array({{{"id", "1"}, {"title", "一"}, {"url", "https://a.example/1"}},
                   {{"public_id", "2"}, {"title", "二"}, {"url", "https://a.example/2"}}}));
  EXPECT_EQ(store().list_sidebar_announcements().size(), 2u);
  // Id 1 is absent from this array and goes away, id 2 gets its new text, and id 3 is skipped for
  // its empty title. One row remains.
  store().sync_sidebar_announcements(Json::array({{{"id", "2"}, {"title", "二（新）"}, {"url", "https://a.example/2b"}},
                                                  {{"id", "3"}, {"title", ""}, {"url", "https://a.example/3"}}}));
  auto list = store().list_sidebar_announcements();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "2");
  EXPECT_EQ(list[0].title, "二（新）");
  EXPECT_EQ(list[0].url, "https://a.example/2b");

  // Two records with one id: the whole call fails and the old list stays.
  EXPECT_THROW(store().sync_sidebar_announcements(Json::array(
                   {{{"id", "9"}, {"title", "x"}, {"url", "u"}}, {{"id", "9"}, {"title", "y"}, {"url", "v"}}})),
               db::DbError);
  // Removing the old rows and inserting the new ones has to succeed or fail as a unit. If the
  // removal were kept on its own, the list would be empty here; if the first insert were kept, id
  // 9 would show up.
  ASSERT_EQ(store().list_sidebar_announcements().size(), 1u);
  EXPECT_EQ(store().list_sidebar_announcements()[0].id, "2");
}

// Pinned entries come first by ascending pin_order, then the others by descending published_at.
// Entries whose active_until has passed are left out, with or without a time zone in the date,
// while an end date that cannot be read keeps the entry visible.
TEST_F(StoreFixture, AnnouncementOrderAndExpiry) {
  // Taken from the running clock so that entry "i" is still active whenever the test runs.
  auto future = format_iso_utc(std::chrono::system_clock::now() + std::chrono::hours(24));
  store().sync_sidebar_announcements(Json::array({
      {{"id", "a"}, {"title", "普通旧"}, {"url", "u"}, {"published_at", "2026-01-01"}},
      {{"id", "b"}, {"title", "普通新"}, {"url", "u"}, {"published_at", "2026-02-01"}},
      {{"id", "c"}, {"title", "置顶2"}, {"url", "u"}, {"is_pinned", true}, {"pin_order", "2"}},
      {{"id", "d"}, {"title", "置顶1"}, {"url", "u"}, {"is_pinned", 1}, {"pin_order", 1}},
      {{"id", "e"}, {"title", "置顶坏序"}, {"url", "u"}, {"is_pinned", "yes"}, {"pin_order", "abc"}},
      {{"id", "f"}, {"title", "过期"}, {"url", "u"}, {"active_until", "2020-01-01T00:00:00+08:00"}},
      {{"id", "g"}, {"title", "过期无时区"}, {"url", "u"}, {"active_until", "2020-01-01T00:00:00"}},
      {{"id", "h"}, {"title", "坏日期"}, {"url", "u"}, {"active_until", "下个月"}, {"published_at", "2025-01-01"}},
      {{"id", "i"}, {"title", "未过期"}, {"url", "u"}, {"active_until", future}, {"published_at", "2025-06-01"}},
  }));
  auto list = store().list_sidebar_announcements();
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  // The pinned entries have orders e=0, d=1, c=2. The rest go by date: b (2026-02), a (2026-01), i
  // (2025-06), h (2025-01). The expired f and g are missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "d", "c", "b", "a", "i", "h"}));
  EXPECT_TRUE(list[0].is_pinned);
  // The unreadable order "abc" counts as 0, which puts "e" ahead of "d" with order 1. Its flag
  // "yes" was accepted as true, just like the number 1 on "d".
  EXPECT_EQ(list[0].pin_order, 0);
  // Index 3 is "b", the first entry without an is_pinned key; a missing flag means not pinned.
  EXPECT_FALSE(list[3].is_pinned);
  EXPECT_EQ(to_json(list[0])["is_pinned"], true);
}

// Orders beyond the range of long long must end at its limits. In C++, converting a double such as
// 1e300 straight to an integer type is undefined behaviour, so the limit has to be applied before
// the conversion. Number text that is too long, here twenty nines, follows the same rule.
TEST_F(StoreFixture, HugePinOrdersAreClamped) {
  store().sync_sidebar_announcements(Json::array({
      {{"id", "huge"}, {"title", "大"}, {"url", "u"}, {"is_pinned", true}, {"pin_order", 1e300}},
      {{"id", "small"}, {"title", "小"}, {"url", "u"}, {"is_pinned", true}, {"pin_order", -1e300}},
      {{"id", "five"}, {"title", "五"}, {"url", "u"}, {"is_pinned", true}, {"pin_order", "99999999999999999999"}},
      {{"id", "one"}, {"title", "一"}, {"url", "u"}, {"is_pinned", true}, {"pin_order", 1}},
  }));
  std::vector<std::pair<std::string, long long>> got;
  for (const auto& a : store().list_sidebar_announcements()) got.emplace_back(a.id, a.pin_order);
  const long long lo = std::numeric_limits<long long>::min(), hi = std::numeric_limits<long long>::max();
  // "huge" and "five" both end at the upper limit and so tie. The expected result leaves them in
  // the order they were sent, not sorted by id.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, long long>>{{"small", lo}, {"one", 1}, {"huge", hi}, {"five", hi}}));
}

// A bank change made locally outranks the service's copy for as long as it waits to be sent.
// Without that rule, a sync arriving between the edit and its upload would silently undo the
// user's change.
TEST_F(StoreFixture, MergeKeepsBankChangeStillWaitingToBeSent) {
  store().sync_subject_cache(
      Json::array({{{"public_id", "s1"}, {"name", "甲"}, {"bank_name", "工商银行"}, {"bank_account", "111"}}}));
  // This stores the new bank values and also marks the subject as waiting, which is what the next
  // merge has to respect.
  store().update_subject_cache("s1", "建设银行", "222");
  // The service still has the old bank data; the local change has not gone up yet.
  store().sync_subject_cache(
      Json::array({{{"public_id", "s1"}, {"name", "甲公司"}, {"bank_name", "工商银行"}, {"bank_account", "111"}}}));
  // Finding the subject by its new name shows that the protection covers the bank fields alone;
  // the name was still taken from the service.
  auto s1 = store().get_subject_by_name("甲公司");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->bank_name, "建设银行");
  EXPECT_EQ(s1->bank_account, "222");
  auto pending = store().get_pending_subject_updates();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].bank_name, "建设银行");
  // Once sent, the service's values are taken over again.
  EXPECT_TRUE(store().mark_subject_synced(pending[0]));
  // With the waiting mark cleared, a non-empty bank name from the service replaces the local one
  // again.
  store().sync_subject_cache(
      Json::array({{{"public_id", "s1"}, {"name", "甲公司"}, {"bank_name", "中国银行"}, {"bank_account", "333"}}}));
  EXPECT_EQ(store().get_subject_by_name("甲公司")->bank_name, "中国银行");
}

TEST_F(StoreFixture, SubjectsMergeDefaultBankChangesAndDelete) {
  // "s2" is sent second but flagged as default, so seeing it first in the list proves the sorting
  // rather than the insertion order.
  store().sync_subject_cache(Json::array(
      {{{"public_id", "s1"}, {"name", "乙公司"}, {"bank_name", "工商银行"}, {"bank_account", "111"}, {"tax_id", "T1"}},
       {{"public_id", "s2"}, {"name", "甲公司"}, {"is_default", true}, {"contact_name", "王"}}}));
  auto list = store().list_cached_subjects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "s2");  // default first
  EXPECT_EQ(list[0].is_default, 1);
  EXPECT_EQ(list[0].contact_name, "王");

  // An empty bank value from the service keeps the stored one.
  store().sync_subject_cache(
      Json::array({{{"public_id", "s1"}, {"name", "乙公司"}, {"bank_name", ""}, {"tax_id", "T1b"}}}));
  auto s1 = store().get_subject_by_name("乙公司");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->bank_name, "工商银行");
  // The account was not in the payload at all, and a missing key keeps the stored value just as an
  // empty bank name does. The tax id was sent with a value and is replaced.
  EXPECT_EQ(s1->bank_account, "111");
  EXPECT_EQ(s1->tax_id, "T1b");
  // Names must match in full; a leading part of a stored name finds nothing.
  EXPECT_FALSE(store().get_subject_by_name("乙"));

  // Choosing a default does three things that must agree: it flags "s1", takes the flag from "s2",
  // and records the id in the settings.
  store().save_default_subject("s1");
  list = store().list_cached_subjects();
  EXPECT_EQ(list[0].id, "s1");
  EXPECT_EQ(list[0].is_default, 1);
  EXPECT_EQ(list[1].is_default, 0);
  EXPECT_EQ(store().get_setting("default_subject_id"), "s1");

  store().update_subject_cache("s1", "建设银行", "222");
  auto pending = store().get_pending_subject_updates();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, "s1");
  EXPECT_EQ(pending[0].bank_name, "建设银行");
  // A merge never clears the waiting mark.
  store().sync_subject_cache(Json::array({{{"public_id", "s1"}, {"name", "乙公司"}}}));
  EXPECT_EQ(store().get_pending_subject_updates().size(), 1u);
  // The record was read before the merge above, yet it is still accepted, because that merge left
  // the bank values as they were.
  EXPECT_TRUE(store().mark_subject_synced(pending[0]));
  EXPECT_TRUE(store().get_pending_subject_updates().empty());

  // The first record is valid and the second has no id. The later lookup of the first one finds
  // nothing, so a rejected array leaves no partial result.
  EXPECT_THROW(store().sync_subject_cache(Json::array({{{"public_id", "s3"}, {"name", "丙"}}, {{"name", "无id"}}})),
               StoreInputError);
  EXPECT_FALSE(store().get_subject_by_name("丙"));
}

// Deleting a subject also removes the QR codes that point to it and the default setting that names
// it, so neither is left referring to a missing row.
TEST_F(StoreFixture, DeletingSubjectTakesItsQrcodesAndDefault) {
  store().sync_subject_cache(Json::array({{{"public_id", "1"}, {"name", "一"}}, {{"public_id", "2"}, {"name", "二"}}}));
  // One code belongs to each subject, so the test can tell a targeted removal from clearing the
  // whole table.
  store().sync_qrcode_cache(Json::array({{{"public_id", "q1"}, {"name", "码1"}, {"invoice_subject_id", "1"}},
                                         {{"id", "q2"}, {"name", "码2"}, {"invoice_subject_id", "2"}}}));
  store().save_default_subject("1");
  store().delete_cached_subject("1");
  auto subjects = store().list_cached_subjects();
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_EQ(subjects[0].id, "2");
  auto codes = store().list_cached_qrcodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].id, "q2");
  // The fallback argument comes back, which shows the setting no longer holds the deleted id.
  EXPECT_EQ(store().get_setting("default_subject_id", "none"), "none");
  // Deleting an id that is not cached does nothing and does not throw.
  store().delete_cached_subject("not-cached");
  EXPECT_EQ(store().list_cached_subjects().size(), 1u);
}

TEST_F(StoreFixture, ProductsAndQrcodes) {
  // "p1" leaves out most fields to show the defaults: unit 项, quantity "1", price "0", amount
  // editing on and quantity editing off. Quantities and prices are kept as text.
  store().sync_product_cache(Json::array({
      {{"public_id", "p1"}, {"name", "咨询服务"}, {"allow_price_edit", false}},
      {{"id", "p2"},
       {"name", "A产品"},
       {"unit", "次"},
       {"default_quantity", "2"},
       {"default_unit_price", "9.90"},
       {"allow_quantity_edit", true}},
  }));
  auto products = store().list_cached_products();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].id, "p2");  // byte order: "A" before Chinese text
  EXPECT_EQ(products[0].unit, "次");
  EXPECT_EQ(products[0].allow_quantity_edit, 1);
  EXPECT_EQ(products[1].unit, "项");
  EXPECT_EQ(products[1].default_quantity, "1");
  EXPECT_EQ(products[1].default_unit_price, "0");
  // This 0 comes from the explicit false in the payload; the next two values are defaults for
  // missing keys.
  EXPECT_EQ(products[1].allow_price_edit, 0);
  EXPECT_EQ(products[1].allow_amount_edit, 1);
  EXPECT_EQ(products[1].allow_quantity_edit, 0);
  store().delete_cached_product("p2");
  EXPECT_EQ(store().list_cached_products().size(), 1u);

  store().sync_qrcode_cache(Json::array({{{"public_id", "q1"},
                                          {"name", "前台"},
                                          {"allow_buyer_email_blank", true},
                                          {"default_product_id", "p1"},
                                          {"scan_url", "https://s.example/q1"}}}));
  auto codes = store().list_cached_qrcodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].allow_buyer_email_blank, 1);
  EXPECT_EQ(codes[0].default_product_id, "p1");
  EXPECT_EQ(codes[0].scan_url, "https://s.example/q1");
  store().delete_cached_qrcode("q1");
  EXPECT_TRUE(store().list_cached_qrcodes().empty());
}

// Uses a plain test instead of the fixture because the database file must exist, with its older
// layout, before a store opens it.
TEST(ClientStoreCaches, OldCacheTablesGainColumnsOnFirstUse) {
  auto root = test::unique_temp_dir("kavori-store");
  auto path = root / "client.db";
  {
    // The inner scope closes this connection before the store opens the same file.
    auto db = db::Connection::open(path);
    // The subject table lacks contact_name and is_default, and the QR code table lacks
    // allow_buyer_email_blank and default_product_id. Each holds one row, so the test also shows
    // that existing data is kept.
    db.exec_script(
        "CREATE TABLE invoice_subject_cache (id TEXT PRIMARY KEY, name TEXT NOT NULL, tax_id TEXT DEFAULT '',"
        " province TEXT DEFAULT '', bank_name TEXT DEFAULT '', bank_account TEXT DEFAULT '',"
        " synced_at TEXT NOT NULL, pending_sync INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO invoice_subject_cache (id, name, synced_at) VALUES ('s-old', '旧主体', 'x');"
        "CREATE TABLE qrcode_cache (id TEXT PRIMARY KEY, name TEXT NOT NULL, invoice_subject_id TEXT DEFAULT '',"
        " invoice_subject_name TEXT DEFAULT '', scan_url TEXT DEFAULT '', synced_at TEXT NOT NULL);"
        "INSERT INTO qrcode_cache (id, name, synced_at) VALUES ('q-old', '旧码', 'x');");
  }
  ClientStore store(path);
  auto subjects = store.list_cached_subjects();
  ASSERT_EQ(subjects.size(), 1u);
  // Rows older than the added columns must read as an empty string or 0.
  EXPECT_EQ(subjects[0].contact_name, "");
  EXPECT_EQ(subjects[0].is_default, 0);
  auto codes = store.list_cached_qrcodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].allow_buyer_email_blank, 0);
  EXPECT_EQ(codes[0].default_product_id, "");
  std::filesystem::remove_all(root);
}

TEST_F(StoreFixture, ReadingTheCachesWaitsForNoOtherReader) {
  // The caches are filled before the reader starts, since these writes would themselves have to
  // wait for it.
  store().sync_tax_regions(Json::array({{{"province", "Anhui"}, {"tax_url", "https://etax.ah.example/"}}}));
  store().sync_sidebar_announcements(Json::array({{{"id", "1"}, {"title", "公告"}, {"url", "https://a.example/1"}}}));
  store().sync_subject_cache(Json::array({{{"public_id", "s1"}, {"name", "甲"}}}));
  store().update_subject_cache("s1", "建设银行", "222");
  store().sync_product_cache(Json::array({{{"public_id", "p1"}, {"name", "服务费"}}}));
  store().sync_qrcode_cache(Json::array({{{"public_id", "q1"}, {"name", "码"}}}));
  // Another connection in the middle of a long read, as a background reload is. A
  // write transaction's commit would wait for it (5 s, then fail).
  auto reader = db::Connection::open(db_path());
  reader.exec_script("BEGIN");
  // A plain BEGIN in SQLite takes no lock until the first statement that reads, so this query is
  // what really makes the reader hold one.
  ASSERT_EQ(reader.query("SELECT count(*) AS n FROM settings").size(), 1u);
  // From here to the COMMIT each call must get by with reading. One that opened a write
  // transaction, even just to tidy rows, could stall at this point.
  EXPECT_EQ(store().list_cached_tax_regions().size(), 1u);
  EXPECT_EQ(store().get_cached_tax_url("Anhui"), "https://etax.ah.example/");
  EXPECT_EQ(store().list_sidebar_announcements().size(), 1u);
  EXPECT_EQ(store().list_cached_subjects().size(), 1u);
  EXPECT_TRUE(store().get_subject_by_name("甲"));
  EXPECT_EQ(store().get_pending_subject_updates().size(), 1u);
  EXPECT_EQ(store().list_cached_products().size(), 1u);
  EXPECT_EQ(store().list_cached_qrcodes().size(), 1u);
  reader.exec_script("COMMIT");
}
