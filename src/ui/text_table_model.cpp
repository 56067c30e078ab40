/*
 * Keeps table rows as byte records in one buffer per list and serves them to Qt views on demand.
 * TextTableRows appends new records at the end of bytes_ and lets places_ give the row order, so
 * an insertion or erasure moves places, not text, until enough dead bytes call for repacking.
 * TextTableModel reads through rows_, which others may share, and copies the list before an edit
 * unless own_ shows that the model holds it alone. Marks are copied into marks_ when rows arrive
 * and change there without touching the rows, so marks_ must keep the length and order of rows_.
 */
#include "ui/text_table_model.hpp"

#include "core/qt_text.hpp"

#include <QBrush>

#include <limits>
#include <stdexcept>

namespace kavori::ui {

// -- TextTableRows -------------------------------------------------------------
//
// A row's record: its field count (times two, plus one when marked) and the
// lengths of its id, tooltip and texts, each as a base-128 number (one byte
// for lengths under 128), then the fields' bytes one after the other. The
// form is canonical: two rows are equal exactly when their records are.

namespace {

// Writes seven bits per byte, lowest first, with the top bit saying that more follow: 300 becomes
// 0xAC 0x02 (44 with the flag, then 2). Zero still takes one byte.
void put_length(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Undoes put_length and leaves pos on the byte after the number, so repeated calls walk through a
// record's lengths. 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that ends early stops the loop, and
// an empty record reads as 0.
std::uint64_t get_length(std::string_view in, std::size_t& pos) {
  std::uint64_t n = 0;
  for (int shift = 0; pos < in.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  return n;
}

// Rows erased leave their bytes until they are this many and half the buffer.
constexpr std::size_t REPACK_AT_LEAST = 64 * 1024;

}  // namespace

TextTableRows::Place TextTableRows::pack(std::string_view id, std::span<const std::string> texts,
                                         std::string_view tooltip, bool marked) {
  const std::size_t at = bytes_.size();
  // Three texts in a marked row give 3 * 2 + 1 = 7. The mark lands in the lowest bit of the
  // record's first byte, where marked() reads it without decoding the number.
  put_length(bytes_, (static_cast<std::uint64_t>(texts.size()) << 1) | (marked ? 1 : 0));
  put_length(bytes_, id.size());
  put_length(bytes_, tooltip.size());
  for (const std::string& t : texts) put_length(bytes_, t.size());
  bytes_.append(id);
  bytes_.append(tooltip);
  for (const std::string& t : texts) bytes_.append(t);
  // A Place holds 32-bit offsets, which limits the buffer's size. Cutting back to the old end
  // removes the new record before the throw, and existing rows keep their places.
  if (bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
    bytes_.resize(at);
    throw std::length_error("table rows too large");
  }
  return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(bytes_.size() - at)};
}

TextTableRows::Place TextTableRows::place_record(std::string_view record) {
  const std::size_t at = bytes_.size();
  if (at + record.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("table rows too large");
  bytes_.append(record);
  return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(record.size())};
}

void TextTableRows::append(std::string_view id, std::span<const std::string> texts, std::string_view tooltip,
                           bool marked) {
  places_.push_back(pack(id, texts, tooltip, marked));
}

void TextTableRows::append_row_of(const TextTableRows& other, std::size_t row) {
  if (&other == this) {
    // The record is a view into bytes_, whose storage may move as it grows, so a row of the same
    // list is copied out first.
    const std::string copy(record(row));
    places_.push_back(place_record(copy));
  } else {
    places_.push_back(place_record(other.record(row)));
  }
}

void TextTableRows::insert(std::size_t at, const TextTableRow& row) {
  const Place place = pack(row.id, row.texts, row.tooltip, row.marked);
  // The bytes went to the end of the buffer; only the Place goes in at the wanted position, which
  // the caller keeps within 0 to size().
  places_.insert(places_.begin() + static_cast<std::ptrdiff_t>(at), place);
}

void TextTableRows::erase(std::size_t at) {
  unused_ += places_[at].size;
  places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(at));
  // Both limits must be met: 70,000 dead bytes in a buffer of 200,000 move nothing, since 140,000
  // is less, while 100,000 start the packing. Waiting for half means that no more bytes are copied
  // than were erased.
  if (unused_ < REPACK_AT_LEAST || unused_ * 2 < bytes_.size()) return;
  std::string packed;
  packed.reserve(bytes_.size() - unused_);
  // Records are copied in row order, and each Place gets its record's new offset while its size
  // stays.
  for (Place& place : places_) {
    const std::size_t moved = packed.size();
    packed.append(bytes_, place.at, place.size);
    place.at = static_cast<std::uint32_t>(moved);
  }
  bytes_ = std::move(packed);
  unused_ = 0;
}

void TextTableRows::shrink_to_fit() {
  bytes_.shrink_to_fit();
  places_.shrink_to_fit();
}

std::string_view TextTableRows::record(std::size_t row) const {
  const Place& place = places_[row];
  return std::string_view(bytes_).substr(place.at, place.size);
}

// Adds up the lengths ahead of field k. A row with id "a7", no tooltip and texts "x" and "yz" has
// the lengths 2, 0, 1, 2 after its count; field 3 starts 2 + 0 + 1 = 3 bytes into the data and is
// 2 long: "yz".
std::string_view TextTableRows::field(std::size_t row, std::size_t k) const {
  const std::string_view r = record(row);
  std::size_t pos = 0;
  const std::size_t count = 2 + static_cast<std::size_t>(get_length(r, pos) >> 1);
  if (k >= count) return {};
  std::size_t before = 0, length = 0;
  // Goes on to the last length even after k is found, because pos must end on the first data byte.
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::size_t>(get_length(r, pos));
    if (i < k)
      before += n;
    else if (i == k)
      length = n;
  }
  return r.substr(pos + before, length);
}

