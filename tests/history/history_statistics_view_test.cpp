// The statistics dialog of the history section inside the main window: it
// draws what the store's sums say, per day and per month, for the subject the
// section shows or the one picked, and fits at its default and minimum size.
#include "history_fixture.hpp"

#include "core/clock.hpp"
#include "core/iso_time.hpp"
#include "history/history_statistics.hpp"
#include "ui/history_statistics_dialog.hpp"
#include "ui/subject_filter.hpp"
#include "ui/window_geometry.hpp"

#include <QAbstractAxis>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QRadioButton>

#include <cmath>
#include <vector>

namespace kavori::test {
namespace {

using ui::HistoryStatisticsDialog;

// The parts of the dialog's chart, as the chart module names them.
QChart* chart_of(const HistoryStatisticsDialog* dialog) {
  // The cast gives null when the dialog's view is not a QChartView. chart_part passes that null
  // on, so a missing chart shows up as a failed ASSERT_NE in the caller and not as a crash.
  auto* view = qobject_cast<QChartView*>(dialog->chart_view());
  return view ? view->chart() : nullptr;
}
template <class Part>
Part* chart_part(const HistoryStatisticsDialog* dialog, const char* name) {
  // findChild walks the whole QObject tree under the chart and matches both type and object name.
  // The bars, line and axis must therefore stay owned somewhere below the chart and keep their
  // names.
  QChart* chart = chart_of(dialog);
  return chart ? chart->findChild<Part*>(QString::fromLatin1(name)) : nullptr;
}
QBarSet* amount_bars(const HistoryStatisticsDialog* d) {
  return chart_part<QBarSet>(d, "history_statistics_amount_bars");
}
QLineSeries* invoice_line(const HistoryStatisticsDialog* d) {
  return chart_part<QLineSeries>(d, "history_statistics_invoice_line");
}
QCategoryAxis* date_axis(const HistoryStatisticsDialog* d) {
  return chart_part<QCategoryAxis>(d, "history_statistics_date_axis");
}

class HistoryStatisticsViewTest : public HistoryInWindowTest {
 protected:
  // Times count back from the present, with creation one hour before the finish, so a task falls
  // in the wanted period whatever day the test runs. The amount is text, which lets a test pass a
  // total that cannot be read as a number.
  Json finished(const std::string& id, std::chrono::hours ago, const std::string& amount,
                const std::string& subject = "subj-demo-1", const std::string& status = "success") {
    return {{"task_id", id},
            {"status", status},
            {"buyer_name", "购方" + id},
            {"buyer_tax_id", "91310000000" + id},
            {"total_amount", amount},
            {"items", Json::array()},
            {"invoice_subject", {{"id", subject}, {"name", subject == "subj-demo-1" ? "演示主体一" : "演示主体二"}}},
            {"created_at", format_iso_utc(default_clock().wall_now() - ago - std::chrono::hours(1))},
            {"finished_at", format_iso_utc(default_clock().wall_now() - ago)}};
  }

  // Waits for the reading, then compares every drawn value with the store's sums.
  static void expect_drawn_as_summed(HistoryStatisticsDialog* dialog, const ClientStore& store) {
    // A click on a period or subject starts a new reading, and until it ends the chart need not
    // match the controls. A failed ASSERT in here leaves only this helper; the calling test goes
    // on.
    ASSERT_TRUE(wait_until([&] { return !dialog->loading(); }));
    const std::string subject = dialog->subject_combo()->currentData().toString().toStdString();
    // Subject and period are read back from the dialog's own controls, so the same check serves
    // after every change of selection.
    const auto period = dialog->months_button()->isChecked() ? history::StatisticsPeriod::last_12_months
                                                             : history::StatisticsPeriod::last_30_days;
    const history::HistoryStatistics want =
        history::load_history_statistics(store, subject, period, default_clock().wall_now());
    const std::size_t n = want.buckets.size();
    QBarSet* bars = amount_bars(dialog);
    QLineSeries* line = invoice_line(dialog);
    QCategoryAxis* dates = date_axis(dialog);
    ASSERT_NE(bars, nullptr);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(dates, nullptr);
    // The counts are asserted first because the loop below indexes the bars and the line by
    // bucket.
    ASSERT_EQ(bars->count(), static_cast<int>(n));
    ASSERT_EQ(line->count(), static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const history::StatisticsBucket& b = want.buckets[i];
      // The store sums in whole cents and the chart draws yuan: 22100 cents becomes a bar of
      // 221.0.
      EXPECT_DOUBLE_EQ(bars->at(static_cast<int>(i)), static_cast<double>(b.cents) / 100.0) << b.key;
      EXPECT_DOUBLE_EQ(line->at(static_cast<int>(i)).x(), static_cast<double>(i)) << b.key;
      EXPECT_DOUBLE_EQ(line->at(static_cast<int>(i)).y(), b.invoices) << b.key;
    }
    // Dates under every fifth day counted back from today, under every month.
    const bool by_day = period == history::StatisticsPeriod::last_30_days;
    QStringList labels;
    // With 30 days the first label is at (30 - 1) % 5 = 4, then 9, 14, 19, 24 and 29, so the last
    // bucket, today, has a label. Months start at 0 and step by 1.
    for (std::size_t i = by_day ? (n - 1) % 5 : 0; i < n; i += by_day ? 5 : 1) {
      const std::string& key = want.buckets[i].key;
      // substr(5) drops the year and its dash: 2026-07-28 gives 07-28, and 2026-07 gives 07, which
      // stoi turns into 7 for the label 7月. Twelve months in a row have different numbers, so
      // looking an axis value up by label stays unambiguous.
      const QString label =
          by_day ? QString::fromStdString(key.substr(5)) : QString::number(std::stoi(key.substr(5))) + "月";
      labels << label;
      EXPECT_DOUBLE_EQ(dates->endValue(label), static_cast<double>(i)) << key;
    }
    EXPECT_EQ(dates->categoriesLabels(), labels);
    // Half a slot on each side gives the first and last bars their full width, as bucket i is
    // centred on x = i.
    EXPECT_EQ(dates->min(), -0.5);
    EXPECT_EQ(dates->max(), static_cast<double>(n) - 0.5);
    EXPECT_EQ(dialog->invoices_label()->text(), QString::number(want.invoices) + " 张");
    EXPECT_EQ(dialog->amount_label()->text(), QString::fromStdString(history::format_cents(want.cents)) + " 元");
    EXPECT_EQ(dialog->range_label()->text(), QString::fromStdString(history::statistics_range_text(want)));
  }

