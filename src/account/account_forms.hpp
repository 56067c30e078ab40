#pragma once
// Checking and normalising what the merchant types into the account forms
// (registration, password reset, profile and password change). Each rule
// returns the normalised value or throws ValidationError with the text to show.
#include "core/json.hpp"

#include <stdexcept>
#include <string>

namespace kavori::account {

class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PHONE_OR_EMAIL_REQUIRED_MESSAGE = "手机号和邮箱至少填写一个，用于账号审核和密码找回。";

// Trimmed, blanks and "-" removed; empty stays empty, otherwise 11 digits 1[3-9]...
std::string normalize_register_phone(const Json& value);
std::string normalize_register_phone(const std::string& value);
// Trimmed and lower case; empty stays empty, otherwise local@domain.tld.
std::string normalize_register_email(const Json& value);
std::string normalize_register_email(const std::string& value);

// {username, password, password_confirm, phone, email}; nothing else is kept.
Json build_register_payload(const Json& input);
// {phone, email}
Json build_account_profile_payload(const Json& input);
// {old_password, new_password, new_password_confirm}, unchanged.
Json build_password_change_payload(const Json& input);
// {email, code, new_password, new_password_confirm}
Json build_password_reset_confirm_payload(const Json& input);

// The password-changed signal of a service error is recognised by
// kavori::is_password_changed_error (api/merchant_client_api.hpp).

}  // namespace kavori::account