std::string_view TextTableRows::id(std::size_t row) const { return field(row, 0); }
std::string_view TextTableRows::tooltip(std::size_t row) const { return field(row, 1); }
std::string_view TextTableRows::text(std::size_t row, std::size_t column) const { return field(row, 2 + column); }

bool TextTableRows::marked(std::size_t row) const {
  const std::string_view r = record(row);
  return !r.empty() && (static_cast<unsigned char>(r[0]) & 1);
}

TextTableRow TextTableRows::row(std::size_t row) const {
  const std::string_view r = record(row);
  std::size_t pos = 0;
  const auto texts = static_cast<std::size_t>(get_length(r, pos) >> 1);
  TextTableRow out{std::string(id(row)), {}, std::string(tooltip(row)), marked(row)};
  out.texts.reserve(texts);
  for (std::size_t c = 0; c < texts; ++c) out.texts.emplace_back(text(row, c));
  return out;
}

// Compares records, not buffers: lists with the same rows are equal even when their bytes lie in
// another order or erased ones are left over.
bool TextTableRows::operator==(const TextTableRows& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (record(i) != other.record(i)) return false;
  return true;
}

// -- TextTableModel ------------------------------------------------------------

TextTableModel::TextTableModel(std::span<const TableColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), rows_(std::make_shared<const TextTableRows>()) {
  for (const TableColumn& c : columns) headings_ << QString::fromUtf8(c.heading);
}

void TextTableModel::set_rows(std::shared_ptr<const TextTableRows> rows) {
  beginResetModel();
  own_.reset();
  // A null list becomes an empty one, so the other methods can use rows_ unchecked.
  rows_ = rows ? std::move(rows) : std::make_shared<const TextTableRows>();
  marks_.assign(rows_->size(), false);
  for (std::size_t i = 0; i < rows_->size(); ++i) marks_[i] = rows_->marked(i);
  endResetModel();
}

void TextTableModel::set_rows_to_edit(std::shared_ptr<TextTableRows> rows) {
  if (!rows) rows = std::make_shared<TextTableRows>();
  set_rows(rows);
  // Set only now because set_rows clears own_. A caller that keeps its own pointer is a third
  // holder, which makes the next edit copy.
  own_ = std::move(rows);
}

TextTableRows& TextTableModel::own_rows() {
  // Copied first when they are not ours or someone else still holds them
  // (rows_ and own_ are two holders).
  if (!own_ || rows_.use_count() > 2) {
    // Afterwards rows_ and own_ alone hold the copy, so later edits work in place until
    // shared_rows() hands it out again.
    own_ = std::make_shared<TextTableRows>(*rows_);
    rows_ = own_;
  }
  return *own_;
}

void TextTableModel::insert_row(int at, const TextTableRow& row) {
  // A position equal to the row count appends.
  if (at < 0 || at > rowCount()) return;
  TextTableRows& rows = own_rows();
  beginInsertRows({}, at, at);
  marks_.insert(marks_.begin() + at, row.marked);
  rows.insert(static_cast<std::size_t>(at), row);
  endInsertRows();
}

void TextTableModel::remove_row(int at) {
  if (at < 0 || at >= rowCount()) return;
  TextTableRows& rows = own_rows();
  beginRemoveRows({}, at, at);
  marks_.erase(marks_.begin() + at);
  rows.erase(static_cast<std::size_t>(at));
  endRemoveRows();
}

std::string TextTableModel::row_id(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return std::string(rows_->id(static_cast<std::size_t>(row)));
}

// Searches from the top, so the first of several rows with the same id wins. An empty id is not
// found even if a row has one.
int TextTableModel::row_of(const std::string& id) const {
  if (id.empty()) return -1;
  for (std::size_t i = 0; i < rows_->size(); ++i)
    if (rows_->id(i) == id) return static_cast<int>(i);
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
  // The row's own record keeps the mark it was made with; what the views show comes from marks_.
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
  const auto row = static_cast<std::size_t>(index.row());
  const bool marked = is_marked(index.row());
  switch (role) {
    case Qt::DisplayRole:
      if (index.column() == mark_style_.mark_column)
        return marked ? mark_style_.marked_text : mark_style_.unmarked_text;
      return qs(rows_->text(row, static_cast<std::size_t>(index.column())));
    case Qt::TextAlignmentRole:
      return static_cast<int>(Qt::AlignCenter);
    case Qt::ForegroundRole:
      if (marked) return QBrush(mark_style_.foreground);
      return {};
    case Qt::BackgroundRole:
      if (marked && mark_style_.background) return QBrush(*mark_style_.background);
      return {};
    case Qt::ToolTipRole:
      if (index.column() == tooltip_column_) {
        const std::string_view tooltip = rows_->tooltip(row);
        // Without a tooltip the answer is an invalid variant, not an empty string: on_tooltip in
        // widget_conventions.cpp takes any valid value as the cell's own tooltip and then does not
        // offer the cut text.
        if (!tooltip.empty()) return qs(tooltip);
      }
      return {};
    case Qt::UserRole:
      return qs(rows_->id(row));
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
