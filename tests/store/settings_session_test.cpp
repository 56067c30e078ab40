/*
 * Checks how a client store opens its database and how it keeps settings, the login session and
 * the tax configuration, plus a few helpers for payloads, text and task statuses. Fixture tests
 * write through the store, often call reopen() to drop what is held in memory, and then read back
 * through it. Where the stored form matters, the helpers below query the settings table over a
 * connection of their own, because the loading methods decrypt values and hide whether a row
 * exists. Tests that need a special starting file build it in a temporary directory and open the
 * store on it themselves.
 */
#include "core/text.hpp"
#include "store/client_store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

using namespace kavori;
using kavori::test::StoreFixture;

namespace {

// Opens a separate connection to the file, so the result shows the schema that was really written
// to disk.
std::vector<std::string> table_names(const std::filesystem::path& db_path) {
  auto db = db::Connection::open(db_path);
  std::vector<std::string> names;
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names.push_back(r.text("name"));
  return names;
}

// Tells a missing row from one holding an empty value, which get_setting() without a default
// reports alike as an empty string.
bool has_setting_row(ClientStore& store, const std::string& key) {
  auto db = store.connect();
  return db.query_one("SELECT 1 AS x FROM settings WHERE key = ?", {key}).has_value();
}

// Returns the column as stored, without the decryption that load_session() applies. The "<absent>"
// mark keeps a missing row distinct from a stored empty string.
std::string raw_setting(ClientStore& store, const std::string& key) {
  auto db = store.connect();
  auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
  return row ? row->text("value") : std::string("<absent>");
}

}  // namespace

TEST_F(StoreFixture, OpenCreatesDirectoryKeyAndAtOpenTables) {
  EXPECT_TRUE(std::filesystem::is_directory(data_dir_));
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / ".secret_key"));
  auto tables = table_names(db_path());
  for (const char* t : {"settings", "invoice_requests", "approval_queue", "invoice_tasks", "official_pdf_upload_queue",
                        "tax_region_cache", "sidebar_announcements_cache"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  // Caches created only by their own operations are not there yet.
  for (const char* t : {"invoice_subject_cache", "product_cache", "qrcode_cache"})
    EXPECT_EQ(std::find(tables.begin(), tables.end(), t), tables.end()) << t;

  // This connection stays open across reopen() below, so the same reader compares the schema
  // before and after.
  auto db = db::Connection::open(db_path());
  auto cols = db.table_columns("official_pdf_upload_queue");
  // The whole list is compared in order, so a column that is moved, renamed or added fails here as
  // well as one that is lost.
  EXPECT_EQ(cols,
            (std::vector<std::string>{"task_id", "pdf_path", "file_name", "file_size", "sha256", "reservation_id",
                                      "qiniu_key", "status", "attempts", "last_error", "created_at", "updated_at"}));
  // The service's 21 columns and the local mark of an invoice that may exist.
  const auto task_cols = db.table_columns("invoice_tasks");
  EXPECT_EQ(task_cols.size(), 22u);
  // The column is last in a new file too, matching the place it takes when a migration appends it
  // to an old one.
  EXPECT_EQ(task_cols.back(), "issue_unconfirmed");

  // Opening again changes nothing: same key, same schema, data kept.
  store().set_setting("k", "v");
  auto key = test::read_file_bytes(data_dir_ / ".secret_key");
  std::string schema_before;
  for (const auto& r : db.query("SELECT sql FROM sqlite_master ORDER BY name")) schema_before += r.text("sql");
  // Runs the opening steps over a file that already has its tables, key and data, so each step
  // must leave existing things alone. A newly made key would fail the comparison below.
  reopen();
  std::string schema_after;
  for (const auto& r : db.query("SELECT sql FROM sqlite_master ORDER BY name")) schema_after += r.text("sql");
  EXPECT_EQ(schema_after, schema_before);
  EXPECT_EQ(test::read_file_bytes(data_dir_ / ".secret_key"), key);
  EXPECT_EQ(store().get_setting("k"), "v");
}

TEST(ClientStoreOpen, OldFileGainsMigratedColumns) {
  auto root = test::unique_temp_dir("kavori-store");
  auto path = root / "client.db";
  {
    // A file from before the subject and finish columns existed.
    auto db = db::Connection::open(path);
    // This older invoice_tasks has 17 columns. The five checked below bring it to 22, the same
    // count a new file has.
    db.exec_script(
        "CREATE TABLE invoice_tasks (task_id TEXT PRIMARY KEY, buyer_name TEXT NOT NULL, buyer_tax_id TEXT NOT NULL,"
        " buyer_email TEXT DEFAULT '', total_amount TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',"
        " sync_status TEXT NOT NULL DEFAULT 'local', invoice_subject_name TEXT DEFAULT '',"
        " invoice_subject_tax_id TEXT DEFAULT '', invoice_subject_province TEXT DEFAULT '',"
        " items_json TEXT DEFAULT '[]', note TEXT DEFAULT '', invoice_number TEXT DEFAULT '',"
        " local_pdf_path TEXT DEFAULT '', failure_reason TEXT DEFAULT '', created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);"
        "INSERT INTO invoice_tasks (task_id, buyer_name, buyer_tax_id, total_amount, status, created_at, updated_at)"
        " VALUES ('t-old', '老客户', '91X', '10.00', 'success', '2025-01-01T00:00:00+08:00',"
        " '2025-01-01T00:00:00+08:00');"
        "CREATE TABLE invoice_requests (id TEXT PRIMARY KEY, payload_json TEXT NOT NULL,"
        " status TEXT NOT NULL DEFAULT 'submitted', seen_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO invoice_requests VALUES ('r-old', '{\"id\":\"r-old\"}', 'submitted', 'x', 'x');");
  }
  {
    // The constructor does the migration, so the connection taken next already sees the added
    // columns. The inner scope closes both before the directory is removed.
    ClientStore store(path);
    auto db = store.connect();
    auto cols = db.table_columns("invoice_tasks");
    // Migrated columns are appended in list order.
    std::vector<std::string> tail(cols.end() - 5, cols.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"invoice_subject_id", "invoice_subject_bank_name",
                                              "invoice_subject_bank_account", "finished_at", "issue_unconfirmed"}));
    auto row = db.query_one(
        "SELECT finished_at, invoice_subject_id, issue_unconfirmed FROM invoice_tasks WHERE task_id = 't-old'");
    ASSERT_TRUE(row);
    // An old row reads NULL from a column added without a default, so the is_null checks make sure
    // the migration gave a real empty or zero value.
    EXPECT_EQ(row->text("finished_at"), "");
    EXPECT_FALSE(row->is_null("finished_at"));
    EXPECT_FALSE(row->is_null("issue_unconfirmed"));
    EXPECT_FALSE(store.get_task("t-old")->issue_unconfirmed);
    auto req = db.query_one("SELECT invoice_subject_id FROM invoice_requests WHERE id = 'r-old'");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->text("invoice_subject_id"), "");
  }
  std::filesystem::remove_all(root);
}

