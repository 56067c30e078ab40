// The Excel export of the history search on a real store file, read back with
// openpyxl (a reader of its own): values, types, header, frozen row, widths,
// the section's filter and keyword, cancelling and failures.
#include "history/history_export.hpp"
#include "history/xlsx_library.hpp"
#include "support/smtp_server.hpp"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavori::history {
namespace {

namespace fs = std::filesystem;

// Tasks x-0 to x-999 are the finished ones. Each value in a task follows from its index n, and the
// tests work out what they expect from the same formulas, so a change to the helpers below must be
// matched in the expectations.
constexpr int TASKS = 1000;

// Finish times one 97 seconds after the other, from 2026-06-30 20:00 UTC on
// (crossing midnight in China time).
QDateTime finished_utc(int n) {
  // The times rise strictly with n, so no two tasks tie and the newest-first order is definite. In
  // China time n = 0 is 04:00 on 1 July, n = 742 is 23:59:34 and n = 743 is 00:01:11 on 2 July.
  return QDateTime(QDate(2026, 6, 30), QTime(20, 0), QTimeZone::utc()).addSecs(97LL * n);
}

// Out of every ten tasks eight are issued, one needs manual work (n = 8, 18, ...) and one failed
// (n = 9, 19, ...). Multiples of ten are issued, which the long test relies on.
const char* status_of(int n) { return n % 10 == 9 ? "failed" : n % 10 == 8 ? "need_manual" : "success"; }

// The width is a minimum: padded(7, 2) gives "07" and padded(12, 8) gives "00000012", while a
// longer number is not shortened. The buffer holds 15 characters and the terminator.
std::string padded(int n, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, n);
  return buf;
}

// Every third task has two lines; the rest one line with its own price.
Json export_task(int n) {
  // The two lines add up to the fixed total: 2 x 10.50 + 1 x 3.25 = 24.25.
  const bool two_lines = n % 3 == 0;
  // n = 1 gives "2.01", n = 110 gives "111.10" and n = 200 gives "201.00", so prices with none,
  // one and two trailing zeros occur.
  const std::string price = std::to_string(n + 1) + "." + padded(n % 100, 2);
  Json items =
      two_lines ? Json::array({Json{{"product_name", "技术服务"}, {"quantity", "2.000"}, {"unit_price", "10.50"}},
                               Json{{"product_name", "咨询费"}, {"quantity", "1"}, {"unit_price", "3.25"}}})
                : Json::array({Json{
                      {"product_name", "软件许可" + std::to_string(n)}, {"quantity", "1.00"}, {"unit_price", price}}});
  // Every fiftieth task has no e-mail, which gives the export empty cells to handle. Odd n belong
  // to subj-2, even n to subj-1.
  Json task = {{"task_id", "x-" + std::to_string(n)},
               {"status", status_of(n)},
               {"buyer_name", "上海购方企业" + std::to_string(n) + "号有限公司"},
               {"buyer_tax_id", "91310000MA" + padded(n, 8)},
               {"buyer_email", n % 50 == 0 ? "" : "b" + std::to_string(n) + "@example.cn"},
               {"total_amount", two_lines ? "24.25" : price},
               {"items", items},
               {"invoice_subject", {{"id", n % 2 ? "subj-2" : "subj-1"}, {"name", n % 2 ? "主体二" : "主体一"}}},
               {"created_at", finished_utc(n).addSecs(-60).toString(Qt::ISODate).toStdString()},
               {"finished_at", finished_utc(n).toString(Qt::ISODate).toStdString()}};
  // Tasks that were not issued lack the key altogether, and their number cell is expected to be
  // empty.
  if (std::string(status_of(n)) == "success") task["invoice_number"] = "2534" + padded(n, 8);
  return task;
}

// Only one of the two is filled: the text when text rows were asked for, otherwise the parsed
// sheet.
struct ReadBack {
  Json sheet;
  std::string text;
};

