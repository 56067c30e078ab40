#pragma once
// TextTableModel: a read-only table of rows whose texts were made beforehand
// (usually off the GUI thread) and handed over whole. The view asks for the
// cells it paints (their QStrings are made then, from the packed UTF-8 rows),
// so a list of thousands of rows costs one pointer swap on the GUI thread
// instead of an item object per row. Rows are known by their id
// (Qt::UserRole of every cell), never by what they show.
#include "ui/table_widgets.hpp"

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::ui {

// One row as it is made: its id, one text per column, in column order, the
// tooltip of the tooltip column (none when empty) and whether it is marked.
struct TextTableRow {
  std::string id;
  std::vector<std::string> texts;
  std::string tooltip = {};
  bool marked = false;
  bool operator==(const TextTableRow&) const = default;
};

// The rows of a table packed into one buffer: ten thousand rows are a few
// bytes of bookkeeping each beside their texts, not an allocation per text.
// Views it hands out last until the next change.
class TextTableRows {
 public:
  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  void reserve(std::size_t rows) { places_.reserve(rows); }
  void push_back(const TextTableRow& row) { append(row.id, row.texts, row.tooltip, row.marked); }
  void append(std::string_view id, std::span<const std::string> texts, std::string_view tooltip, bool marked);
  // Row `row` of another list, as it is there.
  void append_row_of(const TextTableRows& other, std::size_t row);
  void insert(std::size_t at, const TextTableRow& row);
  void erase(std::size_t at);
  // Gives back the room the building left over.
  void shrink_to_fit();

  std::string_view id(std::size_t row) const;
  // "" for a column past the row's texts.
  std::string_view text(std::size_t row, std::size_t column) const;
  std::string_view tooltip(std::size_t row) const;
  bool marked(std::size_t row) const;
  TextTableRow row(std::size_t row) const;

  // Row by row the same ids, texts, tooltips and marks.
  bool operator==(const TextTableRows& other) const;

 private:
  struct Place {
    std::uint32_t at;
    std::uint32_t size;
  };
  std::string_view record(std::size_t row) const;
  // Field k of a row: 0 the id, 1 the tooltip, 2 + c the text of column c.
  std::string_view field(std::size_t row, std::size_t k) const;
  Place pack(std::string_view id, std::span<const std::string> texts, std::string_view tooltip, bool marked);
  Place place_record(std::string_view record);

  std::string bytes_;
  std::vector<Place> places_;
  std::size_t unused_ = 0;  // bytes of rows erased since the last packing
};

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
  void insert_row(int at, const TextTableRow& row);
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
