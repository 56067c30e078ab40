// Shared window and table widgets on a real store file: geometry and column
// widths that survive a restart, the scrollbar on overflow, the subject
// filter row, opening a combo box's list, the named styles, the brand and the
// status line that holds the merchant's own message.
#include "gui_test_support.hpp"

#include "ui/palette.hpp"
#include "ui/prompter.hpp"
#include "ui/qt_translations.hpp"
#include "ui/status_line.hpp"
#include "ui/subject_filter.hpp"
#include "ui/table_widgets.hpp"
#include "ui/window_geometry.hpp"

#include <QComboBox>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTextLayout>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>
#include <random>
#include <vector>

using namespace kavori;
using namespace kavori::ui;
using kavori::test::GuiTest;
using kavori::test::pump_events;

namespace {

const std::string GEOMETRY_KEY = "ui.window.test.geometry";

void seed_subjects(ClientStore& store) {
  store.sync_subject_cache(Json::array({
      {{"public_id", "subj-b"}, {"name", "北京示例科技有限公司"}, {"is_default", true}},
      {{"public_id", "subj-a"}, {"name", "上海示例贸易有限公司"}},
  }));
}

}  // namespace

TEST_F(GuiTest, WindowGeometryIsDebouncedAndSurvivesRestart) {
  auto* window = new QWidget();
  bind_window_geometry_persistence(window, *store_, "test", "800x600", 700, 500);
  EXPECT_EQ(window->size(), QSize(800, 600));
  EXPECT_EQ(window->minimumSize(), QSize(700, 500));
  window->show();
  pump_events();

  window->resize(900, 650);
  window->move(30, 40);
  pump_events();
  window->resize(910, 660);  // a burst: only the last one is written
  pump_events();
  timers_->advance(599);
  EXPECT_NE(store_->get_setting(GEOMETRY_KEY), "910x660+30+40");
  timers_->advance(1);
  EXPECT_EQ(store_->get_setting(GEOMETRY_KEY), "910x660+30+40");

  // Destroying the window saves at once, without waiting for the debounce.
  window->resize(920, 670);
  pump_events();
  delete window;
  EXPECT_EQ(store_->get_setting(GEOMETRY_KEY), "920x670+30+40");

  auto store = reopen_store();
  QWidget again;
  bind_window_geometry_persistence(&again, *store, "test", "800x600", 700, 500);
  EXPECT_EQ(again.size(), QSize(920, 670));
  EXPECT_EQ(again.pos(), QPoint(30, 40));
}

TEST_F(GuiTest, UnusableSavedGeometryFallsBackToCentredDefault) {
  store_->set_setting(GEOMETRY_KEY, "300x200+5+5");
  QWidget parent;
  parent.resize(1200, 900);
  parent.move(100, 50);
  parent.show();
  pump_events();
  auto* dialog = new QWidget(&parent, Qt::Dialog);
  bind_window_geometry_persistence(dialog, *store_, "test", "800x600", 700, 500);
  EXPECT_EQ(dialog->size(), QSize(800, 600));
  const QPoint origin = parent.mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(dialog->pos(), QPoint(origin.x() + 200, origin.y() + 150));
  // A geometry below the minimums is never written.
  dialog->show();
  pump_events();
  timers_->advance(600);
  EXPECT_EQ(store_->get_setting(GEOMETRY_KEY),
            "800x600+" + std::to_string(origin.x() + 200) + "+" + std::to_string(origin.y() + 150));
}

// Geometry texts as the rule states them: "WxH" with ASCII digits, white
// space allowed around each number, then optionally two offsets, each a sign
// and digits (read with a minus of its own where a window is placed).
struct GeometryRule {
  bool usable = false;
  bool has_position = false;  // the strict reading
  bool placed = false;        // the lenient reading
  int width = 0, height = 0, x = 0, y = 0;
  QChar x_sign, y_sign;
};

