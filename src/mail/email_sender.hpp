#pragma once
// Mailing invoice PDFs from the merchant's own mailbox over SMTP (libcurl).
// Every operation reports its outcome as a SendResult and raises nothing.
// The server's certificate and host name are always verified: implicit TLS
// (SMTPS) or a plain connection that must be upgraded with STARTTLS before
// anything else, so the authorisation code never travels in the clear.
#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/extra_ca.hpp"

#include <concepts>
#include <string>
#include <string_view>

namespace kavori {

// Success flag and the text to show or log.
struct SendResult {
  bool success = false;
  std::string message;
};

inline constexpr int DEFAULT_SMTP_PORT = 465;
inline constexpr int SEND_ATTEMPTS = 3;
inline constexpr Millis SEND_RETRY_WAIT{5000};
// Certificates (PEM) trusted in addition to the system roots; meant for tests
// and private deployments.
inline constexpr const char* MAIL_EXTRA_CA_BUNDLE_ENV = net::EXTRA_CA_BUNDLE_ENV;

// Where and as whom to send.
struct SmtpParams {
  std::string smtp_server{};
  int smtp_port = DEFAULT_SMTP_PORT;
  std::string sender_email{};
  std::string sender_password{};  // the SMTP authorisation code
  bool use_ssl = true;            // true: SMTPS; false: STARTTLS
};

// Limits of one SMTP exchange, so that a server that stops answering ends the
// attempt as a connection error instead of holding the thread.
struct SmtpOptions {
  Millis connect_timeout{30'000};    // TCP, TLS handshake and the server's greeting
  Millis transfer_timeout{180'000};  // the whole exchange of one attempt
  Clock* clock = nullptr;            // waits between attempts; nullptr: default_clock()
};

// Mails the PDF as attachment: checks, then up to three attempts 5 s apart.
// An empty subject becomes the file name without extension, an empty body
// "请查收附件中的发票文件：{file name}".
SendResult send_email(const std::string& recipient, const std::string& pdf_path, const SmtpParams& smtp,
                      const std::string& subject = {}, const std::string& body = {}, const SmtpOptions& options = {});

// The settings page's test message: one attempt, no attachment.
SendResult send_test_email(const std::string& recipient, const SmtpParams& smtp, const SmtpOptions& options = {});

// ---------------------------------------------------------------------------
// E-mail configuration records (provider, address, decrypted code, server,
// port text, SSL flag text): the store's record or any struct with its members.

// The mail's own input when no store record is at hand.
struct MailConfig {
  std::string email_provider;
  std::string email_address;
  std::string email_password;
  std::string email_smtp_server;
  std::string email_smtp_port;
  std::string email_use_ssl = "1";
};

template <class Config>
concept EmailConfigLike = requires(const Config& c) {
  { c.email_provider } -> std::convertible_to<std::string_view>;
  { c.email_address } -> std::convertible_to<std::string_view>;
  { c.email_password } -> std::convertible_to<std::string_view>;
  { c.email_smtp_server } -> std::convertible_to<std::string_view>;
  { c.email_smtp_port } -> std::convertible_to<std::string_view>;
  { c.email_use_ssl } -> std::convertible_to<std::string_view>;
};

// True when the trimmed provider is "official": mail goes through the service.
bool is_official_email_provider(std::string_view provider);
bool is_official_email_config(const Json& config);
template <EmailConfigLike Config>
bool is_official_email_config(const Config& config) {
  return is_official_email_provider(config.email_provider);
}

// SMTP port from its stored text: 465 when empty. Throws std::invalid_argument
// with a message for the merchant when the text is not a port number.
int parse_smtp_port(std::string_view port_text);

// SMTP parameters of a configuration: port as above, implicit TLS unless the
// flag is "0". Throws std::invalid_argument for a port that is not a number.
SmtpParams smtp_params_from_fields(std::string_view server, std::string_view port_text, std::string_view address,
                                   std::string_view password, std::string_view use_ssl);
SmtpParams smtp_params_from_config(const Json& config);
template <EmailConfigLike Config>
SmtpParams smtp_params_from_config(const Config& config) {
  return smtp_params_from_fields(config.email_smtp_server, config.email_smtp_port, config.email_address,
                                 config.email_password, config.email_use_ssl);
}

}  // namespace kavori
