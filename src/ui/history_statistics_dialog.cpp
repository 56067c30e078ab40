/*
 * Shows invoice counts and amounts for one subject and period as a chart with totals beside it.
 * The constructor builds the widgets, fills the subject list and starts the first reading; after
 * that, a change of subject or period calls reload(). Each reload loads the figures in the
 * background and hands them to render(), which fills the chart and the labels from the same
 * statistics. A counter shared by the readings lets only the answer to the latest choice reach the
 * widgets. Without a chart, the totals still work.
 */
#include "ui/history_statistics_dialog.hpp"

#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/qt_text.hpp"
#include "ui/form_dialog.hpp"
#include "ui/palette.hpp"
#include "ui/style.hpp"
#include "ui/window_geometry.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kavori::ui {
namespace {

// Used both for the axis tops and for the chart's look, so the axis is divided where the steps are
// round. Changing it in one place only would give uneven tick values.
constexpr int AXIS_STEPS = 5;

QString chart_title(history::StatisticsPeriod period) {
  return period == history::StatisticsPeriod::last_30_days ? QStringLiteral("最近30天每日开票")
                                                           : QStringLiteral("最近12个月每月开票");
}

// Days as "12-21", months as "12月" (the axis title gives the years).
QString date_label(const history::StatisticsBucket& b, history::StatisticsPeriod period) {
  // Cuts the year and its dash off the key: "2024-12-21" gives "12-21". For a month, stoi also
  // drops the leading zero, so "2024-03" gives "3月".
  if (period == history::StatisticsPeriod::last_30_days) return qs(b.key.substr(5));
  return QString::number(std::stoi(b.key.substr(5))) + QStringLiteral("月");
}

QLabel* value_label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(ui_font(UI_FONT_PT + 2, true));
  return label;
}

}  // namespace

// Finds the smallest round step that covers a fifth of the range, then multiplies it back. With
// max 730 and floor 100, a step must be at least 146; the power of ten is 100, 1.5 is the first
// factor that fits, and the top becomes 750.
double statistics_axis_top(double max, double floor_top, bool whole_steps) {
  const double wanted = std::max(max, floor_top) / AXIS_STEPS;
  // Guards log10, which has no finite result for zero. The negated test also catches NaN, which a
  // plain "<= 0" would let through.
  if (!(wanted > 0)) return AXIS_STEPS;
  const double power = std::pow(10.0, std::floor(std::log10(wanted)));
  // Stays in force when no factor fits, that is above 8 times the power: a wanted step of 920
  // becomes 1000.
  double step = 10.0 * power;
  for (double factor : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0}) {
    if (factor * power >= wanted) {
      step = factor * power;
      break;
    }
  }
  // Rounding up comes last because the 1.5 and 2.5 factors can give fractions: a count of 7 wants
  // 1.4, gets 1.5, and is raised to 2, for a top of 10.
  return (whole_steps ? std::ceil(step) : step) * AXIS_STEPS;
}

