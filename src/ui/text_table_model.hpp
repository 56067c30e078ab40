#pragma once
// TextTableModel: a read-only table of rows whose texts were made beforehand
// (usually off the GUI thread) and handed over whole. The view asks for the
// cells it paints, so a list of thousands of rows costs one pointer swap on the
// GUI thread instead of an item object per row. Rows are known by their id
// (Qt::UserRole of every cell), never by what they show.
#include "ui/table_widgets.hpp"

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavori::ui {

struct TextTableRow {
  std::string id;
  std::vector<std::string> texts;  // one per column, in column order
  std::string tooltip = {};        // of the tooltip column; none when empty
  bool marked = false;             // shown in the mark style
  bool operator==(const TextTableRow&) const = default;
};
using TextTableRows = std::vector<TextTableRow>;

// How marked rows look: text colour, optional background, and optionally a
// column whose text is one of two marks instead of its own text.
struct RowMarkStyle {
  QColor foreground;
  std::optional<QColor> background = std::nullopt;
  int mark_column = -1;
  QString marked_text = {};
  QString unmarked_text = {};
};

class TextTableModel : public QAbstractTableModel {
 public:
  TextTableModel(std::span<const TableColumn> columns, QObject* parent = nullptr);

  // Replaces every row (one reset of the views).
  void set_rows(std::shared_ptr<const TextTableRows> rows);
  // The same, with rows nobody else changes: insert_row and remove_row then
  // edit them in place instead of copying them first.
  void set_rows_to_edit(std::shared_ptr<TextTableRows> rows);
  // One row in or out (the views keep their selection and scroll place);
  // rows handed in by set_rows or out by shared_rows() stay as they were.
  void insert_row(int at, TextTableRow row);
  void remove_row(int at);
  const TextTableRows& rows() const { return *rows_; }
  std::shared_ptr<const TextTableRows> shared_rows() const { return rows_; }
  std::string row_id(int row) const;
  // Row of an id, -1 when it is not listed.
  int row_of(const std::string& id) const;

  void set_tooltip_column(int column) { tooltip_column_ = column; }
  void set_mark_style(RowMarkStyle style) { mark_style_ = std::move(style); }
  bool is_marked(int row) const;
  // Marks of every row at once, by position (missing entries: unmarked);
  // set_rows takes them from the rows.
  void set_marks(std::vector<bool> marks);
  void set_mark(int row, bool marked);
  void set_heading(int column, const QString& text);
  QString heading(int column) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  TextTableRows& own_rows();

  std::shared_ptr<const TextTableRows> rows_;
  std::shared_ptr<TextTableRows> own_;  // rows_ when they are this model's to edit
  std::vector<bool> marks_;
  QStringList headings_;
  int tooltip_column_ = -1;
  RowMarkStyle mark_style_;
};

}  // namespace kavori::ui