  HistoryStatisticsDialog* open_statistics(HistoryOrdersTab* history) {
    // findChild returns a single dialog, so a test that opens the statistics twice closes the
    // first dialog and pumps events before it calls this again. A null result is only noted here,
    // since a function with a return value cannot use ASSERT; callers assert it themselves.
    QTest::mouseClick(history->button("统计"), Qt::LeftButton);
    pump_events();
    auto* dialog = history->findChild<HistoryStatisticsDialog*>();
    EXPECT_NE(dialog, nullptr);
    return dialog;
  }
};

TEST_F(HistoryStatisticsViewTest, DrawsTheStoresSumsPerDayAndMonthForTheChosenSubject) {
  using std::chrono::hours;
  // Each task covers one case: b1 belongs to the second subject, a3 lies 40 days back and counts
  // only by month, a4 has an unreadable total, and f1 failed and must not count at all.
  ASSERT_EQ(store_
                ->upsert_invoice_tasks(Json::array({
                    finished("a1", hours(1), "121.00"),
                    finished("a2", hours(72), "80.50"),
                    finished("b1", hours(120), "19.50", "subj-demo-2"),
                    finished("a3", hours(40 * 24), "1000.00"),
                    finished("a4", hours(5), "待定"),
                    finished("f1", hours(2), "500.00", "subj-demo-1", "failed"),
                }))
                .size(),
            6u);
  ui::MerchantClientApp* app = open_app();
  app->resize(1180, 760);
  app->_show_section("history");
  HistoryOrdersTab* history = ui::history_tab_of(*app);

  HistoryStatisticsDialog* dialog = open_statistics(history);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "开票统计");
  EXPECT_EQ(dialog->subject_combo()->currentText(), "全部");
  expect_drawn_as_summed(dialog, *store_);
  // Four issued in the 30 days, one of them without a readable total.
  EXPECT_EQ(dialog->invoices_label()->text(), "4 张");
  // 121.00 + 80.50 + 19.50 = 221.00. a4 counts as an invoice but adds nothing to the amount.
  EXPECT_EQ(dialog->amount_label()->text(), "221.00 元");
  EXPECT_TRUE(dialog->status_label()->text().contains("1 张发票的金额无法读取"))
      << dialog->status_label()->text().toStdString();
  EXPECT_EQ(amount_bars(dialog)->count(), 30);

  dialog->months_button()->click();
  expect_drawn_as_summed(dialog, *store_);
  EXPECT_EQ(amount_bars(dialog)->count(), 12);
  // The twelve months also take in a3, so 221.00 + 1000.00 is shown with a thousands separator.
  EXPECT_EQ(dialog->amount_label()->text(), "1,221.00 元");

  // The period stays on months while the subject changes. Only b1 belongs to this subject and its
  // total is readable, so the note about unreadable amounts must go.
  dialog->subject_combo()->setCurrentIndex(dialog->subject_combo()->findText("演示主体二"));
  expect_drawn_as_summed(dialog, *store_);
  EXPECT_EQ(dialog->invoices_label()->text(), "1 张");
  EXPECT_EQ(dialog->amount_label()->text(), "19.50 元");
  EXPECT_TRUE(dialog->status_label()->text().isEmpty());
  dialog->close();
  pump_events();