TEST(ClientStoreOpen, UnusableDatabaseFileFails) {
  auto root = test::unique_temp_dir("kavori-store");
  auto path = root / "client.db";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(4096, 'x');  // not a database
  }
  // The failure must come from the constructor itself, not from a later call. The braces matter:
  // ClientStore(path) as a statement would declare a new variable named path instead of opening
  // the file.
  EXPECT_THROW(ClientStore{path}, db::DbError);
  std::filesystem::remove_all(root);
}

TEST_F(StoreFixture, SettingsDefaultsEmptyValuesAndReplacement) {
  EXPECT_EQ(store().get_setting("absent"), "");
  EXPECT_EQ(store().get_setting("absent", "dflt"), "dflt");
  store().set_setting("empty", "");
  // The default stands in for a missing row only; a stored empty string is a value and wins over
  // it.
  EXPECT_EQ(store().get_setting("empty", "dflt"), "");
  store().set_setting("k", "first");
  store().set_setting("k", "第二");
  EXPECT_EQ(store().get_setting("k"), "第二");
  auto db = store().connect();
  // Writing a key twice must replace its row: two calls for "k" leave a count of 1, not 2.
  EXPECT_EQ(db.query_one("SELECT count(*) AS n FROM settings WHERE key = 'k'")->integer("n"), 1);
  // Keys and values are data, never SQL.
  store().set_setting("x'); DROP TABLE settings; --", "v'\"");
  EXPECT_EQ(store().get_setting("x'); DROP TABLE settings; --"), "v'\"");
}

TEST_F(StoreFixture, SessionRoundTripEncryptsSecrets) {
  store().save_session({.base_url = "https://api.example.cn",
                        .username = "merchant",
                        .password = "pw-秘密",
                        .device_id = "dev-1",
                        .device_token = "tok-abc",
                        .account_name = "小店",
                        .remember_password = true});
  // The two secrets must differ from their plain text in the table, while device_id is stored as
  // given and the flag becomes the text "1".
  EXPECT_NE(raw_setting(store(), "password"), "pw-秘密");
  EXPECT_NE(raw_setting(store(), "device_token"), "tok-abc");
  EXPECT_EQ(raw_setting(store(), "remember_password"), "1");
  EXPECT_EQ(raw_setting(store(), "device_id"), "dev-1");
  // Reopening forces the secrets to be decrypted with the key read back from disk, not with one
  // still held in memory.
  reopen();
  auto s = store().load_session();
  EXPECT_EQ(s.base_url, "https://api.example.cn");
  EXPECT_EQ(s.username, "merchant");
  EXPECT_EQ(s.password, "pw-秘密");
  EXPECT_EQ(s.remember_password, "1");
  EXPECT_TRUE(s.remembers_password());
  EXPECT_EQ(s.device_id, "dev-1");
  EXPECT_EQ(s.device_token, "tok-abc");
  EXPECT_EQ(s.account_name, "小店");
}

