// Pure rules of the client shell: account form rules, geometry texts, column
// width settings, scrollbar need, table rows, device name and manual timers.
#include "account/account_forms.hpp"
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

namespace {

std::string validation_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(AccountForms, PhoneNormaliser) {
  struct Case {
    Json input;
    std::string expected;  // "!" + message for a failure
  } cases[] = {
      {"139-1234 5678", "13912345678"},
      {"  139\t1234\u30005678  ", "13912345678"},  // ideographic space counts as a blank
      {"", ""},
      {nullptr, ""},
      {" - ", ""},
      {"12912345678", "!请输入正确的手机号。"},
      {"1391234567", "!请输入正确的手机号。"},
      {"139123456789", "!请输入正确的手机号。"},
      {"1391234567a", "!请输入正确的手机号。"},
      {13912345678LL, "13912345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    if (c.expected.rfind("!", 0) == 0) {
      EXPECT_EQ(validation_message([&] { normalize_register_phone(c.input); }), c.expected.substr(1));
    } else {
      EXPECT_EQ(normalize_register_phone(c.input), c.expected);
    }
  }
}

TEST(AccountForms, EmailNormaliser) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"  Demo@Example.COM ", "demo@example.com"},
      {"a@b.c", "a@b.c"},
      {"a@b.c.d", "a@b.c.d"},
      {"", ""},
      {"   ", ""},
      {"a@b", "!请输入正确的邮箱。"},
      {"@b.c", "!请输入正确的邮箱。"},
      {"a@@b.c", "!请输入正确的邮箱。"},
      {"a b@c.d", "!请输入正确的邮箱。"},
      {"a@b.", "!请输入正确的邮箱。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.expected.rfind("!", 0) == 0) {
      EXPECT_EQ(validation_message([&] { normalize_register_email(c.input); }), c.expected.substr(1));
    } else {
      EXPECT_EQ(normalize_register_email(c.input), c.expected);
    }
  }
}

TEST(AccountForms, RegisterPayloadKeepsExactlyFiveMembers) {
  Json input = {{"contact_name", "张三"},       {"email", " Boss@Shop.CN "}, {"phone", "139 1234-5678"},
                {"password_confirm", " pw 1 "}, {"password", " pw 1 "},      {"username", "  shop01 "}};
  Json out = build_register_payload(input);
  EXPECT_EQ(out.dump(), Json({{"username", "shop01"},
                              {"password", " pw 1 "},
                              {"password_confirm", " pw 1 "},
                              {"phone", "13912345678"},
                              {"email", "boss@shop.cn"}})
                            .dump());
}

TEST(AccountForms, PhoneOrEmailRequired) {
  const std::string msg = "手机号和邮箱至少填写一个，用于账号审核和密码找回。";
  EXPECT_EQ(validation_message([] { build_register_payload({{"username", "a"}, {"phone", ""}, {"email", ""}}); }), msg);
  EXPECT_EQ(validation_message([] { build_account_profile_payload({{"phone", " "}, {"email", ""}}); }), msg);
  EXPECT_EQ(validation_message([] { build_account_profile_payload(Json::object()); }), msg);
  // A bad phone is reported before the missing pair.
  EXPECT_EQ(validation_message([] { build_register_payload({{"phone", "123"}}); }), "请输入正确的手机号。");
  EXPECT_EQ(build_account_profile_payload({{"phone", ""}, {"email", "X@Y.Z"}}).dump(),
            Json({{"phone", ""}, {"email", "x@y.z"}}).dump());
}

TEST(AccountForms, PasswordChangeChecksInOrder) {
  struct Case {
    std::string old_pw, new_pw, confirm, message;
  } cases[] = {
      {"", "", "", "请输入当前密码。"},
      {"old", "", "", "请输入新密码。"},
      {"old", "1234567", "1234567", "密码长度不能少于 8 位。"},
      {"old", "12345678", "12345679", "两次输入的新密码不一致。"},
      // Seven Chinese characters are seven characters, not 21 bytes.
      {"old", "密码密码密码密", "密码密码密码密", "密码长度不能少于 8 位。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(validation_message([&] {
                build_password_change_payload(
                    {{"old_password", c.old_pw}, {"new_password", c.new_pw}, {"new_password_confirm", c.confirm}});
              }),
              c.message);
  }
  Json ok = build_password_change_payload(
      {{"new_password_confirm", " abcdefgh"}, {"new_password", " abcdefgh"}, {"old_password", " old "}});
  EXPECT_EQ(
      ok.dump(),
      Json({{"old_password", " old "}, {"new_password", " abcdefgh"}, {"new_password_confirm", " abcdefgh"}}).dump());
}

