// The statistics dialog's chart comes from the chart module, loaded from
// beside the program on the dialog's first opening: this program links
// neither the module nor Qt Charts, as the client does not.
#include "gui/gui_test_support.hpp"

#include "ui/history_statistics_dialog.hpp"

#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace kavori::test {
namespace {

bool loaded(const char* library) {
  // RTLD_NOLOAD: asks without loading it.
  void* lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

bool mapped_from(const QString& path) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(path));
}

const bool charts_before_main = loaded("libQt6Charts.so.6");

class StatisticsChartModuleTest : public GuiTest {};

TEST_F(StatisticsChartModuleTest, QtChartsIsLoadedByTheDialogsFirstOpeningNotAtStart) {
  EXPECT_FALSE(charts_before_main);
  EXPECT_FALSE(loaded("libQt6Charts.so.6"));
  EXPECT_FALSE(loaded(KAVORI_STATISTICS_CHART_FILE));

  auto* dialog = new ui::HistoryStatisticsDialog(nullptr, store_, "");
  dialog->show();
  ASSERT_TRUE(wait_until([&] { return !dialog->loading(); }));
  pump_events();

  EXPECT_TRUE(loaded("libQt6Charts.so.6"));
  const QString beside = QCoreApplication::applicationDirPath() + "/" + KAVORI_STATISTICS_CHART_FILE;
  EXPECT_TRUE(mapped_from(beside)) << beside.toStdString();
  // The chart module's view, drawn: title, bars, line, axes and legend in its scene.
  auto* view = qobject_cast<QGraphicsView*>(dialog->chart_view());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), "history_statistics_chart");
  EXPECT_EQ(view->minimumSize(), QSize(480, 320));
  ASSERT_NE(view->scene(), nullptr);
  EXPECT_GT(view->scene()->items().size(), 30);
  EXPECT_EQ(dialog->invoices_label()->text(), "0 张");
  dialog->close();
  delete dialog;
}

}  // namespace
}  // namespace kavori::test