TEST_F(StoreFixture, SessionWithoutRememberedPassword) {
  store().save_session({.username = "u", .password = "pw", .device_token = "t", .remember_password = false});
  // The row is present but empty: raw_setting() would give "<absent>" for a missing one. The
  // password passed in is dropped, while the device token is kept whatever the flag says.
  EXPECT_EQ(raw_setting(store(), "password"), "");
  EXPECT_EQ(raw_setting(store(), "remember_password"), "0");
  auto s = store().load_session();
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.remember_password, "0");
  EXPECT_EQ(s.device_token, "t");
}

TEST_F(StoreFixture, MissingSessionReadsEmpty) {
  auto s = store().load_session();
  for (const auto* v :
       {&s.base_url, &s.username, &s.password, &s.remember_password, &s.device_id, &s.device_token, &s.account_name})
    EXPECT_EQ(*v, "");
}

// Without an argument clear_session() removes the three device and account rows and keeps the four
// login ones. With true it also removes the password and its flag, leaving username and base_url.
TEST_F(StoreFixture, ClearSessionKeepsLoginFormKeys) {
  auto save = [&] {
    store().save_session({.base_url = "b",
                          .username = "u",
                          .password = "p",
                          .device_id = "d",
                          .device_token = "t",
                          .account_name = "a",
                          .remember_password = true});
  };
  save();
  store().clear_session();
  for (const char* k : {"username", "base_url", "password", "remember_password"})
    EXPECT_TRUE(has_setting_row(store(), k)) << k;
  for (const char* k : {"device_id", "device_token", "account_name"}) EXPECT_FALSE(has_setting_row(store(), k)) << k;
  // The kept password must still decrypt, not just have a row.
  EXPECT_EQ(store().load_session().password, "p");

  // The first clear already removed the device rows, so they are saved again; otherwise their
  // absence after the second clear would prove nothing.
  save();
  store().clear_session(true);
  for (const char* k : {"username", "base_url"}) EXPECT_TRUE(has_setting_row(store(), k)) << k;
  for (const char* k : {"password", "remember_password", "device_id", "device_token", "account_name"})
    EXPECT_FALSE(has_setting_row(store(), k)) << k;
}

// The two secrets fall back differently when the stored text cannot be decrypted: the device token
// comes back as it stands, the password comes back empty.
TEST_F(StoreFixture, PlainDeviceTokenOfOlderVersionIsReturnedAsStored) {
  store().set_setting("device_token", "legacy-plain-token");
  store().set_setting("password", "not-a-token");
  auto s = store().load_session();
  EXPECT_EQ(s.device_token, "legacy-plain-token");
  EXPECT_EQ(s.password, "");  // an undecryptable password reads empty
}

TEST_F(StoreFixture, LostKeyLeavesSecretsUnreadableButDataIntact) {
  store().save_session({.username = "u", .password = "p", .device_token = "tok", .remember_password = true});
  std::string stored_token = raw_setting(store(), "device_token");
  // The store goes first, so that no key held in memory outlives the key file and reopen() has to
  // do without the old one.
  store_.reset();
  std::filesystem::remove(data_dir_ / ".secret_key");
  reopen();
  auto s = store().load_session();
  EXPECT_EQ(s.username, "u");
  EXPECT_EQ(s.password, "");
  // The same fallback as for a plain token applies, so the caller receives the stored encrypted
  // text unchanged.
  EXPECT_EQ(s.device_token, stored_token);
}

TEST_F(StoreFixture, TaxConfigPair) {
  EXPECT_EQ(store().load_tax_config().province, "");
  EXPECT_EQ(store().load_tax_config().tax_url, "");
  store().save_tax_config("安徽", "https://etax.anhui.example/");
  reopen();
  auto c = store().load_tax_config();
  EXPECT_EQ(c.province, "安徽");
  EXPECT_EQ(c.tax_url, "https://etax.anhui.example/");
  // The province is an ordinary setting under the key tax_province, so code that reads settings
  // directly sees the same value.
  EXPECT_EQ(store().get_setting("tax_province"), "安徽");
}

