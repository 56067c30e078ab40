// HistoryOrdersTab::export_excel: the section's current search to an .xlsx
// file, written off the GUI thread with a progress box.
#include "ui/history_orders_tab.hpp"

#include "core/background.hpp"
#include "core/platform.hpp"
#include "core/qt_text.hpp"
#include "history/history_export.hpp"
#include "ui/prompter.hpp"

#include <QDate>
#include <QPointer>
#include <QProgressDialog>

#include <atomic>

namespace kavori::ui {

void HistoryOrdersTab::export_excel() {
  // One export at a time: the flag is set once a file has been chosen and cleared in the result
  // callback.
  if (export_running_) return;
  const QString initial =
      QStringLiteral("历史订单_%1.xlsx").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
  const std::optional<QString> picked =
      prompter().save_file(this, QStringLiteral("导出Excel"), initial, QStringLiteral("Excel 文件 (*.xlsx)"));
  if (!picked || picked->isEmpty()) return;
  QString file = *picked;
  // "orders" becomes "orders.xlsx", while "orders.XLSX" stays as typed.
  if (!file.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive)) file += QStringLiteral(".xlsx");
  export_running_ = true;

  // Shown only when the export takes a while; its cancel stops the worker
  // at the next progress step.
  QPointer<QProgressDialog> dialog =
      new QProgressDialog(QStringLiteral("正在导出Excel…"), QStringLiteral("取消"), 0, 0, this);
  dialog->setWindowTitle(QStringLiteral("导出Excel"));
  dialog->setMinimumDuration(500);
  // Without these two settings the box would reset and hide itself on reaching the maximum; it
  // should stay until the result callback removes it.
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  // Shared by the cancel handler and the worker, so it lives as long as either needs it; atomic
  // because they run on different threads.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  connect(dialog, &QProgressDialog::canceled, this, [cancel] { *cancel = true; });

  struct Outcome {
    bool ok = true;
    history::HistoryExportResult result;
    std::string error;
  };
  GuiHandle gui(this);
  // The captures are evaluated here on the GUI thread, so the worker gets a finished query and
  // path and reads no widgets.
  run_then_callback(
      this,
      [store = store_, query = current_query(), target = path_from_utf8(to_utf8(file)), gui, dialog, cancel] {
        Outcome out;
        try {
          out.result = history::export_history_xlsx(*store, query, target, [gui, dialog, cancel](int done, int total) {
            gui([dialog, done, total] {
              // A progress update can arrive after the box has been deleted; the QPointer is null
              // then.
              if (!dialog) return;
              // The box starts with the range 0 to 0, a busy indicator, until the first report
              // brings a total.
              dialog->setMaximum(total);
              dialog->setValue(done);
            });
            return !*cancel;
          });
        } catch (const std::exception& e) {
          out.ok = false;
          out.error = e.what();
        }
        return out;
      },
      [this, dialog, file](Outcome out) {
        // Cleared before any message box, whichever way the export ended.
        export_running_ = false;
        if (dialog) dialog->deleteLater();
        if (!out.ok) {
          prompter().error(this, QStringLiteral("导出失败"), qs(history::history_export_failed_text(out.error)));
          return;
        }
        // A cancelled export ends without a message or log line.
        if (out.result.cancelled) return;
        const std::string text = history::history_export_done_text(out.result.rows, path_from_utf8(to_utf8(file)));
        if (log_) log_(text);
        prompter().info(this, QStringLiteral("导出完成"), qs(text));
      });
}

}  // namespace kavori::ui