GeometryRule geometry_rule(const QString& text) {
  static const QRegularExpression whole(QStringLiteral("^\\s*[0-9]+\\s*$"));
  static const QRegularExpression strict(QStringLiteral("^[+-][0-9]+[+-][0-9]+$"));
  static const QRegularExpression lenient(QStringLiteral("^([+-])(-?[0-9]+)([+-])(-?[0-9]+)$"));
  GeometryRule r;
  const QString t = text.trimmed();
  const QString size = geometry_size_part(t);
  const QString offsets = t.mid(size.size());
  r.has_position = !geometry_size_part(text).isEmpty() && strict.match(offsets).hasMatch();
  const int x_at = size.indexOf(QLatin1Char('x'));
  if (x_at < 0) return r;
  const QString w = size.left(x_at), h = size.mid(x_at + 1);
  bool w_ok = false, h_ok = false;
  if (!whole.match(w).hasMatch() || !whole.match(h).hasMatch()) return r;
  r.width = w.trimmed().toInt(&w_ok);
  r.height = h.trimmed().toInt(&h_ok);
  if (!w_ok || !h_ok) return r;
  r.usable = !t.isEmpty();
  const auto m = lenient.match(offsets);
  if (m.hasMatch()) {
    r.placed = true;
    r.x_sign = m.captured(1).at(0);
    r.x = m.captured(2).toInt();
    r.y_sign = m.captured(3).at(0);
    r.y = m.captured(4).toInt();
  }
  return r;
}

// Every text, listed and generated from the pieces geometry texts are made
// of (and some they are not), is read as the rule reads it.
TEST_F(GuiTest, GeometryTextsAreReadAsTheRuleReadsThem) {
  std::vector<QString> texts = {
      "900x700+10+10",
      "900x700-10-10",
      "900x700+-5+-5",
      "900x700--5-3",
      "900x700+--5+1",
      "900x700+10",
      " 900x700 ",
      "\t900 x 700\n",
      "900x700 +10+10",
      "900x700+10+10 ",
      "x700",
      "900x",
      "",
      " ",
      "bad",
      "0900x0700+0+0",
      "99999999999x700",
      "900x700+99999999999+3",
      "900x700+5+",
      "900x700++5+5",
      "900\u00a0x700",
      "900\u3000x700",
      "\u0669\u0660\u0660x700",
      "900x700+\u0661+2",
      "+10+10",
      "-5-5",
      "9x9x9",
      "900x700+1+2+3",
      "900x700+1-2",
      "1x1-0-0",
  };
  const QStringList pieces = {"900", "7", "0",  "x",  "+",      "-",      "10",     " ",          "\t",
                              "\n",  "a", "+-", "--", "\u00a0", "\u3000", "\u0663", "99999999999"};
  // Generated: the slots of a placed geometry, each kept, dropped or replaced
  // by another piece now and then, with white space between some of them.
  const QStringList parts = {"900", "x", "700", "+", "10", "-", "20"};
  std::mt19937 random(20261221);
  const auto any_piece = [&] { return pieces[static_cast<int>(random() % pieces.size())]; };
  for (int n = 0; n < 6000; ++n) {
    QString text;
    for (const QString& part : parts) {
      const unsigned roll = random() % 100;
      if (roll < 8) continue;
      text += roll < 20 ? any_piece() : part;
      if (random() % 100 < 6) text += random() % 2 ? QStringLiteral(" ") : QStringLiteral("\t");
    }
    texts.push_back(text);
  }
  QWidget window;
  const QRect screen = (window.screen() ? window.screen() : QGuiApplication::primaryScreen())->geometry();
  int usable = 0, placed = 0;
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    const GeometryRule rule = geometry_rule(text);
    usable += rule.usable;
    placed += rule.placed && rule.usable;
    ASSERT_EQ(geometry_is_usable(text, 1, 1), rule.usable && rule.width >= 1 && rule.height >= 1);
    ASSERT_EQ(geometry_has_position(text), rule.has_position);
    window.resize(3, 3);
    window.move(7, 7);
    ASSERT_EQ(apply_geometry_text(&window, text), rule.usable);
    if (!rule.usable) continue;
    ASSERT_EQ(window.size(),
              QSize(rule.width, rule.height).expandedTo(window.minimumSize()).boundedTo(window.maximumSize()));
    if (!rule.placed) {
      ASSERT_EQ(window.pos(), QPoint(7, 7));
      continue;
    }
    const int x = rule.x_sign == QLatin1Char('-') ? screen.width() - rule.x - window.width() : rule.x;
    const int y = rule.y_sign == QLatin1Char('-') ? screen.height() - rule.y - window.height() : rule.y;
    ASSERT_EQ(window.pos(), QPoint(x, y));
  }
  // The generated texts reach every branch.
  EXPECT_GT(usable, 100);
  EXPECT_GT(placed, 20);
}

