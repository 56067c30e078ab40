/*
 * Shows the cached QR codes in a table and lets the user sync, add, edit, download and delete
 * them. A QR code ties one subject to one product, so the dialog opens only when the store holds
 * at least one of each, and it works on its own copies of both lists. The chosen names go back
 * through those same lists when the payload is built. Saving, syncing and deleting call the
 * service first and then rebuild the table and rows_ from the store.
 */
#include "ui/settings_qrcodes_page.hpp"

#include "settings/settings_rules.hpp"
#include "ui/form_dialog.hpp"
#include "ui/prompter.hpp"
#include "ui/settings_products_page.hpp"
#include "ui/settings_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kavori::ui {

namespace {

// Fills a fixed list from the name member of the records, so it serves subjects and products
// alike. The wanted name is empty for a new QR code.
template <typename Record>
QComboBox* name_choice(QWidget* parent, const char* object_name, const std::vector<Record>& records,
                       const std::string& wanted) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QString::fromUtf8(object_name));
  box->setEditable(false);
  // The width follows the font: with an average character of 7 pixels it is 7 * 32 + 40 = 264
  // pixels.
  box->setFixedWidth(QFontMetrics(box->font()).averageCharWidth() * 32 + 40);
  std::vector<std::string> names;
  for (const Record& r : records) {
    // Names and box items are added in the same pass, so an index into one is valid for the other.
    names.push_back(r.name);
    box->addItem(qs(r.name));
  }
  // Qt takes an index of -1 as no selection, which makes currentText() empty.
  box->setCurrentIndex(settings::initial_choice(names, wanted));
  return box;
}

QLabel* right_label(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

}  // namespace

// The record and both lists are moved into members before the body runs, so the body must use the
// members and not the parameters.
QrcodeDialog::QrcodeDialog(QWidget* parent, settings::SettingsService& service, std::optional<QrcodeRecord> record,
                           std::vector<SubjectRecord> subjects, std::vector<ProductRecord> products,
                           std::function<void()> on_saved)
    : QDialog(parent),
      service_(service),
      record_(std::move(record)),
      subjects_(std::move(subjects)),
      products_(std::move(products)),
      on_saved_(std::move(on_saved)) {
  QGridLayout* grid = begin_form_dialog(this, "qrcode_dialog",
                                        record_ ? QStringLiteral("编辑二维码") : QStringLiteral("新增二维码"), 8, 8);
  name_ = make_entry(this, 34, "qrcode_name");
  if (record_) name_->setText(qs(record_->name));
  // An existing record preselects its subject by name; the product box below does the same with
  // the default product name.
  subject_ = name_choice(this, "qrcode_subject", subjects_, record_ ? record_->invoice_subject_name : std::string());
  product_ = name_choice(this, "qrcode_product", products_, record_ ? record_->default_product_name : std::string());
  allow_blank_ = new QCheckBox(QStringLiteral("允许扫码邮箱留空"), this);
  allow_blank_->setObjectName(QStringLiteral("allow_buyer_email_blank"));
  // Without a record the left side is false, so a new QR code starts unchecked and the empty
  // optional is not read.
  allow_blank_->setChecked(record_ && record_->allow_buyer_email_blank);
  grid->addWidget(right_label(this, "二维码名称"), 0, 0);
  grid->addWidget(name_, 0, 1, Qt::AlignLeft);
  grid->addWidget(right_label(this, "绑定开票主体"), 1, 0);
  grid->addWidget(subject_, 1, 1, Qt::AlignLeft);
  grid->addWidget(right_label(this, "默认商品"), 2, 0);
  grid->addWidget(product_, 2, 1, Qt::AlignLeft);
  grid->addWidget(allow_blank_, 3, 1);
  end_record_dialog(this, grid, [this] { save(); });
  bind_window_geometry_persistence(this, service_.store(), "dialog.qrcode", QStringLiteral("560x320"), 500, 280);
}

// Passes the chosen names together with the lists the boxes were filled from, so a sync while the
// dialog is open cannot change what a name refers to. An empty id stands for a new QR code.
void QrcodeDialog::save() {
  const settings::FormCheck check =
      settings::build_qrcode_payload({.name = name_->text().toStdString(),
                                      .subject_name = subject_->currentText().toStdString(),
                                      .product_name = product_->currentText().toStdString(),
                                      .allow_buyer_email_blank = allow_blank_->isChecked()},
                                     record_ ? record_->id : std::string(), subjects_, products_);
  save_record(
      this, check, [this](const Json& payload) { return service_.save_qrcode(payload); }, on_saved_);
}