// Runs the reader on the file; with text_rows the plain table of that many rows.
ReadBack read_back(const fs::path& file, int text_rows = 0) {
  QProcess p;
  QStringList args = {QString::fromUtf8(KAVORI_TEST_SOURCE_DIR "/tests/history/read_xlsx.py"),
                      QString::fromStdString(file.string())};
  if (text_rows > 0) args << QStringLiteral("--text") << QString::number(text_rows);
  // Debian's interpreter, which has Debian's openpyxl.
  p.start(QString::fromStdString(smtp_test::python_for_tests()), args);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. After
  // a failed run the code goes on to the output, and parsing text that is not JSON throws, which
  // also fails the test.
  EXPECT_TRUE(p.waitForFinished(60000));
  const QByteArray out = p.readAllStandardOutput();
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  if (text_rows > 0) return {Json(), out.toStdString()};
  return {Json::parse(out.toStdString()), ""};
}

// A price as the tables show it: trailing zeros of the cents dropped.
std::string shown_price(std::string price) {
  while (price.back() == '0') price.pop_back();
  // The loop stops at the decimal point, so "111.10" becomes "111.1", and "200.00" becomes "200."
  // and then "200". The price must contain a point, or zeros of the whole number would be dropped
  // too.
  if (price.back() == '.') price.pop_back();
  return price;
}

// A cell is compared as type, value and number format. An empty text is expected as null, not as
// an empty string.
Json text_cell(const std::string& s) { return s.empty() ? Json() : Json::array({"str", s, "General"}); }

// One store of 1,000 finished tasks (and a waiting one) for the whole suite:
// the tests only read it.
class HistoryExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new QTemporaryDir();
    ASSERT_TRUE(temp_->isValid());
    store_ = new ClientStore(fs::path(temp_->path().toStdString()) / "client.db");
    Json all = Json::array();
    for (int n = 0; n < TASKS; ++n) all.push_back(export_task(n));
    // Index 1000 would be an issued task with a number and a finish time. Only its status is
    // changed, so the status alone must keep it out of the export.
    Json waiting = export_task(TASKS);
    waiting["status"] = "pending";
    all.push_back(waiting);
    store_->upsert_invoice_tasks(all);
  }
  static void TearDownTestSuite() {
    // The store goes first, since deleting the QTemporaryDir removes the folder with the database
    // in it.
    delete store_;
    delete temp_;
  }
  void SetUp() override {
    ASSERT_TRUE(out_.isValid());
    dir_ = fs::path(out_.path().toStdString());
  }
  // Static because googletest builds a new fixture object for each test; out_ is a member for the
  // same reason, giving each test an empty folder of its own.
  static inline QTemporaryDir* temp_ = nullptr;
  static inline ClientStore* store_ = nullptr;
  QTemporaryDir out_;
  fs::path dir_;
};