TEST_F(GuiTest, CenterWindowOnScreenWithoutParent) {
  QWidget w;
  center_window_on_parent(&w, nullptr, 400, 300);
  const QRect screen = w.screen()->geometry();
  EXPECT_EQ(w.size(), QSize(400, 300));
  EXPECT_EQ(w.pos(), QPoint(screen.x() + (screen.width() - 400) / 2, screen.y() + (screen.height() - 300) / 2));
}

TEST_F(GuiTest, ColumnWidthsSurviveRestart) {
  const std::string key = "ui.table.tasks.pending.columns";
  store_->set_setting(key, R"({"buyer_name": 240, "amount": "90", "ghost": 300})");
  {
    QTreeWidget tree;
    tree.setHeaderLabels({"购买方", "金额", "邮箱"});
    bind_tree_column_width_persistence(*store_, &tree, "tasks.pending", {"buyer_name", "amount", "email"});
    EXPECT_EQ(tree.header()->sectionSize(0), 240);
    EXPECT_EQ(tree.header()->sectionSize(1), 90);
    tree.show();
    pump_events();
    // A drag ends with a left-button release in the header.
    tree.header()->resizeSection(2, 150);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(tree.header()->viewport(), &release);
    EXPECT_EQ(store_->get_setting(key), R"({"amount":90,"buyer_name":240,"email":150})");
    // Closing the table writes what it last showed.
    tree.header()->resizeSection(0, 300);
  }
  EXPECT_EQ(store_->get_setting(key), R"({"amount":90,"buyer_name":300,"email":150})");
  auto store = reopen_store();
  QTreeWidget again;
  again.setHeaderLabels({"购买方", "金额", "邮箱"});
  bind_tree_column_width_persistence(*store, &again, "tasks.pending", {"buyer_name", "amount", "email"});
  EXPECT_EQ(again.header()->sectionSize(0), 300);
  EXPECT_EQ(again.header()->sectionSize(2), 150);
}

TEST_F(GuiTest, VerticalScrollbarOnlyOnOverflow) {
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  auto* tree = new QTreeWidget(&frame);
  tree->setHeaderLabels({"a", "b"});
  layout->addWidget(tree);
  attach_tree_scrollbars(tree);
  frame.resize(400, 300);
  for (int i = 0; i < 2; ++i) tree->addTopLevelItem(new QTreeWidgetItem({QString::number(i), "x"}));
  frame.show();
  pump_events();
  EXPECT_FALSE(tree->verticalScrollBar()->isVisible());
  EXPECT_TRUE(tree->horizontalScrollBar()->isVisible());
  for (int i = 0; i < 200; ++i) tree->addTopLevelItem(new QTreeWidgetItem({QString::number(i), "y"}));
  pump_events();
  EXPECT_TRUE(kavori::test::wait_until([&] { return tree->verticalScrollBar()->isVisible(); }, 3000));
  tree->clear();
  pump_events();
  EXPECT_TRUE(kavori::test::wait_until([&] { return !tree->verticalScrollBar()->isVisible(); }, 3000));
}

TEST_F(GuiTest, SubjectFilterRowAndFallbackToAll) {
  seed_subjects(*store_);
  store_->set_setting(REVIEW_SUBJECT_FILTER_KEY, "subj-deleted");
  SubjectFilterRow row(*store_, REVIEW_SUBJECT_FILTER_KEY);
  EXPECT_EQ(row.texts(), (QStringList{"开票主体：", "全部", "北京示例科技有限公司", "上海示例贸易有限公司"}));
  EXPECT_EQ(row.value(), SUBJECT_FILTER_ALL);
  EXPECT_EQ(store_->get_setting(REVIEW_SUBJECT_FILTER_KEY), SUBJECT_FILTER_ALL);
  EXPECT_TRUE(row.button_for(SUBJECT_FILTER_ALL)->isChecked());

  std::vector<std::string> changes;
  row.on_change = [&](const std::string& v) {
    changes.push_back(v);
    store_subject_filter_choice(*store_, REVIEW_SUBJECT_FILTER_KEY, v);
  };
  row.button_for("subj-a")->click();
  EXPECT_EQ(changes, std::vector<std::string>{"subj-a"});
  EXPECT_EQ(subject_filter_query_id(*store_, REVIEW_SUBJECT_FILTER_KEY), "subj-a");

  // The subject disappears: the next read and rebuild fall back to all.
  store_->delete_cached_subject("subj-a");
  row.rebuild();
  EXPECT_EQ(row.texts(), (QStringList{"开票主体：", "全部", "北京示例科技有限公司"}));
  EXPECT_EQ(row.value(), SUBJECT_FILTER_ALL);
  EXPECT_EQ(subject_filter_query_id(*store_, REVIEW_SUBJECT_FILTER_KEY), "");
  // An empty stored value counts as all subjects.
  store_->set_setting(TASKS_SUBJECT_FILTER_KEY, "");
  EXPECT_EQ(normalized_subject_filter(*store_, TASKS_SUBJECT_FILTER_KEY), SUBJECT_FILTER_ALL);
}