TEST_F(StoreFixture, FailedOperationLeavesNoWrites) {
  {
    // The handle rolls back when it is destroyed without commit(), so the insert above the closing
    // brace must not be visible afterwards.
    auto tx = store().connection();
    tx->execute("INSERT INTO settings (key, value) VALUES ('a', '1')");
    // Leaves the scope without commit, as an operation that failed midway.
  }
  EXPECT_EQ(store().get_setting("a", "none"), "none");
  // The insert of 'b' succeeds and the NULL one throws before commit() is reached. Unwinding
  // destroys the handle, which takes 'b' back too.
  EXPECT_THROW(
      {
        auto tx = store().connection();
        tx->execute("INSERT INTO settings (key, value) VALUES ('b', '1')");
        tx->execute("INSERT INTO settings (key, value) VALUES ('c', NULL)");  // NOT NULL fails
        tx.commit();
      },
      db::DbError);
  EXPECT_EQ(store().get_setting("b", "none"), "none");
}

TEST(StoreHelpers, InvoiceSubjectIdFromPayload) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  // The id is trimmed and preferred; public_id is used when id is empty or missing. A numeric id
  // becomes text, and a payload or subject that is not an object gives an empty string instead of
  // throwing.
  const Case cases[] = {
      {R"({"invoice_subject": {"id": " s-1 ", "public_id": "p-1"}})", "s-1"},
      {R"({"invoice_subject": {"id": "", "public_id": " p-1 "}})", "p-1"},
      {R"({"invoice_subject": {"public_id": "p-2"}})", "p-2"},
      {R"({"invoice_subject": {"id": 42}})", "42"},
      {R"({"invoice_subject": "s-1"})", ""},
      {R"({"invoice_subject": null})", ""},
      {R"({})", ""},
      {R"([1, 2])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoice_subject_id_from_payload(Json::parse(c.payload)), c.expected) << c.payload;
}

TEST(StoreHelpers, TruncateCountsCharactersNotBytes) {
  std::string chinese;
  for (int i = 0; i < 1500; ++i) chinese += "错";
  auto cut = utf8_prefix(chinese, MAX_ERROR_CHARS);
  // The input has 1500 characters in 4500 bytes. Cutting at 1000 bytes would split a character,
  // since 1000 is not a multiple of 3.
  EXPECT_EQ(cut.size(), 3000u);  // 1000 three-byte characters
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("abc", MAX_ERROR_CHARS), "abc");
}

TEST(StoreHelpers, StatusSets) {
  // Pins the size of the set, so adding a status fails here and prompts a look at whether it is
  // terminal or waiting.
  EXPECT_EQ(TASK_STATUSES.size(), 7u);
  for (auto s : TERMINAL_TASK_STATUSES) EXPECT_TRUE(is_task_status(s));
  // Both smaller sets must lie within the known statuses, and no waiting status may be terminal.
  for (auto s : WAITING_TASK_STATUSES) {
    EXPECT_TRUE(is_task_status(s));
    EXPECT_FALSE(is_terminal_task_status(s));
  }
  EXPECT_FALSE(is_task_status("done"));
  EXPECT_TRUE(is_terminal_task_status("need_manual"));
}

TEST_F(StoreFixture, TransactCommitsOnReturnAndDiscardsOnThrow) {
  // transact() commits once the callback returns and hands its result on, here 7.
  int n = store().transact([](db::Connection& db) {
    db.execute("INSERT INTO settings (key, value) VALUES ('t1', 'kept')");
    return 7;
  });
  EXPECT_EQ(n, 7);
  EXPECT_EQ(store().get_setting("t1"), "kept");
  // The exception reaches the caller with its own type, not wrapped in a DbError, and the insert
  // made before it is discarded.
  EXPECT_THROW(store().transact([](db::Connection& db) {
    db.execute("INSERT INTO settings (key, value) VALUES ('t2', 'lost')");
    throw std::runtime_error("midway");
  }),
               std::runtime_error);
  EXPECT_EQ(store().get_setting("t2", "none"), "none");
}

TEST(ClientStoreOpen, DirectoryWithChineseNameIsCreated) {
  auto root = test::unique_temp_dir("kavori-store");
  // Neither of the two nested directories exists yet, so the store has to create the whole chain.
  // The u8 literal is read as UTF-8 whatever the platform's narrow encoding is.
  auto dir = root / std::filesystem::path(u8"用户数据") / "嵌套";
  {
    ClientStore store(dir / "client.db");
    store.save_session({.username = "商户", .device_token = "tok"});
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "client.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".secret_key"));
  // A second store on the same path must find the key file written by the first, or the token
  // would not decrypt to "tok".
  ClientStore again(dir / "client.db");
  EXPECT_EQ(again.load_session().device_token, "tok");
  std::filesystem::remove_all(root);
}