HistoryStatisticsDialog::HistoryStatisticsDialog(QWidget* parent, std::shared_ptr<ClientStore> store,
                                                 const std::string& subject_id)
    : QDialog(parent), store_(std::move(store)) {
  auto* root = begin_dialog(this, "history_statistics", QStringLiteral("开票统计"), 12);
  root->addWidget(build_choice_row());

  auto* middle = new QHBoxLayout();
  middle->setSpacing(12);
  middle->addWidget(build_chart(), 1);
  middle->addWidget(build_totals_panel());
  root->addLayout(middle, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  close_button->setObjectName(QStringLiteral("history_statistics_close"));
  connect(close_button, &QPushButton::clicked, this, [this] { close(); });
  buttons->addWidget(close_button);
  root->addLayout(buttons);

  // The subjects are known before the first reading starts.
  int chosen = 0;
  // The entry for all subjects already stands at index 0, so an id that is not in the list leaves
  // that entry chosen.
  for (const history::StatisticsSubject& s : history::statistics_subjects(*store_)) {
    subject_combo_->addItem(qs(s.name), qs(s.id));
    if (s.id == subject_id) chosen = subject_combo_->count() - 1;
  }
  subject_combo_->setCurrentIndex(chosen);
  // Connected only after the index is set; otherwise preselecting a subject would start a reading
  // in addition to the one at the end of the constructor.
  connect(subject_combo_, &QComboBox::currentIndexChanged, this, [this] { reload(); });

  // The default fits inside the smallest main window (1000x680) with its frame.
  bind_window_geometry_persistence(this, *store_, HISTORY_STATISTICS_GEOMETRY_KEY, QStringLiteral("900x580"), 820, 540);
  reload();
}

QWidget* HistoryStatisticsDialog::build_choice_row() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new QLabel(QStringLiteral("开票主体"), bar));
  subject_combo_ = new QComboBox(bar);
  subject_combo_->setObjectName(QStringLiteral("history_statistics_subject"));
  subject_combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  subject_combo_->setMinimumContentsLength(8);
  subject_combo_->addItem(QStringLiteral("全部"), QString());
  row->addWidget(subject_combo_);
  row->addSpacing(18);
  row->addWidget(new QLabel(QStringLiteral("统计周期"), bar));
  days_button_ = new QRadioButton(QStringLiteral("最近30天（按日）"), bar);
  months_button_ = new QRadioButton(QStringLiteral("最近12个月（按月）"), bar);
  // Checked before the group's signal is connected. A reload at this point would write to
  // status_label_, which build_totals_panel() has not created yet.
  days_button_->setChecked(true);
  auto* group = new QButtonGroup(bar);
  group->addButton(days_button_);
  group->addButton(months_button_);
  // Switching the period toggles both buttons, one off and one on, so the signal comes twice;
  // acting on the checked one gives a single reading.
  connect(group, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool checked) {
    if (checked) reload();
  });
  row->addWidget(days_button_);
  row->addWidget(months_button_);
  row->addStretch(1);
  return bar;
}

QWidget* HistoryStatisticsDialog::build_totals_panel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("history_statistics_totals"));
  apply_style(panel, QStringLiteral("Surface.TFrame"));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setMinimumWidth(210);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("本期合计"), panel);
  apply_style(title, QStringLiteral("CardTitle.TLabel"));
  column->addWidget(title);
  column->addSpacing(10);
  auto add = [&](const QString& caption, QLabel* value) {
    auto* label = new QLabel(caption, panel);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(UI_MUTED)));
    column->addWidget(label);
    column->addWidget(value);
    column->addSpacing(12);
  };
  range_label_ = new QLabel(panel);
  range_label_->setObjectName(QStringLiteral("history_statistics_range"));
  add(QStringLiteral("统计区间"), range_label_);
  invoices_label_ = value_label(panel, "history_statistics_invoices");
  add(QStringLiteral("发票数量"), invoices_label_);
  amount_label_ = value_label(panel, "history_statistics_amount");
  add(QStringLiteral("开票金额"), amount_label_);
  // One label serves for progress, failures and the note on unreadable amounts, so each text
  // replaces the one before. It wraps because an error text can be long.
  status_label_ = new QLabel(panel);
  status_label_->setObjectName(QStringLiteral("history_statistics_status"));
  status_label_->setWordWrap(true);
  status_label_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(UI_WARNING)));
  column->addWidget(status_label_);
  column->addStretch(1);
  return panel;
}

QWidget* HistoryStatisticsDialog::build_chart() {
  StatisticsChartLook look;
  look.title_font = ui_font(UI_FONT_PT + 1, true);
  look.small_font = ui_font(UI_SMALL_FONT_PT);
  look.bar_name = QString::fromUtf8(STATISTICS_BAR_NAME);
  look.bar_color = QColor(QString::fromLatin1(UI_PRIMARY));
  look.line_name = QString::fromUtf8(STATISTICS_LINE_NAME);
  look.line_color = QColor(QString::fromLatin1(UI_WARNING));
  look.axis_steps = AXIS_STEPS;
  QString error;
  chart_ = make_statistics_chart(this, look, &error);
  QWidget* view = chart_ ? chart_->widget() : nullptr;
  // The message takes the chart's place in the layout, with the same object name and minimum size.
  // chart_view() still returns null in this case.
  if (!view) {
    auto* missing = new QLabel(QStringLiteral("统计图表无法加载：") + error, this);
    missing->setWordWrap(true);
    missing->setAlignment(Qt::AlignCenter);
    missing->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(UI_WARNING)));
    view = missing;
  }
  view->setObjectName(QStringLiteral("history_statistics_chart"));
  view->setMinimumSize(480, 320);
  return view;
}

QWidget* HistoryStatisticsDialog::chart_view() const { return chart_ ? chart_->widget() : nullptr; }