TEST_F(GuiTest, ComboDropdownOpensFromCode) {
  QComboBox combo;
  combo.addItems({"北京", "上海"});
  combo.show();
  pump_events();
  EXPECT_TRUE(post_combobox_dropdown(&combo));
  EXPECT_TRUE(combo.view()->isVisible());
  combo.hidePopup();
}

TEST_F(GuiTest, NamedStylesPaintThePalette) {
  configure_client_style();
  struct Case {
    const char* style;
    const char* background;
  } cases[] = {{"Primary.TButton", UI_PRIMARY}, {"TButton", UI_SURFACE}, {"Danger.TButton", UI_SURFACE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    QPushButton button;
    apply_style(&button, c.style);
    EXPECT_EQ(style_name_of(&button), c.style);
    button.resize(120, 40);
    button.show();
    pump_events();
    const QImage image = button.grab().toImage();
    EXPECT_EQ(image.pixelColor(60, 20).name(), QString(c.background).toLower());
  }
  // Table rows are 32 px high.
  QTreeWidget tree;
  tree.setHeaderLabels({"a"});
  auto* item = new QTreeWidgetItem({"行"});
  tree.addTopLevelItem(item);
  tree.show();
  pump_events();
  EXPECT_EQ(tree.visualItemRect(item).height(), 32);
  const QString sheet = client_style_sheet();
  for (const char* name :
       {"Root.TFrame", "Surface.TFrame", "Sidebar.TFrame", "Muted.TLabel", "Status.TLabel", "Title.TLabel",
        "CardTitle.TLabel", "Secondary.TButton", "Small.TButton", "SettingsNav.TButton", "SettingsNavSelected.TButton"})
    EXPECT_TRUE(sheet.contains(QStringLiteral("kvStyle=\"%1\"").arg(name))) << name;
}

// The client style set again (the main shell and every notification window
// do) leaves the application's style and every shown widget as they were:
// none is restyled or told of another font, and each looks the same.
TEST_F(GuiTest, ClientStyleSetAgainRestylesNothing) {
  configure_client_style();
  QWidget window;
  configure_client_style(&window);
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("查看"), &window);
  apply_style(button, "Primary.TButton");
  layout->addWidget(button);
  auto* label = new QLabel(QStringLiteral("新开票申请"), &window);
  layout->addWidget(label);
  window.show();
  pump_events();
  struct Count : QObject {
    int restyles = 0, fonts = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::StyleChange) ++restyles;
      if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) ++fonts;
      return false;
    }
  } count;
  for (QWidget* w : {&window, static_cast<QWidget*>(button), static_cast<QWidget*>(label)})
    w->installEventFilter(&count);
  QStyle* style_before = QApplication::style();
  const QImage look_before = window.grab().toImage();
  for (int i = 0; i < 3; ++i) {
    QWidget notice(nullptr, Qt::Window | Qt::Tool);
    configure_client_style(&notice);
  }
  configure_client_style();
  pump_events();
  EXPECT_EQ(QApplication::style(), style_before);
  EXPECT_EQ(count.restyles, 0);
  EXPECT_EQ(count.fonts, 0);
  EXPECT_EQ(window.grab().toImage(), look_before);
  EXPECT_EQ(button->grab().toImage().pixelColor(button->width() / 2, 4).name(), QString(UI_PRIMARY).toLower());
  for (QWidget* w : {&window, static_cast<QWidget*>(button), static_cast<QWidget*>(label)})
    w->removeEventFilter(&count);
}

