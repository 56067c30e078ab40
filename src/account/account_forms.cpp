/*
 * Builds the account payloads from raw form input and throws ValidationError at the first rule
 * that fails, so a caller has one message to show at a time. Each builder reads its fields,
 * normalises or checks them, and fills a fresh object, which is how stray input keys are left
 * behind. Phone and email go through the normalisers, while passwords are passed on exactly as
 * typed, outer spaces included.
 */
#include "account/account_forms.hpp"

#include "core/qt_text.hpp"

#include <QRegularExpression>
#include <QString>

namespace kavori::account {
namespace {

// Passwords are measured in characters, not bytes or UTF-16 units.
qsizetype char_count(const std::string& s) { return qs(s).toUcs4().size(); }

// Input that is not an object reads as empty text for every key, so the builders need no type
// check of their own.
std::string member(const Json& input, const char* key) {
  return input.is_object() ? json_text(input, key) : std::string();
}

// The order decides which message wins: empty, then too short, then mismatch. Seven characters are
// refused even when both entries agree, while eight Chinese characters pass although they take 24
// bytes in UTF-8.
void check_new_password(const std::string& password, const std::string& confirm) {
  if (password.empty()) throw ValidationError("请输入新密码。");
  if (char_count(password) < 8) throw ValidationError("密码长度不能少于 8 位。");
  if (password != confirm) throw ValidationError("两次输入的新密码不一致。");
}

// Normalising comes before the emptiness test, so a field of blanks counts as not filled in, and a
// malformed phone is reported even when the email is good.
std::pair<std::string, std::string> contact_pair(const Json& input) {
  std::string phone = normalize_register_phone(input.is_object() && input.contains("phone") ? input["phone"] : Json());
  std::string email = normalize_register_email(input.is_object() && input.contains("email") ? input["email"] : Json());
  if (phone.empty() && email.empty()) throw ValidationError(PHONE_OR_EMAIL_REQUIRED_MESSAGE);
  return {phone, email};
}

}  // namespace

std::string normalize_register_phone(const std::string& value) {
  static const QRegularExpression separators(QStringLiteral("[\\s\\-]+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  // Separators are already gone when this is matched: "139 0000-0000" arrives as "13900000000" and
  // passes. A "+86" prefix or full-width digits are refused.
  static const QRegularExpression mobile(QStringLiteral("^1[3-9][0-9]{9}$"));
  QString text = qs(value).trimmed();
  text.remove(separators);
  if (text.isEmpty()) return {};
  if (!mobile.match(text).hasMatch()) throw ValidationError("请输入正确的手机号。");
  return to_utf8(text);
}

std::string normalize_register_phone(const Json& value) { return normalize_register_phone(json_value_text(value)); }

std::string normalize_register_email(const std::string& value) {
  static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  QString text = qs(value).trimmed().toLower();
  if (text.isEmpty()) return {};
  if (!address.match(text).hasMatch()) throw ValidationError("请输入正确的邮箱。");
  return to_utf8(text);
}

std::string normalize_register_email(const Json& value) { return normalize_register_email(json_value_text(value)); }

Json build_register_payload(const Json& input) {
  auto [phone, email] = contact_pair(input);
  Json out = Json::object();
  // Only the user name is trimmed. Trimming a password here would change what the merchant chose.
  out["username"] = to_utf8(qs(member(input, "username")).trimmed());
  out["password"] = member(input, "password");
  out["password_confirm"] = member(input, "password_confirm");
  out["phone"] = phone;
  out["email"] = email;
  return out;
}

Json build_account_profile_payload(const Json& input) {
  auto [phone, email] = contact_pair(input);
  Json out = Json::object();
  out["phone"] = phone;
  out["email"] = email;
  return out;
}

Json build_password_change_payload(const Json& input) {
  std::string old_password = member(input, "old_password");
  std::string new_password = member(input, "new_password");
  std::string confirm = member(input, "new_password_confirm");
  // The current password is tested for presence alone, and before the new one, so a blank form
  // asks for it first.
  if (old_password.empty()) throw ValidationError("请输入当前密码。");
  check_new_password(new_password, confirm);
  Json out = Json::object();
  out["old_password"] = old_password;
  out["new_password"] = new_password;
  out["new_password_confirm"] = confirm;
  return out;
}

Json build_password_reset_confirm_payload(const Json& input) {
  std::string email = normalize_register_email(input.is_object() && input.contains("email") ? input["email"] : Json());
  // The code is trimmed so that blanks picked up when pasting do not count as part of it.
  std::string code = to_utf8(qs(member(input, "code")).trimmed());
  std::string new_password = member(input, "new_password");
  std::string confirm = member(input, "new_password_confirm");
  // A malformed address has already thrown in the normaliser, so this catches only an empty one.
  if (email.empty()) throw ValidationError("请输入注册邮箱。");
  if (code.empty()) throw ValidationError("请输入验证码。");
  check_new_password(new_password, confirm);
  Json out = Json::object();
  out["email"] = email;
  out["code"] = code;
  out["new_password"] = new_password;
  out["new_password_confirm"] = confirm;
  return out;
}

}  // namespace kavori::account
