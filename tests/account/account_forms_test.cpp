// What the merchant types into the account forms: normalising, the order of
// the complaints and the payloads sent (no widgets).
#include "account/account_forms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavori::account {
namespace {

// Runs fn and hands back the text of the ValidationError it throws, so a test can compare a
// complaint as a plain string. When fn returns normally the result is "<no error>", which equals
// none of the expected messages, so a missing complaint shows up as a readable mismatch. An
// exception of another type is not caught here and fails the test through gtest.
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
    // The input is Json and not a string because the normaliser must also take null, which gives
    // "", and a bare number: 13912345678 comes out as its eleven digits.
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
    // rfind with start position 0 can match at index 0 alone, so this is a "starts with" test.
    // substr(1) then drops the mark: "!请输入正确的手机号。" is compared without its "!".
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
  // contact_name is an extra member that must not reach the payload. The passwords carry outer
  // blanks on purpose: they must be sent as typed, while the username, phone and email are
  // normalised.
  Json input = {{"contact_name", "张三"},       {"email", " Boss@Shop.CN "}, {"phone", "139 1234-5678"},
                {"password_confirm", " pw 1 "}, {"password", " pw 1 "},      {"username", "  shop01 "}};
  Json out = build_register_payload(input);
  // The dumps are compared, not the objects, so the test is on the text that would be sent.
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
  // A phone of one blank counts as missing, just like an absent member in the next check.
  EXPECT_EQ(validation_message([] { build_account_profile_payload({{"phone", " "}, {"email", ""}}); }), msg);
  EXPECT_EQ(validation_message([] { build_account_profile_payload(Json::object()); }), msg);
  // A bad phone is reported before the missing pair.
  EXPECT_EQ(validation_message([] { build_register_payload({{"phone", "123"}}); }), "请输入正确的手机号。");
  // One of the two is enough; the other is still sent, as an empty string.
  EXPECT_EQ(build_account_profile_payload({{"phone", ""}, {"email", "X@Y.Z"}}).dump(),
            Json({{"phone", ""}, {"email", "x@y.z"}}).dump());
}

// Each row passes the checks before the one it is meant to fail, which pins their order: current
// password, new password, length, then repetition. In the third row both new passwords are the
// same seven characters, so the length alone is at fault.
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
  // " abcdefgh" is nine characters with its leading blank, and the blank must survive in the new
  // password, its repetition and the old one alike. The input lists its members in another order
  // than the expected payload.
  Json ok = build_password_change_payload(
      {{"new_password_confirm", " abcdefgh"}, {"new_password", " abcdefgh"}, {"old_password", " old "}});
  EXPECT_EQ(
      ok.dump(),
      Json({{"old_password", " old "}, {"new_password", " abcdefgh"}, {"new_password_confirm", " abcdefgh"}}).dump());
}

TEST(AccountForms, PasswordResetPayload) {
  // The email is trimmed and put in small letters and the code loses its outer blanks, so a pasted
  // code still works.
  Json out = build_password_reset_confirm_payload({{"email", "  Demo@Kavori-Sandbox.CN "},
                                                   {"code", " 123456 "},
                                                   {"new_password", "new-pass-1"},
                                                   {"new_password_confirm", "new-pass-1"}});
  EXPECT_EQ(out.dump(), Json({{"email", "demo@kavori-sandbox.cn"},
                              {"code", "123456"},
                              {"new_password", "new-pass-1"},
                              {"new_password_confirm", "new-pass-1"}})
                            .dump());
  // Rows leave out the members that come after the failing one: the check must complain before it
  // gets to them. A blank email has a message of its own, apart from that of a malformed one.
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

}  // namespace kavori::account