// Whatever style the application has before (Fusion or another, with or
// without the client's sheet, as at start), the client's style is Fusion and
// setting it up again afterwards restyles nothing. Style hints in which Fusion
// and Windows differ tell which one draws.
TEST_F(GuiTest, ClientStyleIsFusionAndSetOnceWhateverCameBefore) {
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  const std::unique_ptr<QStyle> windows(QStyleFactory::create(QStringLiteral("Windows")));
  ASSERT_TRUE(fusion && windows);
  std::vector<QStyle::StyleHint> telling;
  for (int h = QStyle::SH_EtchDisabledText; h < 256; ++h) {  // past the last hint
    const auto hint = static_cast<QStyle::StyleHint>(h);
    if (fusion->styleHint(hint) != windows->styleHint(hint)) telling.push_back(hint);
  }
  ASSERT_FALSE(telling.empty());
  for (const char* before : {"Windows", "Fusion"}) {
    for (const bool sheet : {false, true}) {
      SCOPED_TRACE(std::string(before) + (sheet ? " with the sheet" : " without a sheet"));
      configure_client_style();
      if (!sheet) qApp->setStyleSheet(QString());
      QApplication::setStyle(QStyleFactory::create(QString::fromLatin1(before)));
      QWidget window;
      auto* label = new QLabel(QStringLiteral("新开票申请"), &window);
      configure_client_style(&window);
      window.show();
      pump_events();
      struct Count : QObject {
        int restyles = 0;
        bool eventFilter(QObject*, QEvent* event) override {
          restyles += event->type() == QEvent::StyleChange ? 1 : 0;
          return false;
        }
      } count;
      window.installEventFilter(&count);
      label->installEventFilter(&count);
      const QStyle* set_up = QApplication::style();
      for (int i = 0; i < 2; ++i) configure_client_style(&window);
      pump_events();
      EXPECT_EQ(QApplication::style(), set_up);
      EXPECT_EQ(count.restyles, 0);
      for (QStyle::StyleHint hint : telling) EXPECT_EQ(QApplication::style()->styleHint(hint), fusion->styleHint(hint));
      window.removeEventFilter(&count);
      label->removeEventFilter(&count);
    }
  }
}

// Lower rows for a table, given before it is shown (also after it was
// polished); the heights the client's sheet lists come from it, any other from
// a sheet of the table's own. A table beside it keeps the style's 32 px.
TEST_F(GuiTest, TreeRowHeightsHoldForListedAndOtherHeights) {
  configure_client_style();
  std::vector<int> heights(std::begin(STYLED_TREE_ROW_HEIGHTS), std::end(STYLED_TREE_ROW_HEIGHTS));
  heights.push_back(30);
  for (const int height : heights) {
    for (const bool polished : {false, true}) {
      SCOPED_TRACE(std::to_string(height) + (polished ? " polished first" : ""));
      QWidget holder;
      auto* layout = new QVBoxLayout(&holder);
      QTreeWidget* trees[2] = {new QTreeWidget(&holder), new QTreeWidget(&holder)};
      for (QTreeWidget* tree : trees) {
        tree->setHeaderLabels({"a"});
        tree->addTopLevelItem(new QTreeWidgetItem({"行"}));
        layout->addWidget(tree);
      }
      if (polished) {
        trees[0]->ensurePolished();
        ASSERT_TRUE(trees[0]->testAttribute(Qt::WA_WState_Polished));
      }
      set_tree_row_height(trees[0], height);
      holder.resize(300, 300);
      holder.show();
      pump_events();
      EXPECT_EQ(trees[0]->visualItemRect(trees[0]->topLevelItem(0)).height(), height);
      EXPECT_EQ(trees[1]->visualItemRect(trees[1]->topLevelItem(0)).height(), 32);
      const bool listed = height != 30;
      EXPECT_EQ(trees[0]->styleSheet().isEmpty(), listed);
    }
  }
}