  // Opened again from a section that shows one subject: that subject first.
  ASSERT_TRUE(history->subject_filter()->choose("subj-demo-1"));
  dialog = open_statistics(history);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->subject_combo()->currentText(), "演示主体一");
  expect_drawn_as_summed(dialog, *store_);
  // a1, a2 and a4 make three, and 121.00 + 80.50 = 201.50. Had the months picked earlier been
  // kept, a3 would make it four invoices.
  EXPECT_EQ(dialog->invoices_label()->text(), "3 张");
  EXPECT_EQ(dialog->amount_label()->text(), "201.50 元");
}

TEST_F(HistoryStatisticsViewTest, AtTheDefaultAndTheMinimumSizeNothingIsCutOff) {
  Json batch = Json::array();
  // The tasks lie nine hours apart, the last at 59 * 9 + 1 = 532 hours, about 22 days back, so all
  // 60 fall within the 30 days. Every third one goes to the second subject.
  for (int n = 0; n < 60; ++n)
    batch.push_back(finished("t" + std::to_string(n), std::chrono::hours(n * 9 + 1),
                             std::to_string(100 + n * 37 % 900) + ".50", n % 3 ? "subj-demo-1" : "subj-demo-2"));
  ASSERT_EQ(store_->upsert_invoice_tasks(batch).size(), batch.size());
  ui::MerchantClientApp* app = open_app();
  app->_show_section("history");
  HistoryOrdersTab* history = ui::history_tab_of(*app);
  for (const QSize window : {QSize(1180, 760), QSize(1000, 680)}) {
    app->resize(window);
    pump_events();
    // Opened for the first time at this window size: centred, inside the window.
    store_->set_setting(ui::window_geometry_setting_key(ui::HISTORY_STATISTICS_GEOMETRY_KEY), "");
    HistoryStatisticsDialog* dialog = open_statistics(history);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->size(), QSize(900, 580));
    EXPECT_TRUE(app->geometry().contains(dialog->geometry())) << window.width() << "x" << window.height();
    for (bool months : {false, true}) {
      (months ? dialog->months_button() : dialog->days_button())->click();
      ASSERT_TRUE(wait_until([&] { return !dialog->loading(); }));
      for (const QSize size : {QSize(900, 580), QSize(820, 540)}) {
        dialog->resize(size);
        pump_events();
        expect_nothing_cut_off(dialog, size);
        for (QRadioButton* b : dialog->findChildren<QRadioButton*>()) {
          // A radio button narrower than its size hint would have its text clipped.
          EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        }
        // Qt Charts elides what does not fit, when it lays the chart out
        // for drawing; every axis label stands whole.
        dialog->grab();
        ASSERT_NE(chart_of(dialog), nullptr);
        for (QAbstractAxis* axis : chart_of(dialog)->axes()) {
          EXPECT_FALSE(axis->labelsTruncated()) << size.width() << "x" << size.height() << " months " << months;
        }
      }
      // The next period and the screenshot start from the default size again, not from the smaller
      // one the loop ended on.
      dialog->resize(900, 580);
      pump_events();
      const std::string name = "history_statistics_" + std::string(months ? "months_" : "days_") +
                               std::to_string(window.width()) + "x" + std::to_string(window.height());
      // When no picture over the main window is saved, the dialog is saved alone under the same
      // name, such as history_statistics_months_1180x760.
      if (!save_over_window(app, dialog, name)) save_screenshot(dialog, name);
    }
    dialog->close();
    pump_events();
  }
}

TEST(HistoryStatisticsAxis, TheTopHoldsTheLargestValueInFiveRoundSteps) {
  struct Case {
    // floor_top is the least top for an axis with small values or none: a maximum of 0 with a
    // floor of 5 gives 5. whole asks for steps that are whole numbers, as a count of invoices
    // needs.
    double max, floor_top;
    bool whole;
    double top;
  };
  // A maximum that is already a round top stays, so 30000 gives 30000, while 30001 moves up to
  // 40000 in steps of 8000. A maximum of 56 in whole steps gives 75, five steps of 15.
  const std::vector<Case> cases = {
      {0, 100, false, 100},
      {28000, 100, false, 30000},
      {30000, 100, false, 30000},
      {30001, 100, false, 40000},
      {0.35, 0, false, 0.4},
      {56, 5, true, 75},
      {0, 5, true, 5},
      {6, 5, true, 10},
      {7, 5, true, 10},
      {11, 5, true, 15},
      {999, 5, true, 1000},
  };
  for (const Case& c : cases) {
    const double top = ui::statistics_axis_top(c.max, c.floor_top, c.whole);
    EXPECT_DOUBLE_EQ(top, c.top) << c.max;
    EXPECT_GE(top, c.max);
    if (c.whole) {
      // A top of 75 gives 75 / 5 = 15 with no remainder; a top of 56 would give 11.2 and fail.
      EXPECT_EQ(std::fmod(top / 5, 1.0), 0.0) << c.max;
    }
  }
}

}  // namespace
}  // namespace kavori::test