std::string HistoryStatisticsDialog::chosen_subject() const {
  return to_utf8(subject_combo_->currentData().toString());
}

history::StatisticsPeriod HistoryStatisticsDialog::chosen_period() const {
  return months_button_->isChecked() ? history::StatisticsPeriod::last_12_months
                                     : history::StatisticsPeriod::last_30_days;
}

void HistoryStatisticsDialog::reload() {
  // Makes earlier readings outdated. If the subject changes while reading 3 runs, reading 4
  // starts, and the answer of 3 is dropped when it arrives.
  const int generation = ++generation_;
  loading_ = true;
  status_label_->setText(QStringLiteral("正在统计…"));
  struct Outcome {
    bool ok = true;
    history::HistoryStatistics stats;
    std::string error;
  };
  // The subject, period and time are taken here, before the work starts, so the background part
  // touches no widgets. Its copy of the shared pointer keeps the store alive while it reads.
  run_then_callback(
      this,
      [store = store_, subject = chosen_subject(), period = chosen_period(), now = default_clock().wall_now()] {
        Outcome out;
        // An exception is carried back as text, so that the callback can show it in the status
        // label.
        try {
          out.stats = history::load_history_statistics(*store, subject, period, now);
        } catch (const std::exception& e) {
          out.ok = false;
          out.error = e.what();
        }
        return out;
      },
      [this, generation](const Outcome& out) {
        // Returns before loading_ is cleared, because the newer reading is still under way.
        if (generation != generation_) return;
        loading_ = false;
        if (!out.ok) {
          // The chart, the totals and shown_ keep the figures of the last successful reading.
          status_label_->setText(QStringLiteral("统计失败：") + qs(out.error));
          return;
        }
        render(out.stats);
      });
}

void HistoryStatisticsDialog::render(const history::HistoryStatistics& stats) {
  shown_ = stats;
  QList<qreal> amounts;
  QList<QPointF> counts;
  double max_amount = 0;
  int max_count = 0;
  for (const history::StatisticsBucket& b : stats.buckets) {
    const double yuan = static_cast<double>(b.cents) / 100.0;  // drawing only; the sums stay in cents
    amounts << yuan;
    // The size before the append is the bucket's index, which puts each point at the same x as its
    // bar.
    counts << QPointF(static_cast<qreal>(counts.size()), b.invoices);
    max_amount = std::max(max_amount, yuan);
    max_count = std::max(max_count, b.invoices);
  }
  StatisticsChartContent content;
  content.title = chart_title(stats.period);
  content.amounts = std::move(amounts);
  content.invoices = std::move(counts);
  const int n = static_cast<int>(stats.buckets.size());
  const int step = stats.period == history::StatisticsPeriod::last_30_days ? STATISTICS_DAY_LABEL_STEP : 1;
  // Starts at the remainder so that the last bucket is always labelled: with 30 days and a step of
  // 5, the labels stand at 4, 9 and so on up to 29. A step of 1 starts at 0 and labels every
  // month.
  for (int i = (n - 1) % step; i < n; i += step)
    content.date_labels.append({date_label(stats.buckets[static_cast<std::size_t>(i)], stats.period), i});
  // Half a unit of room on each side keeps the first and last bars, centred on whole numbers, from
  // being cut off.
  content.date_min = -0.5;
  content.date_max = n - 0.5;
  content.date_title = qs(history::statistics_range_text(stats));
  // The floors keep a period without invoices drawable: amounts then run to 100 in steps of 20,
  // counts to 5 in steps of 1.
  content.amount_top = statistics_axis_top(max_amount, 100, false);
  content.amount_format = content.amount_top < AXIS_STEPS ? QStringLiteral("%.2f") : QStringLiteral("%.0f");
  content.count_top = statistics_axis_top(max_count, AXIS_STEPS, true);
  if (chart_) chart_->draw(content);

  range_label_->setText(qs(history::statistics_range_text(stats)));
  invoices_label_->setText(QStringLiteral("%1 张").arg(stats.invoices));
  amount_label_->setText(qs(history::format_cents(stats.cents)) + QStringLiteral(" 元"));
  // Also clears the progress text set by reload() when every amount could be read.
  status_label_->setText(stats.unreadable_amounts > 0
                             ? QStringLiteral("其中 %1 张发票的金额无法读取，未计入金额").arg(stats.unreadable_amounts)
                             : QString());
}

}  // namespace kavori::ui