// A named style holds from the call on: sections measure their widgets before
// they are shown. A shown widget given another name takes that one.
TEST_F(GuiTest, NamedStyleFontHoldsBeforeShowAndAfterRestyling) {
  configure_client_style();
  struct Case {
    const char* style;
    int point_size;
    bool bold;
  } cases[] = {{"Muted.TLabel", UI_SMALL_FONT_PT, false},
               {"Title.TLabel", UI_TITLE_FONT_PT, true},
               {"CardTitle.TLabel", 11, true},
               {"Status.TLabel", UI_FONT_PT, false},
               {"TLabel", UI_FONT_PT, false}};
  for (const Case& c : cases) {
    for (const Case& next : cases) {
      SCOPED_TRACE(std::string(c.style) + " -> " + next.style);
      QWidget holder;
      auto* label = new QLabel(QStringLiteral("开票任务"), &holder);
      apply_style(label, c.style);
      EXPECT_EQ(label->font().pointSize(), c.point_size);
      EXPECT_EQ(label->font().bold(), c.bold);
      holder.show();
      pump_events();
      EXPECT_EQ(label->font().pointSize(), c.point_size);
      EXPECT_EQ(label->font().bold(), c.bold);
      apply_style(label, next.style);
      EXPECT_EQ(label->font().pointSize(), next.point_size);
      EXPECT_EQ(label->font().bold(), next.bold);
      EXPECT_EQ(style_name_of(label), next.style);
    }
  }
}

#ifndef Q_OS_WIN
// Without the client's family, every font of the window (the palette's and
// those the style sheet sizes) draws Latin from the first named fallback and
// Chinese from the second, not from a face fontconfig picks per text.
TEST_F(GuiTest, WithoutTheClientsFamilyTheNamedFacesDrawLatinAndChinese) {
  if (QFontDatabase::hasFamily(UI_FONT_FAMILY)) GTEST_SKIP() << "the client's family is installed";
  configure_client_style();
  QLabel muted;
  apply_style(&muted, "Muted.TLabel");
  muted.ensurePolished();
  QLabel title;
  apply_style(&title, "Title.TLabel");
  title.ensurePolished();
  for (const QFont& font : {ui_font(), ui_small_font(), ui_title_font(), ui_font(11, true), QApplication::font(),
                            muted.font(), title.font()}) {
    SCOPED_TRACE(font.toString().toStdString());
    QTextLayout layout(QStringLiteral("开票任务 Kavori 123：合计"), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const QString face = run.rawFont().familyName().toLower();
      if (!faces.contains(face)) faces << face;
    }
    faces.sort();
    QStringList want;
    for (const QString& f : UI_FALLBACK_FAMILIES) want << f.toLower();
    want.sort();
    EXPECT_EQ(faces.join(", ").toStdString(), want.join(", ").toStdString());
  }
}

// The Chinese face has one weight: bold text (titles, headings, group
// labels) must still come out bold, Chinese and Latin alike.
TEST_F(GuiTest, WithoutTheClientsFamilyBoldTextIsDrawnBold) {
  if (QFontDatabase::hasFamily(UI_FONT_FAMILY)) GTEST_SKIP() << "the client's family is installed";
  const auto ink = [](const QFont& font, const QString& text) {
    const QImage image = kavori::test::drawn_text(font, text, QSize(400, 80));
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) sum += 255 - qGray(image.pixel(x, y));
    return sum;
  };
  for (const QString& text :
       {QStringLiteral("开票任务"), QStringLiteral("等待自动开票任务"), QStringLiteral("Kavori")}) {
    for (int pt : {UI_FONT_PT, 11, UI_TITLE_FONT_PT}) {
      SCOPED_TRACE(text.toStdString() + " " + std::to_string(pt) + " pt");
      const qint64 regular = ink(ui_font(pt), text);
      const qint64 bold = ink(ui_font(pt, true), text);
      ASSERT_GT(regular, 0);
      EXPECT_GT(bold * 100, regular * 115) << "regular " << regular << ", bold " << bold;
    }
  }
}
#endif

TEST_F(GuiTest, BrandLogoAndIconFromResources) {
  const QPixmap logo = load_brand_logo_photo(168, 54);
  ASSERT_FALSE(logo.isNull());
  EXPECT_LE(logo.width(), 168);
  EXPECT_LE(logo.height(), 54);
  EXPECT_TRUE(logo.width() == 168 || logo.height() == 54);
  QWidget w;
  apply_app_window_icon(&w);
  EXPECT_FALSE(QApplication::windowIcon().isNull());

  set_resource_dir_override(temp_.path());
  EXPECT_TRUE(load_brand_logo_photo(168, 54).isNull());
  // An unreadable logo is no logo either.
  QDir(temp_.path()).mkpath("assets/brand");
  QFile bad(temp_.path() + "/assets/brand/logo-horizontal.png");
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a png");
  bad.close();
  EXPECT_TRUE(load_brand_logo_photo(168, 54).isNull());
}

