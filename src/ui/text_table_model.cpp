#include "ui/text_table_model.hpp"

#include "core/qt_text.hpp"

#include <QBrush>

namespace kavori::ui {

TextTableModel::TextTableModel(std::span<const TableColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), rows_(std::make_shared<const TextTableRows>()) {
  for (const TableColumn& c : columns) headings_ << QString::fromUtf8(c.heading);
}

void TextTableModel::set_rows(std::shared_ptr<const TextTableRows> rows) {
  beginResetModel();
  own_.reset();
  rows_ = rows ? std::move(rows) : std::make_shared<const TextTableRows>();
  marks_.assign(rows_->size(), false);
  for (std::size_t i = 0; i < rows_->size(); ++i) marks_[i] = (*rows_)[i].marked;
  endResetModel();
}

void TextTableModel::set_rows_to_edit(std::shared_ptr<TextTableRows> rows) {
  if (!rows) rows = std::make_shared<TextTableRows>();
  set_rows(rows);
  own_ = std::move(rows);
}

TextTableRows& TextTableModel::own_rows() {
  // Copied first when they are not ours or someone else still holds them
  // (rows_ and own_ are two holders).
  if (!own_ || rows_.use_count() > 2) {
    own_ = std::make_shared<TextTableRows>(*rows_);
    rows_ = own_;
  }
  return *own_;
}

void TextTableModel::insert_row(int at, TextTableRow row) {
  if (at < 0 || at > rowCount()) return;
  TextTableRows& rows = own_rows();
  beginInsertRows({}, at, at);
  marks_.insert(marks_.begin() + at, row.marked);
  rows.insert(rows.begin() + at, std::move(row));
  endInsertRows();
}

void TextTableModel::remove_row(int at) {
  if (at < 0 || at >= rowCount()) return;
  TextTableRows& rows = own_rows();
  beginRemoveRows({}, at, at);
  marks_.erase(marks_.begin() + at);
  rows.erase(rows.begin() + at);
  endRemoveRows();
}

std::string TextTableModel::row_id(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return (*rows_)[static_cast<std::size_t>(row)].id;
}

int TextTableModel::row_of(const std::string& id) const {
  if (id.empty()) return -1;
  for (std::size_t i = 0; i < rows_->size(); ++i)
    if ((*rows_)[i].id == id) return static_cast<int>(i);
  return -1;
}

bool TextTableModel::is_marked(int row) const {
  return row >= 0 && static_cast<std::size_t>(row) < marks_.size() && marks_[static_cast<std::size_t>(row)];
}

void TextTableModel::set_marks(std::vector<bool> marks) {
  marks.resize(rows_->size(), false);
  if (marks == marks_) return;
  marks_ = std::move(marks);
  if (!marks_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void TextTableModel::set_mark(int row, bool marked) {
  if (row < 0 || row >= rowCount() || is_marked(row) == marked) return;
  marks_[static_cast<std::size_t>(row)] = marked;
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

void TextTableModel::set_heading(int column, const QString& text) {
  if (column < 0 || column >= headings_.size() || headings_[column] == text) return;
  headings_[column] = text;
  emit headerDataChanged(Qt::Horizontal, column, column);
}

QString TextTableModel::heading(int column) const {
  return column >= 0 && column < headings_.size() ? headings_[column] : QString();
}

int TextTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_->size());
}

int TextTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headings_.size());
}

QVariant TextTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const TextTableRow& row = (*rows_)[static_cast<std::size_t>(index.row())];
  const bool marked = is_marked(index.row());
  switch (role) {
    case Qt::DisplayRole:
      if (index.column() == mark_style_.mark_column)
        return marked ? mark_style_.marked_text : mark_style_.unmarked_text;
      if (static_cast<std::size_t>(index.column()) < row.texts.size())
        return qs(row.texts[static_cast<std::size_t>(index.column())]);
      return QString();
    case Qt::TextAlignmentRole:
      return static_cast<int>(Qt::AlignCenter);
    case Qt::ForegroundRole:
      if (marked) return QBrush(mark_style_.foreground);
      return {};
    case Qt::BackgroundRole:
      if (marked && mark_style_.background) return QBrush(*mark_style_.background);
      return {};
    case Qt::ToolTipRole:
      if (index.column() == tooltip_column_ && !row.tooltip.empty()) return qs(row.tooltip);
      return {};
    case Qt::UserRole:
      return qs(row.id);
    default:
      return {};
  }
}

QVariant TextTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= headings_.size()) return {};
  // Alignment is the header's own default, as for item tables.
  if (role == Qt::DisplayRole) return headings_[section];
  return {};
}

}  // namespace kavori::ui