TEST_F(HistoryExportTest, EveryFinishedTaskIsARowWithItsValuesAndTypes) {
  const fs::path target = dir_ / "历史订单.xlsx";
  std::vector<std::pair<int, int>> progress;
  const HistoryExportResult result = export_history_xlsx(*store_, {}, target, [&](int done, int total) {
    progress.emplace_back(done, total);
    return true;
  });
  EXPECT_EQ(result.rows, TASKS);
  EXPECT_FALSE(result.cancelled);
  EXPECT_FALSE(fs::exists(fs::path(target.string() + ".part")));
  // Guards the access to progress[1] below.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), std::make_pair(0, TASKS));
  EXPECT_EQ(progress[1], std::make_pair(HISTORY_EXPORT_PROGRESS_STEP, TASKS));
  EXPECT_EQ(progress.back(), std::make_pair(TASKS, TASKS));

  const Json book = read_back(target).sheet;
  EXPECT_EQ(book["sheets"], Json::array({"历史订单"}));
  EXPECT_EQ(book["freeze_panes"], "A2");
  const Json& rows = book["rows"];
  ASSERT_EQ(rows.size(), static_cast<size_t>(TASKS + 1));
  const std::vector<std::string> headers = {"购方名称", "税号",   "邮箱",     "开票主体", "商品",    "数量",
                                            "单价",     "总金额", "发票号码", "状态",     "完成时间"};
  ASSERT_EQ(rows[0].size(), headers.size());
  for (size_t c = 0; c < headers.size(); ++c) EXPECT_EQ(rows[0][c][1], headers[c]);

  const char* status_text[] = {"开票成功", "开票失败", "需人工处理"};
  // Newest finish first.
  for (int i = 0; i < TASKS; ++i) {
    // Row 0 is the header, so i = 0 is task x-999 in sheet row 1, and i = 999 is task x-0 in sheet
    // row 1000.
    const int n = TASKS - 1 - i;
    const Json& row = rows[static_cast<size_t>(i + 1)];
    const bool two_lines = n % 3 == 0;
    const std::string st = status_of(n);
    const std::string price = std::to_string(n + 1) + "." + padded(n % 100, 2);
    // Quantities and prices are joined texts without trailing zeros ("2.000" and "1" give "2 /
    // 1"), while the total is a real number and the finish time a real date. The date is China
    // time, so eight hours are added to UTC.
    const Json expected = Json::array({
        text_cell("上海购方企业" + std::to_string(n) + "号有限公司"),
        text_cell("91310000MA" + padded(n, 8)),
        text_cell(n % 50 == 0 ? "" : "b" + std::to_string(n) + "@example.cn"),
        text_cell(n % 2 ? "主体二" : "主体一"),
        text_cell(two_lines ? "技术服务 / 咨询费" : "软件许可" + std::to_string(n)),
        text_cell(two_lines ? "2 / 1" : "1"),
        text_cell(two_lines ? "10.5 / 3.25" : shown_price(price)),
        Json::array({"number", std::stod(two_lines ? "24.25" : price), "0.00"}),
        text_cell(st == "success" ? "2534" + padded(n, 8) : ""),
        text_cell(status_text[st == "success"  ? 0
                              : st == "failed" ? 1
                                               : 2]),
        Json::array({"datetime",
                     finished_utc(n).addSecs(8 * 3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString(),
                     "yyyy-mm-dd hh:mm:ss"}),
    });
    ASSERT_EQ(row, expected) << "row " << i + 1 << " (task x-" << n << ")";
  }

  // Every column is at least as wide as its longest text (wide characters
  // count two) and no wider than the cap.
  const Json& widths = book["widths"];
  // B holds 10 + 8 characters of tax number, E seven wide characters and " / " (17), I 4 + 8
  // digits, and K the 19 characters of a date and time.
  const struct {
    const char* letter;
    double at_least;
  } fits[] = {{"A", 2.0 * 10 + 3}, {"B", 18}, {"E", 2.0 * 7 + 3}, {"I", 12}, {"K", 19}};
  for (const auto& f : fits) {
    ASSERT_TRUE(widths.contains(f.letter)) << f.letter;
    EXPECT_GE(widths[f.letter].get<double>(), f.at_least) << f.letter;
    EXPECT_LE(widths[f.letter].get<double>(), 62.0) << f.letter;
  }

  // The first rows as a plain table (shown in the change's notes).
  std::printf("%s", read_back(target, 6).text.c_str());
}

// The export holds exactly the rows of every page the section pages through.
#ifndef _WIN32
const bool xlsx_loaded_before_main = xlsx_library_loaded();

// The flag above is set during static initialisation, before any test can export, so the check
// holds in whatever order the tests run.
TEST_F(HistoryExportTest, LibxlsxwriterIsLoadedByTheFirstExportNotAtStart) {
  EXPECT_FALSE(xlsx_loaded_before_main);
  EXPECT_EQ(export_history_xlsx(*store_, {}, dir_ / "a.xlsx").rows, TASKS);
  EXPECT_TRUE(xlsx_library_loaded());
}
#endif

// Paging through the section gives the reference: the export must list the same buyers in the same
// order.
TEST_F(HistoryExportTest, TheSectionsFilterAndKeywordSelectTheRows) {
  struct Case {
    HistoryQuery query;
    // Zero means no fixed count is checked, only agreement with the paging.
    int rows;
  };
  // "MA0000012" leaves one digit open, so it matches tasks 120 to 129: ten rows, the failed and
  // the manual one included.
  const std::vector<Case> cases = {
      {{"subj-2", "buyer_name", "企业1"}, 0},    {{"", "buyer_tax_id", "MA0000012"}, 10},
      {{"", "invoice_number", "2534000001"}, 0}, {{"subj-1", "buyer_email", "B10"}, 0},
      {{"", "invoice_number", "无此号码"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paged;
    for (int page = 1;; ++page) {
      const HistoryPage p = load_history_page(*store_, c.query, page);
      for (const TaskRecord& t : p.tasks) paged.push_back(t.buyer_name);
      // Using >= also ends the loop after the first page when nothing matches, whether the page
      // total is then 0 or 1.
      if (page >= p.total_pages) break;
    }
    const fs::path target = dir_ / "filtered.xlsx";
    const HistoryExportResult result = export_history_xlsx(*store_, c.query, target);
    // Copied, not bound to a reference, because the ReadBack it comes from is gone at the end of
    // the statement.
    const Json rows = read_back(target).sheet["rows"];
    std::vector<std::string> exported;
    for (size_t i = 1; i < rows.size(); ++i) exported.push_back(rows[i][0][1].get<std::string>());
    const std::string label = c.query.subject_id + "/" + c.query.search_field + "/" + c.query.keyword;
    EXPECT_EQ(exported, paged) << label;
    EXPECT_EQ(result.rows, static_cast<int>(paged.size())) << label;
    if (c.rows > 0) {
      EXPECT_EQ(result.rows, c.rows) << label;
    }
    if (c.query.keyword == "无此号码") {
      EXPECT_EQ(rows.size(), 1u) << "the header row stays";
    }
    if (c.query.subject_id == "subj-2") {
      // Odd n with a name containing "企业1" are 1, 11 to 19 and 101 to 199: 1 + 5 + 50 = 56 rows.
      EXPECT_GT(result.rows, 50) << label;
    }
  }
}

TEST_F(HistoryExportTest, CancellingOrFailingLeavesTheEarlierFileAndNoPartialOne) {
  const fs::path target = dir_ / "export.xlsx";
  { std::ofstream(target) << "earlier file"; }
  // The callback lets the report of 0 rows pass and returns false at the first full step, so the
  // cancel comes after rows have been written.
  const HistoryExportResult cancelled =
      export_history_xlsx(*store_, {}, target, [](int done, int) { return done < HISTORY_EXPORT_PROGRESS_STEP; });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.rows, HISTORY_EXPORT_PROGRESS_STEP);
  std::stringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "earlier file");
  EXPECT_FALSE(fs::exists(fs::path(target.string() + ".part")));

  const fs::path nowhere = dir_ / "no-such-folder" / "export.xlsx";
  EXPECT_THROW(export_history_xlsx(*store_, {}, nowhere), HistoryExportError);
  // The failed export must not create the missing folder either.
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

// More rows than the export holds in memory between reading and writing:
// cancelling while the reading waits for room ends it too, and the store is
// free again at once (its read transaction is over).
TEST(HistoryExportLong, CancellingWhileTheReadingWaitsEndsTheReading) {
  // Declared before the store, so that the store is closed before the folder is removed.
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const fs::path dir(temp.path().toStdString());
  ClientStore store(dir / "client.db");
  constexpr int LONG_TASKS = 2500;
  Json all = Json::array();
  for (int n = 0; n < LONG_TASKS; ++n) all.push_back(export_task(n * 10));  // n * 10: every one issued
  ASSERT_EQ(store.upsert_invoice_tasks(all).size(), static_cast<std::size_t>(LONG_TASKS));

  int last_report = 0;
  const HistoryExportResult cancelled = export_history_xlsx(store, {}, dir / "cut.xlsx", [&](int done, int) {
    last_report = done;
    return done < HISTORY_EXPORT_PROGRESS_STEP;
  });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.rows, HISTORY_EXPORT_PROGRESS_STEP);
  // No further report may come after the callback has returned false.
  EXPECT_EQ(last_report, HISTORY_EXPORT_PROGRESS_STEP);
  EXPECT_FALSE(fs::exists(dir / "cut.xlsx"));
  EXPECT_FALSE(fs::exists(dir / "cut.xlsx.part"));

  // x-0 starts without an e-mail, so the address read back can only come from this write.
  store.update_task_fields("x-0", Json{{"buyer_email", "after@example.cn"}}, false);
  EXPECT_EQ(store.get_task("x-0")->buyer_email, "after@example.cn");
  // A full export from the same store shows that the cancelled one left nothing behind that stops
  // or shortens the next.
  const HistoryExportResult whole = export_history_xlsx(store, {}, dir / "whole.xlsx");
  EXPECT_FALSE(whole.cancelled);
  EXPECT_EQ(whole.rows, LONG_TASKS);
  EXPECT_TRUE(fs::exists(dir / "whole.xlsx"));
}

}  // namespace
}  // namespace kavori::history
