#pragma once
// The chart of "开票统计" behind a small interface. Its drawing code lives in
// a module of its own (statistics_chart_view.cpp, the library
// kavori_statistics_chart) that is loaded the first time the dialog opens:
// linked into the client, Qt Charts and the OpenGL libraries it needs cost
// every start milliseconds of loading and relocation for a dialog most runs
// never open. The dialog decides every value; the module only draws.
#include <QColor>
#include <QFont>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QString>

class QWidget;

namespace kavori::ui {

// What stays the same for the life of the chart.
struct StatisticsChartLook {
  QFont title_font;
  QFont small_font;  // legend, axis labels, the date axis's title
  QString bar_name;
  QColor bar_color;
  QString line_name;
  QColor line_color;
  int axis_steps = 5;  // even steps of both value axes
};

// One reading as drawn: bucket i stands at x = i.
struct StatisticsChartContent {
  QString title;
  QList<qreal> amounts;                      // the bars (yuan)
  QList<QPointF> invoices;                   // the line: (i, invoices of bucket i)
  QList<QPair<QString, qreal>> date_labels;  // a label and the x it stands on
  qreal date_min = 0;
  qreal date_max = 0;
  QString date_title;
  qreal amount_top = 0;
  QString amount_format;  // printf format of the amount axis's labels
  qreal count_top = 0;
};

class StatisticsChart {
 public:
  virtual ~StatisticsChart() = default;
  // The chart's widget, owned by the parent it was made with.
  virtual QWidget* widget() = 0;
  virtual void draw(const StatisticsChartContent& content) = 0;
};

// The module's one entry point, looked up by this name.
inline constexpr const char* STATISTICS_CHART_FACTORY = "kavori_statistics_chart_new";
using StatisticsChartFactory = StatisticsChart* (*)(QWidget* parent, const StatisticsChartLook& look);

// Loads the module on the first call (beside the program, or in _internal
// beside it in an installed copy) and makes a chart as a child of parent.
// Null when the module cannot be loaded; error then says why.
StatisticsChart* make_statistics_chart(QWidget* parent, const StatisticsChartLook& look, QString* error);

}  // namespace kavori::ui
