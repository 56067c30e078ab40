#pragma once
// "开票统计": invoices and amounts of the issued tasks per day over the last
// 30 days or per month over the last 12, for one invoice subject or all, as a
// chart with the totals of the period beside it. The sums come from
// history/history_statistics; this dialog only chooses and draws.
#include "history/history_statistics.hpp"
#include "store/client_store.hpp"
#include "ui/statistics_chart.hpp"

#include <QDialog>

#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace kavori::ui {

inline constexpr const char* STATISTICS_BAR_NAME = "开票金额（元）";
inline constexpr const char* STATISTICS_LINE_NAME = "发票数量（张）";
inline constexpr const char* HISTORY_STATISTICS_GEOMETRY_KEY = "dialog.history_statistics";
// Every fifth day carries a date under it (today always does).
inline constexpr int STATISTICS_DAY_LABEL_STEP = 5;

// The top of a value axis with five even steps of a round size (1, 1.5, 2,
// 2.5, 3, 4, 5, 6 or 8 times a power of ten) that holds `max`, at least
// `floor_top`; whole_steps: steps of whole numbers (counts).
double statistics_axis_top(double max, double floor_top, bool whole_steps);

class HistoryStatisticsDialog : public QDialog {
 public:
  // subject_id: the subject chosen at first (empty: all).
  HistoryStatisticsDialog(QWidget* parent, std::shared_ptr<ClientStore> store, const std::string& subject_id);

  // Reads the chosen subject and period again, off the GUI thread.
  void reload();
  bool loading() const { return loading_; }
  // What the chart and the totals show now.
  const history::HistoryStatistics& shown() const { return shown_; }

  QComboBox* subject_combo() const { return subject_combo_; }
  QRadioButton* days_button() const { return days_button_; }
  QRadioButton* months_button() const { return months_button_; }
  // The chart's view ("history_statistics_chart", a QChartView of the chart
  // module); in its chart, bucket i of shown() stands at x = i and the date
  // labels sit on the buckets they name. Null when the module is missing.
  QWidget* chart_view() const;
  QLabel* range_label() const { return range_label_; }
  QLabel* invoices_label() const { return invoices_label_; }
  QLabel* amount_label() const { return amount_label_; }
  QLabel* status_label() const { return status_label_; }

 private:
  QWidget* build_choice_row();
  QWidget* build_totals_panel();
  QWidget* build_chart();
  void render(const history::HistoryStatistics& stats);
  std::string chosen_subject() const;
  history::StatisticsPeriod chosen_period() const;

  std::shared_ptr<ClientStore> store_;
  history::HistoryStatistics shown_;
  bool loading_ = false;
  int generation_ = 0;  // answers of an earlier choice are dropped

  QComboBox* subject_combo_ = nullptr;
  QRadioButton* days_button_ = nullptr;
  QRadioButton* months_button_ = nullptr;
  StatisticsChart* chart_ = nullptr;
  QLabel* range_label_ = nullptr;
  QLabel* invoices_label_ = nullptr;
  QLabel* amount_label_ = nullptr;
  QLabel* status_label_ = nullptr;
};

}  // namespace kavori::ui