QrcodesPage::QrcodesPage(QWidget* parent, settings::SettingsService& service) : QWidget(parent), service_(service) {
  setObjectName(QStringLiteral("settings_page_qrcodes"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(8);
  root->addLayout(make_button_row(this, {{"从服务器同步二维码", [this] { fetch_qrcodes(false); }},
                                         {"新增二维码", [this] { open_qrcode_dialog(); }},
                                         {"编辑二维码", [this] { edit_selected_qrcode(); }},
                                         {"下载高清PNG二维码", [this] { download_selected_qrcode(); }},
                                         {"删除二维码", [this] { delete_selected_qrcode(); }}}));
  table_ = make_catalog_table(this, QRCODE_TABLE_COLUMNS, service_.store(), "settings.qrcodes", "qrcode_table",
                              [this] { edit_selected_qrcode(); });
  root->addWidget(table_, 1);
}

// Table and rows_ are cleared and refilled together, so that the id of a focused row leads to the
// record shown. Iterators into rows_ do not survive this call.
void QrcodesPage::refresh_qrcodes_from_local() {
  table_->clear();
  rows_.clear();
  for (const QrcodeRecord& q : service_.store().list_cached_qrcodes()) {
    add_table_row(table_, q.id, settings::qrcode_row(q));
    rows_[q.id] = q;
  }
}

// A failed sync returns before the refresh and keeps the present rows. The silent flag hides the
// messages, not the refresh.
void QrcodesPage::fetch_qrcodes(bool silent) {
  int count = 0;
  try {
    count = service_.fetch_qrcodes();
  } catch (const std::exception& e) {
    if (!silent) prompter().error(this, QStringLiteral("同步失败"), qs(e.what()));
    return;
  }
  refresh_qrcodes_from_local();
  if (!silent) prompter().info(this, QStringLiteral("已同步"), QStringLiteral("已同步 %1 个二维码").arg(count));
}

// Returns null when the store has no subject or no product, so callers must be ready for that.
// Subjects are checked first: with both lists empty, only the warning about subjects appears.
QrcodeDialog* QrcodesPage::open_qrcode_dialog(std::optional<QrcodeRecord> record) {
  std::vector<SubjectRecord> subjects = service_.store().list_cached_subjects();
  if (subjects.empty()) {
    prompter().warning(this, QStringLiteral("缺少主体"), QStringLiteral("请先同步或新增开票主体"));
    return nullptr;
  }
  std::vector<ProductRecord> products = service_.store().list_cached_products();
  if (products.empty()) {
    prompter().warning(this, QStringLiteral("缺少商品"), QStringLiteral("请先同步或新增商品"));
    return nullptr;
  }
  // The dialog owns the moved lists from here on. Its callback rebuilds this page's table after a
  // save.
  auto* dialog = new QrcodeDialog(this, service_, std::move(record), std::move(subjects), std::move(products),
                                  [this] { refresh_qrcodes_from_local(); });
  dialog->show();
  dialog->raise();
  return dialog;
}

QrcodeDialog* QrcodesPage::edit_selected_qrcode() {
  auto it = rows_.find(focused_row_id(table_));
  // An id without a record ends the call with null, the same value that a refused dialog gives.
  if (it == rows_.end()) return nullptr;
  return open_qrcode_dialog(it->second);
}

void QrcodesPage::download_selected_qrcode() {
  auto it = rows_.find(focused_row_id(table_));
  if (it == rows_.end()) return;
  // Copied because the file prompt comes next, and a refresh during it would clear rows_ and
  // invalidate the iterator.
  const QrcodeRecord qrcode = it->second;
  const auto chosen = prompter().save_file(this, QStringLiteral("保存高清PNG二维码"),
                                           qs(settings::qrcode_png_name(qrcode)), QStringLiteral("PNG图片 (*.png)"));
  if (!chosen) return;
  // The path is fixed once here, so the download and all later messages use the same file name,
  // which may differ from the one chosen.
  const std::string path = settings::with_png_extension(chosen->toStdString());
  try {
    service_.download_qrcode_png(qrcode.id, path);
  } catch (const settings::FileWriteError& e) {
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls, a path containing "%2" would have the error text put into it.
    prompter().error(this, QStringLiteral("保存失败"),
                     QStringLiteral("二维码未能写入：%1\n%2").arg(qs(path), qs(e.what())));
    return;
  } catch (const std::exception& e) {
    prompter().error(this, QStringLiteral("下载失败"), qs(e.what()));
    return;
  }
  prompter().info(this, QStringLiteral("已保存"), QStringLiteral("二维码已保存到：%1").arg(qs(path)));
}

// Asks for a typed word instead of a plain yes or no, then deletes on the service and rebuilds the
// table.
void QrcodesPage::delete_selected_qrcode() {
  auto it = rows_.find(focused_row_id(table_));
  if (it == rows_.end()) return;
  const QrcodeRecord qrcode = it->second;
  const auto answer =
      prompter().text(this, QStringLiteral("删除二维码"),
                      QStringLiteral("删除「%1」不可恢复。\n请输入“确认”后继续：").arg(qs(qrcode.name)));
  // The answer must match exactly and is not trimmed: the word with a space after it counts as a
  // refusal, as does a cancelled prompt.
  if (!answer || *answer != QStringLiteral("确认")) return;
  try {
    service_.delete_qrcode(qrcode.id);
  } catch (const std::exception& e) {
    // After a failure the row stays in the table, as the refresh is skipped.
    prompter().error(this, QStringLiteral("删除失败"), qs(e.what()));
    return;
  }
  refresh_qrcodes_from_local();
}

}  // namespace kavori::ui
