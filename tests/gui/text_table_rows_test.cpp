// Packed table rows: every row reads back as it was made, through edits and
// repacking, and the model shows exactly those texts.
#include "core/qt_text.hpp"
#include "ui/text_table_model.hpp"

#include <gtest/gtest.h>

#include <QBrush>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using namespace kavori;
using namespace kavori::ui;

namespace {

// Rows of every shape the lists make: empty and missing texts, lengths
// around the one-byte length limit (127/128) and far beyond it, Chinese,
// NUL bytes, tooltips and marks.
std::vector<TextTableRow> shaped_rows() {
  return {
      {"t-1", {"上海甲公司", "服务A / 服务B", "2 / 1", "50 / 20", "120", "a@example.cn", "等待开票", ""}},
      {"", {"", "", ""}},
      {"t-3", {}, "只有提示", true},
      {"t-4", {std::string(127, 'x'), std::string(128, 'y'), std::string(16384, 'z')}, std::string(300, 't')},
      {std::string(129, 'i'), {std::string("a\0b", 3), "\xe4\xb8\xad"}, "", true},
      {"t-6", {"一", "二", "三", "四", "五", "六", "七", "八", "九"}, "发票可能已开具，请在税局确认", false},
  };
}

void expect_rows(const TextTableRows& packed, const std::vector<TextTableRow>& rows) {
  ASSERT_EQ(packed.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(packed.row(i), rows[i]);
    EXPECT_EQ(packed.id(i), rows[i].id);
    EXPECT_EQ(packed.tooltip(i), rows[i].tooltip);
    EXPECT_EQ(packed.marked(i), rows[i].marked);
    for (std::size_t c = 0; c < rows[i].texts.size(); ++c) EXPECT_EQ(packed.text(i, c), rows[i].texts[c]);
    EXPECT_EQ(packed.text(i, rows[i].texts.size()), "");
    EXPECT_EQ(packed.text(i, 1000), "");
  }
}

}  // namespace

TEST(TextTableRows, EveryShapeReadsBackAsMade) {
  const std::vector<TextTableRow> rows = shaped_rows();
  TextTableRows packed;
  for (const TextTableRow& row : rows) packed.push_back(row);
  expect_rows(packed, rows);
  packed.shrink_to_fit();
  expect_rows(packed, rows);

  // Rows copied from another list, and from the list itself, are the same rows.
  TextTableRows copied;
  for (std::size_t i = 0; i < packed.size(); ++i) copied.append_row_of(packed, i);
  EXPECT_EQ(copied, packed);
  std::vector<TextTableRow> doubled = rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    copied.append_row_of(copied, i);
    doubled.push_back(rows[i]);
  }
  expect_rows(copied, doubled);
}

// Lists are equal exactly when every row's id, texts, tooltip and mark are.
TEST(TextTableRows, EqualOnlyWhenEveryFieldIs) {
  const std::vector<TextTableRow> rows = shaped_rows();
  TextTableRows base;
  for (const TextTableRow& row : rows) base.push_back(row);
  struct Change {
    const char* what;
    void (*apply)(TextTableRow&);
  };
  const Change changes[] = {
      {"id", [](TextTableRow& r) { r.id += "x"; }},
      {"a text", [](TextTableRow& r) { r.texts.at(1) += "x"; }},
      {"text split differently",
       [](TextTableRow& r) {
         r.texts.at(0) += r.texts.at(1).substr(0, 1);
         r.texts.at(1).erase(0, 1);
       }},
      {"one text more", [](TextTableRow& r) { r.texts.push_back(""); }},
      {"tooltip", [](TextTableRow& r) { r.tooltip = "x"; }},
      {"mark", [](TextTableRow& r) { r.marked = !r.marked; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    std::vector<TextTableRow> changed = rows;
    change.apply(changed[0]);
    TextTableRows other;
    for (const TextTableRow& row : changed) other.push_back(row);
    EXPECT_NE(other, base);
  }
  TextTableRows same;
  for (const TextTableRow& row : rows) same.push_back(row);
  EXPECT_EQ(same, base);
  TextTableRows shorter = same;
  shorter.erase(shorter.size() - 1);
  EXPECT_NE(shorter, base);
}

// Inserts and erases anywhere, many times over (past the point where the
// buffer is packed again): the list stays row by row what a plain vector of
// rows would hold.
TEST(TextTableRows, EditsKeepEveryRowThroughRepacking) {
  std::vector<TextTableRow> plain;
  TextTableRows packed;
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int step = 0; step < 2000; ++step) {
    const bool insert = plain.size() < 20 || next(3) != 0;
    if (insert) {
      const std::size_t at = next(static_cast<std::uint32_t>(plain.size() + 1));
      TextTableRow row{"r-" + std::to_string(step),
                       {std::string(next(600), 'a' + static_cast<char>(step % 26)), "公司" + std::to_string(step)},
                       step % 7 == 0 ? "提示" : "",
                       step % 5 == 0};
      plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(at), row);
      packed.insert(at, row);
    } else {
      const std::size_t at = next(static_cast<std::uint32_t>(plain.size()));
      plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(at));
      packed.erase(at);
    }
    if (step % 97 == 0 || step == 1999) {
      expect_rows(packed, plain);
      if (HasFailure()) return;
    }
  }
}

// What the model shows of each row is the row's own texts, tooltip and id.
TEST(TextTableRows, ModelShowsTheRowsTexts) {
  const std::vector<TextTableRow> rows = shaped_rows();
  const std::array<TableColumn, 8> columns = {{{"a", "甲", 10},
                                               {"b", "乙", 10},
                                               {"c", "丙", 10},
                                               {"d", "丁", 10},
                                               {"e", "戊", 10},
                                               {"f", "己", 10},
                                               {"g", "庚", 10},
                                               {"h", "辛", 10}}};
  auto packed = std::make_shared<TextTableRows>();
  for (const TextTableRow& row : rows) packed->push_back(row);
  TextTableModel model(columns);
  model.set_tooltip_column(7);
  model.set_mark_style({.foreground = QColor(Qt::red)});
  model.set_rows(packed);
  ASSERT_EQ(model.rowCount(), static_cast<int>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const int row = static_cast<int>(r);
    for (int c = 0; c < 8; ++c) {
      const auto col = static_cast<std::size_t>(c);
      const QString expected = col < rows[r].texts.size() ? qs(rows[r].texts[col]) : QString();
      EXPECT_EQ(model.index(row, c).data().toString(), expected);
      EXPECT_EQ(model.index(row, c).data(Qt::UserRole).toString(), qs(rows[r].id));
      EXPECT_EQ(model.index(row, c).data(Qt::ForegroundRole).isValid(), rows[r].marked);
    }
    const QVariant tip = model.index(row, 7).data(Qt::ToolTipRole);
    EXPECT_EQ(tip.isValid(), !rows[r].tooltip.empty());
    EXPECT_EQ(tip.toString(), qs(rows[r].tooltip));
    EXPECT_FALSE(model.index(row, 6).data(Qt::ToolTipRole).isValid());
    EXPECT_EQ(model.row_of(rows[r].id), rows[r].id.empty() ? -1 : row);
  }
  // Edited in place: the inserted row shows, the removed one is gone.
  model.set_rows_to_edit(packed);
  model.insert_row(1, {"new", {"新行"}, "", true});
  model.remove_row(0);
  EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("新行"));
  EXPECT_TRUE(model.is_marked(0));
  EXPECT_EQ(model.row_of("t-1"), -1);
  EXPECT_EQ(model.rowCount(), static_cast<int>(rows.size()));
}