TEST(AccountForms, PasswordResetPayload) {
  Json out = build_password_reset_confirm_payload({{"email", "  Demo@Kavori-Sandbox.CN "},
                                                   {"code", " 123456 "},
                                                   {"new_password", "new-pass-1"},
                                                   {"new_password_confirm", "new-pass-1"}});
  EXPECT_EQ(out.dump(), Json({{"email", "demo@kavori-sandbox.cn"},
                              {"code", "123456"},
                              {"new_password", "new-pass-1"},
                              {"new_password_confirm", "new-pass-1"}})
                            .dump());
  struct Case {
    Json input;
    std::string message;
  } cases[] = {
      {{{"email", "bad"}, {"code", "1"}}, "请输入正确的邮箱。"},
      {{{"email", " "}, {"code", "1"}}, "请输入注册邮箱。"},
      {{{"email", "a@b.c"}, {"code", "  "}}, "请输入验证码。"},
      {{{"email", "a@b.c"}, {"code", "1"}, {"new_password", ""}}, "请输入新密码。"},
      {{{"email", "a@b.c"}, {"code", "1"}, {"new_password", "1234567"}, {"new_password_confirm", "1234567"}},
       "密码长度不能少于 8 位。"},
      {{{"email", "a@b.c"}, {"code", "1"}, {"new_password", "12345678"}, {"new_password_confirm", "x"}},
       "两次输入的新密码不一致。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(validation_message([&] { build_password_reset_confirm_payload(c.input); }), c.message);
  }
}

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
  EXPECT_FALSE(geometry_has_position("900x700+10"));
  EXPECT_FALSE(geometry_has_position("+10+10"));
  EXPECT_EQ(resolve_saved_geometry("900x700+10+10", "800x600", 800, 600), "900x700+10+10");
  EXPECT_EQ(resolve_saved_geometry(" 900x700+10+10 ", "800x600", 800, 600), "900x700+10+10");
  EXPECT_EQ(resolve_saved_geometry("700x500+10+10", "800x600", 800, 600), "800x600");
  EXPECT_EQ(geometry_size_part(" 900x700+10+10"), "900x700");
  EXPECT_EQ(window_geometry_setting_key("dialog.register"), "ui.window.dialog.register.geometry");
}

TEST(ColumnWidths, EncodeAndDecode) {
  const std::string text = encode_column_widths({{"buyer_name", 260}, {"amount", 18}});
  EXPECT_EQ(text, R"({"amount":20,"buyer_name":260})");
  auto back = decode_column_widths(text, {"buyer_name", "amount", "email"});
  EXPECT_EQ(back, (ColumnWidths{{"buyer_name", 260}, {"amount", 20}}));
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
  EXPECT_FALSE(should_show_scrollbar("0.0", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("0.0", "0.8"));
  EXPECT_TRUE(should_show_scrollbar("0.2", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("bad", "1.0"));
  EXPECT_TRUE(should_show_scrollbar("0", ""));
  for (auto [n, rows] : std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}, {4, 4}, {6, 6}, {10, 6}, {-3, 2}})
    EXPECT_EQ(subject_table_visible_rows(n), rows) << n;
}

TEST(Login, DeviceName) {
  EXPECT_EQ(login_device_name("SHOP-PC"), "SHOP-PC 客户端");
  EXPECT_EQ(login_device_name(""), "Windows 客户端");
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
  timers.single_shot(250, context.get(), [&] { ran.push_back("gone"); });
  timers.cancel(cancelled);
  context.reset();
  timers.advance(299);
  EXPECT_EQ(ran, (std::vector<std::string>{"a100", "c150"}));
  timers.advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"a100", "c150", "b300"}));
  EXPECT_EQ(timers.pending(), 0u);
}