// Read ahead on a worker, the logo is the one read in place, for its size
// only, and taken once.
TEST_F(GuiTest, PrefetchedLogoIsTheLogoReadInPlaceTakenOnce) {
  const QImage in_place = load_brand_logo_photo(168, 54).toImage();
  ASSERT_FALSE(in_place.isNull());
  prefetch_brand_logo_photo(168, 54);
  const QPixmap other_size = load_brand_logo_photo(84, 27);
  EXPECT_LE(other_size.width(), 84);
  EXPECT_LE(other_size.height(), 27);
  EXPECT_EQ(load_brand_logo_photo(168, 54).toImage(), in_place);
  // Taken by the load above: with the file gone there is no logo.
  set_resource_dir_override(temp_.path());
  EXPECT_TRUE(load_brand_logo_photo(168, 54).isNull());
}

// Every box the prompter shows, and Qt's input dialogs, read in Chinese once
// Qt's own translations are installed as at start-up.
TEST_F(GuiTest, StandardButtonsReadInChinese) {
  ASSERT_TRUE(install_qt_chinese_translations(*QCoreApplication::instance()))
      << "qtbase_zh_CN.qm not found in " << qt_translation_dirs().join(", ").toStdString();
  auto texts = [](const QList<QAbstractButton*>& buttons) {
    QStringList out;
    for (QAbstractButton* b : buttons) out << b->text();
    out.sort();
    return out;
  };
  struct Case {
    MessageKind kind;
    QStringList buttons;
  } cases[] = {{MessageKind::warning, {"确定"}},
               {MessageKind::error, {"确定"}},
               {MessageKind::info, {"确定"}},
               // Qt's translation keeps the keyboard accelerators (Alt+Y, Alt+N).
               {MessageKind::ask, {"否(&N)", "是(&Y)"}}};
  for (const Case& c : cases) {
    auto box = build_message_box(c.kind, nullptr, QStringLiteral("标题"), QStringLiteral("正文"));
    QStringList expected = c.buttons;
    expected.sort();
    EXPECT_EQ(texts(box->buttons()), expected) << static_cast<int>(c.kind);
  }
  QInputDialog input;
  input.show();
  pump_events();
  QList<QAbstractButton*> input_buttons;
  for (QPushButton* b : input.findChildren<QPushButton*>()) input_buttons << b;
  EXPECT_EQ(texts(input_buttons), (QStringList{"取消", "确定"}));
}

TEST_F(GuiTest, StatusLineHoldsTheMerchantsMessageThenShowsTheLatestRoutineOne) {
  auto* label = new QLabel(QStringLiteral("正在等待新申请..."));
  auto* line = new StatusLine(label);
  line->show_routine(QStringLiteral("待审核: 1 条"));
  EXPECT_EQ(label->text(), "待审核: 1 条");  // nothing held: at once

  line->show_action(QStringLiteral("已将 1 个订单加入审核队列"));
  timers_->advance(10);
  line->show_routine(QStringLiteral("待审核: 2 条"));
  line->show_routine(QStringLiteral("本地审核已同步到服务器。"));
  timers_->advance(ACTION_STATUS_HOLD_MS - 11);
  EXPECT_EQ(label->text(), "已将 1 个订单加入审核队列");
  timers_->advance(1);
  EXPECT_EQ(label->text(), "本地审核已同步到服务器。");  // only the latest

  // A second action replaces the first at once and starts its own time;
  // with nothing routine arriving, it simply stays.
  line->show_action(QStringLiteral("保存筛选失败: 磁盘已满"));
  timers_->advance(2000);
  line->show_action(QStringLiteral("已将 3 个订单加入审核队列"));
  line->show_routine(QStringLiteral("待审核: 0 条"));
  timers_->advance(2000);
  EXPECT_EQ(line->text(), "已将 3 个订单加入审核队列");
  timers_->advance(1000);
  EXPECT_EQ(line->text(), "待审核: 0 条");
  timers_->advance(ACTION_STATUS_HOLD_MS);
  line->show_action(QStringLiteral("已将 4 个订单加入审核队列"));
  timers_->advance(ACTION_STATUS_HOLD_MS);
  EXPECT_EQ(line->text(), "已将 4 个订单加入审核队列");
  delete label;
}
