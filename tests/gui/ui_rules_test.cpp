// Pure rules of the client shell: geometry texts, column width settings,
// scrollbar need, table rows, device name and manual timers.
#include "ui/main_window.hpp"
#include "ui/table_widgets.hpp"
#include "ui/ui_timers.hpp"
#include "ui/window_geometry.hpp"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <vector>

using namespace kavori;
using namespace kavori::ui;

// A text is usable when both numbers parse and each reaches its minimum; the position plays no
// part in that. In the second case the height 700 passes 600, but the width 700 misses 800, so the
// whole text fails.
TEST(Geometry, Texts) {
  EXPECT_TRUE(geometry_is_usable("900x700+10+10", 800, 600));
  EXPECT_FALSE(geometry_is_usable("700x700+10+10", 800, 600));
  EXPECT_FALSE(geometry_is_usable("bad", 800, 600));
  EXPECT_FALSE(geometry_is_usable("", 1, 1));
  EXPECT_FALSE(geometry_is_usable("x700", 1, 1));
  EXPECT_FALSE(geometry_is_usable("900x", 1, 1));
  EXPECT_TRUE(geometry_is_usable(" 900x700 ", 800, 600));
  EXPECT_TRUE(geometry_is_usable("900x700-10-10", 800, 600));
  EXPECT_TRUE(geometry_has_position("900x700+10+10"));
  EXPECT_TRUE(geometry_has_position("900x700-10+10"));
  EXPECT_FALSE(geometry_has_position("900x700"));
  // A position needs a size followed by both offsets: one offset alone does not count, nor do two
  // offsets with no size before them.
  EXPECT_FALSE(geometry_has_position("900x700+10"));
  EXPECT_FALSE(geometry_has_position("+10+10"));
  EXPECT_EQ(resolve_saved_geometry("900x700+10+10", "800x600", 800, 600), "900x700+10+10");
  EXPECT_EQ(resolve_saved_geometry(" 900x700+10+10 ", "800x600", 800, 600), "900x700+10+10");
  // Too small a saved size drops the whole text, position included, and the default is returned as
  // given.
  EXPECT_EQ(resolve_saved_geometry("700x500+10+10", "800x600", 800, 600), "800x600");
  EXPECT_EQ(geometry_size_part(" 900x700+10+10"), "900x700");
  EXPECT_EQ(window_geometry_setting_key("dialog.register"), "ui.window.dialog.register.geometry");
}

TEST(ColumnWidths, EncodeAndDecode) {
  // Encoding raises 18 to the minimum of 20 and writes the members in key order.
  const std::string text = encode_column_widths({{"buyer_name", 260}, {"amount", 18}});
  EXPECT_EQ(text, R"({"amount":20,"buyer_name":260})");
  // "email" is allowed but not stored, so it gets no entry and the caller has to cope with its
  // absence.
  auto back = decode_column_widths(text, {"buyer_name", "amount", "email"});
  EXPECT_EQ(back, (ColumnWidths{{"buyer_name", 260}, {"amount", 20}}));
  // Names outside the allowed list are dropped, while a number held in a string still counts.
  EXPECT_EQ(decode_column_widths(R"({"unknown": 300, "email": "210"})", {"email"}), (ColumnWidths{{"email", 210}}));
  EXPECT_TRUE(decode_column_widths("not-json", {"email"}).empty());
  EXPECT_TRUE(decode_column_widths("[1,2]", {"email"}).empty());
  EXPECT_TRUE(decode_column_widths(std::nullopt, {"email"}).empty());
  // Members that are too small or no whole number are dropped one by one.
  EXPECT_EQ(
      decode_column_widths(R"({"a": 19, "b": "x", "c": null, "d": 120.7, "e": " 40 "})", {"a", "b", "c", "d", "e"}),
      (ColumnWidths{{"d", 120}, {"e", 40}}));
  // Non-ASCII column names are written as they are.
  EXPECT_EQ(encode_column_widths({{"购买方", 100}}), "{\"购买方\":100}");
  EXPECT_EQ(table_columns_setting_key("review.requests"), "ui.table.review.requests.columns");
}

TEST(Scrollbar, NeedAndRows) {
  // The two texts are the visible range as fractions: only a full 0 to 1 hides the bar, and an
  // unreadable value shows it.
  EXPECT_FALSE(should_show_scrollbar("0.0", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("0.0", "0.8"));
  EXPECT_TRUE(should_show_scrollbar("0.2", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("bad", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("0", ""));
  // The row count is held between 2 and 6, so -3 gives 2 and 10 gives 6.
  for (auto [n, rows] : std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}, {4, 4}, {6, 6}, {10, 6}, {-3, 2}})
    EXPECT_EQ(subject_table_visible_rows(n), rows) << n;
}

TEST(Login, DeviceName) {
  EXPECT_EQ(login_device_name("SHOP-PC"), "SHOP-PC 客户端");
  EXPECT_EQ(login_device_name(""), "Windows 客户端");
  // A name of blanks only counts as empty.
  EXPECT_EQ(login_device_name("  "), "Windows 客户端");
}

TEST(ManualTimers, RunInDueOrderAndRespectContextAndCancel) {
  ManualUiTimers timers;
  std::vector<std::string> ran;
  auto context = std::make_unique<QObject>();
  timers.single_shot(300, nullptr, [&] { ran.push_back("b300"); });
  timers.single_shot(100, nullptr, [&] {
    ran.push_back("a100");
    // A callback may schedule more; it runs within the same advance when due.
    timers.single_shot(50, nullptr, [&] { ran.push_back("c150"); });
  });
  auto cancelled = timers.single_shot(200, nullptr, [&] { ran.push_back("cancelled"); });
  // Due at 250, within the first advance, so only the destroyed context can keep it from running.
  timers.single_shot(250, context.get(), [&] { ran.push_back("gone"); });
  timers.cancel(cancelled);
  context.reset();
  // The nested timer counts from its callback's due time: 100 + 50 = 150. Counted from the end of
  // the advance it would be due at 349 and be missing here.
  timers.advance(299);
  EXPECT_EQ(ran, (std::vector<std::string>{"a100", "c150"}));
  // The clock reaches exactly 300, and a timer runs at its due time, not only after it.
  timers.advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"a100", "c150", "b300"}));
  // Cancelled timers and those whose context is gone must not stay counted as pending.
  EXPECT_EQ(timers.pending(), 0u);
}
