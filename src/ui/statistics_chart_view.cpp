// The statistics dialog's chart with Qt Charts: the module
// kavori_statistics_chart, loaded by make_statistics_chart on the dialog's
// first opening. It links Qt only.
#include "ui/statistics_chart.hpp"

#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>

#include <type_traits>

namespace kavori::ui {
namespace {

// The pieces that draw() changes for each reading, held as plain pointers. The chart owns the
// series and axes once they are added, and the bar set belongs to its series, so nothing here is
// deleted by hand.
struct ChartParts {
  QChart* chart = nullptr;
  QBarSet* amount_bars = nullptr;
  QLineSeries* invoice_line = nullptr;
  QCategoryAxis* date_axis = nullptr;
  QValueAxis* amount_axis = nullptr;
  QValueAxis* count_axis = nullptr;
};

ChartParts build_chart(const StatisticsChartLook& look) {
  ChartParts p;
  p.chart = new QChart();
  p.chart->setObjectName(QStringLiteral("history_statistics_plot"));
  p.chart->setTitleFont(look.title_font);
  p.chart->legend()->setAlignment(Qt::AlignBottom);
  p.chart->legend()->setFont(look.small_font);
  p.chart->setMargins(QMargins(4, 4, 4, 4));

  p.amount_bars = new QBarSet(look.bar_name);
  p.amount_bars->setObjectName(QStringLiteral("history_statistics_amount_bars"));
  p.amount_bars->setColor(look.bar_color);
  p.amount_bars->setBorderColor(look.bar_color);
  auto* bars = new QBarSeries();
  bars->append(p.amount_bars);
  p.invoice_line = new QLineSeries();
  p.invoice_line->setObjectName(QStringLiteral("history_statistics_invoice_line"));
  p.invoice_line->setName(look.line_name);
  p.invoice_line->setColor(look.line_color);
  p.invoice_line->setPointsVisible(true);
  p.chart->addSeries(bars);
  p.chart->addSeries(p.invoice_line);

  // A value axis for the dates: its labels may skip buckets, which a bar
  // category axis (one label under every bar) cannot.
  p.date_axis = new QCategoryAxis();
  p.date_axis->setObjectName(QStringLiteral("history_statistics_date_axis"));
  // Puts a label at its own x. The default centres it in the interval between two values, which
  // would move it off the bar it names.
  p.date_axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  p.date_axis->setLabelsFont(look.small_font);
  p.date_axis->setTitleFont(look.small_font);
  p.date_axis->setGridLineVisible(false);
  p.chart->addAxis(p.date_axis, Qt::AlignBottom);
  p.amount_axis = new QValueAxis();
  p.amount_axis->setLabelsFont(look.small_font);
  // Ticks count both ends, so 5 steps need 6 ticks. Both value axes take the same number, which
  // lets the grid lines of one fit the labels of the other.
  p.amount_axis->setTickCount(look.axis_steps + 1);
  p.chart->addAxis(p.amount_axis, Qt::AlignLeft);
  p.count_axis = new QValueAxis();
  p.count_axis->setLabelsFont(look.small_font);
  p.count_axis->setTickCount(look.axis_steps + 1);
  // Whole numbers only: with 5 steps a top of 10 gives 0, 2, 4 up to 10, but a top of 7 would put
  // a tick at 1.4 and lose its fraction. The caller picks count_top with that in mind.
  p.count_axis->setLabelFormat(QStringLiteral("%d"));
  p.chart->addAxis(p.count_axis, Qt::AlignRight);
  // Series and axes must be in the chart before they are attached. Both series share the date
  // axis, but each has a value axis of its own, so yuan and invoice counts are scaled apart.
  bars->attachAxis(p.date_axis);
  bars->attachAxis(p.amount_axis);
  p.invoice_line->attachAxis(p.date_axis);
  p.invoice_line->attachAxis(p.count_axis);
  return p;
}

class StatisticsChartView final : public QChartView, public StatisticsChart {
 public:
  // The view takes over the chart; p_ keeps only pointers into it and stays valid as long as the
  // view does.
  StatisticsChartView(QWidget* parent, const ChartParts& parts) : QChartView(parts.chart, parent), p_(parts) {
    setRenderHint(QPainter::Antialiasing);
  }

  QWidget* widget() override { return this; }

  void draw(const StatisticsChartContent& c) override {
    p_.chart->setTitle(c.title);
    // The old labels go first, because the axis ignores a label it already holds and one whose
    // value is not above the last. For the same reason date_labels must have distinct texts and
    // rising x values.
    for (const QString& label : p_.date_axis->categoriesLabels()) p_.date_axis->remove(label);
    for (const auto& [label, x] : c.date_labels) p_.date_axis->append(label, x);
    p_.date_axis->setStartValue(c.date_min);
    p_.date_axis->setRange(c.date_min, c.date_max);
    p_.date_axis->setTitleText(c.date_title);
    // Emptied and filled again, so a reading with fewer buckets leaves no old bars. Bar i stands
    // at x = i, in line with point i of the invoices.
    p_.amount_bars->remove(0, p_.amount_bars->count());
    p_.amount_bars->append(c.amounts);
    p_.invoice_line->replace(c.invoices);
    p_.amount_axis->setRange(0, c.amount_top);
    p_.amount_axis->setLabelFormat(c.amount_format);
    p_.count_axis->setRange(0, c.count_top);
  }

 private:
  ChartParts p_;
};

}  // namespace
}  // namespace kavori::ui

// C linkage keeps the exported name unmangled, equal to STATISTICS_CHART_FACTORY.
extern "C" Q_DECL_EXPORT kavori::ui::StatisticsChart* kavori_statistics_chart_new(
    QWidget* parent, const kavori::ui::StatisticsChartLook& look) {
  return new kavori::ui::StatisticsChartView(parent, kavori::ui::build_chart(look));
}
// A symbol looked up by name carries no type, so a signature that drifts from the header's has to
// stop the build here.
static_assert(std::is_same_v<decltype(&kavori_statistics_chart_new), kavori::ui::StatisticsChartFactory>);
