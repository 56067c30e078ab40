/*
 * Sends an invoice PDF or a short test message over SMTP with libcurl, and reads SMTP settings
 * from text fields or JSON. A send checks the addresses and settings, builds the MIME message, and
 * hands it to deliver(), which runs one complete session and sorts the result into a kind of
 * failure. While curl works, an Exchange feeds it the message and collects the server's replies,
 * so that a refusal can be reported in the server's own words. Invoice mail is tried up to
 * SEND_ATTEMPTS times, a test mail once. Both public send functions turn exceptions into a failed
 * SendResult, whereas the settings parsers throw on a bad port.
 */
#include "mail/email_sender.hpp"

#include "core/platform.hpp"
#include "core/text.hpp"
#include "mail/mime_message.hpp"

#include "net/curl_easy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace kavori {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEST_EMAIL_SUBJECT = "Kavori邮箱配置测试";
constexpr std::string_view TEST_EMAIL_BODY = "这是一封 Kavori 客户端邮箱配置测试邮件。";
// Server replies are short; a longer one is cut before it reaches a message.
constexpr std::size_t MAX_REPLY_CHARS = 500;

// The kind picks the text the user reads: authentication gives a hint to check the password, smtp
// quotes the refusal, and other covers local and connection trouble.
enum class Failure { none, authentication, smtp, other };

// A default Outcome means success, which is why deliver() can return {} at the end of a good
// session.
struct Outcome {
  Failure failure = Failure::none;
  std::string error;
};

// An address is written into SMTP commands and headers as it is, so it must not
// carry line breaks, other control characters or angle brackets.
bool is_safe_address(std::string_view address) {
  // Read as unsigned char: with a signed char the bytes of UTF-8 text would be negative and fail
  // the test for control characters.
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  return true;
}

// The last refusal (reply code 400 and above) among the server's replies that
// curl reports; a multi-line reply is joined into one line. Only refusals are
// kept: curl says QUIT after a failure, and the server's goodbye says nothing.
class ReplyTracker {
 public:
  // Data need not arrive in whole lines, so an unfinished line waits in pending_ until its newline
  // comes.
  void feed(std::string_view data) {
    pending_.append(data);
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take(line);
    }
  }
  int refusal_code() const { return refusal_code_; }
  const std::string& refusal() const { return refusal_; }

 private:
  static bool has_code(const std::string& line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
  }
  void take(const std::string& line) {
    if (!has_code(line)) return;
    // Skips the three digits and the separator after them, so "550 No such user" leaves "No such
    // user".
    std::string text = line.size() > 4 ? line.substr(4) : std::string();
    if (!text.empty()) {
      if (!texts_.empty()) texts_ += ' ';
      texts_ += text;
    }
    // A space after the code, or nothing at all, marks the last line of a reply; a hyphen
    // announces more. "550-Mailbox" followed by "550 unavailable" becomes "550 Mailbox
    // unavailable".
    if (line.size() == 3 || line[3] == ' ') {
      int code = std::stoi(line.substr(0, 3));
      if (code >= 400) {
        // A later refusal replaces an earlier one; replies below 400 leave the stored one alone.
        refusal_code_ = code;
        refusal_ = line.substr(0, 3);
        if (!texts_.empty()) refusal_ += " " + texts_;
        if (refusal_.size() > MAX_REPLY_CHARS) refusal_.resize(MAX_REPLY_CHARS);
      }
      // Cleared after accepted replies too, or their text would end up in front of the next
      // refusal.
      texts_.clear();
    }
  }

  std::string pending_;
  std::string texts_;
  std::string refusal_;
  int refusal_code_ = 0;
};

// The state curl's callbacks share during one session. message is only a view, so the built text
// must stay alive until the transfer is over.
struct Exchange {
  std::string_view message;
  std::size_t sent = 0;
  net::TlsTrust trust;
  ReplyTracker replies;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Hands out at most what curl's buffer holds and continues from sent on the next call. Once
  // everything has gone it returns 0, which curl takes as the end of the upload.
  std::size_t n = std::min(size * count, ex->message.size() - ex->sent);
  std::memcpy(buffer, ex->message.data() + ex->sent, n);
  ex->sent += n;
  return n;
}

// Only the server's lines are looked at; what the client sends (credentials
// among it) is never kept.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) static_cast<Exchange*>(user)->replies.feed(std::string_view(data, size));
  return 0;
}

// No value means the file could not be opened or a read broke off; an empty file gives an empty
// string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(data).str();
}

// Errors that say the connection itself failed, whatever the server said before.
bool is_connection_error(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

// Server replies that curl reports with a protocol error of its own.
bool is_protocol_refusal(CURLcode rc) {
  return rc == CURLE_USE_SSL_FAILED || rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_REMOTE_ACCESS_DENIED;
}

// A colon in the host means a bare IPv6 address, which a URL needs in brackets: "::1" becomes
// "[::1]", while "[::1]" stays as it is.
std::string host_for_url(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return "[" + std::string(host) + "]";
  return std::string(host);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One SMTP session: connect, TLS, login, one message to one recipient, quit.
Outcome deliver(const SmtpParams& smtp, std::string_view host, const std::string& recipient, std::string_view message,
                const SmtpOptions& options) {
  // Declared before the curl handle and therefore destroyed after it, since the handle keeps
  // pointers to it.
  Exchange ex;
  ex.message = message;

  // Loaded before anything is sent, so an unreadable extra CA file ends the attempt without
  // contacting the server.
  std::optional<net::TlsTrust> trust = net::load_tls_trust();
  if (!trust) return {Failure::other, "无法读取附加 CA 证书文件: " + net::extra_ca_bundle_path()};
  ex.trust = std::move(*trust);

  net::EasyHandle curl = net::new_easy_handle();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!curl || !url) return {Failure::other, "libcurl 初始化失败"};
  CURL* h = curl.get();

  // The URL is assembled part by part so that a host text cannot smuggle in a
  // path, credentials or another scheme.
  std::string host_part = host_for_url(host);
  std::string port_text = std::to_string(smtp.smtp_port);
  // smtps speaks TLS from the first byte; plain smtp starts in clear text and has to upgrade with
  // STARTTLS. Setting each part also makes curl check it, and a host it rejects is reported here.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, smtp.use_ssl ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host_part.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK) {
    return {Failure::other, "SMTP 服务器地址无效: " + std::string(host) + ":" + port_text};
  }

  // curl writes its detailed error text here during the transfer, so the buffer has to outlive
  // curl_easy_perform(). It stays empty when curl has nothing to add.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // curl does not copy option lists, so this one must live until the transfer has ended. The
  // brackets are added here, which is one reason why addresses containing them are turned away
  // beforehand.
  net::Slist recipients(curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
  const std::string mail_from = "<" + smtp.sender_email + ">";

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
#if LIBCURL_VERSION_NUM >= 0x075500
  // The string form exists from libcurl 7.85.0 on (0x075500); older versions take the bit mask
  // below. Either way only the two SMTP schemes are allowed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_SMTP | CURLPROTO_SMTPS));
#endif
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Closes the connection after the transfer, so no session is kept for another one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Requires TLS for the whole session. If a server on plain smtp offers no STARTTLS, the transfer
  // fails before the login and the password is not sent in clear text.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  net::apply_tls_trust(h, ex.trust);
  // Raised to at least 1 ms because curl does not read 0 as "at once": here it means the built-in
  // default, and for the total timeout below no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, options.connect_timeout.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, options.transfer_timeout.count())));

  // The sender's address doubles as the login name.
  curl_easy_setopt(h, CURLOPT_USERNAME, smtp.sender_email.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, smtp.sender_password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  // Tells curl the size of the upload in advance; it has to match what on_read() delivers in
  // total.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // curl calls the debug function only in verbose mode, so without this line no server reply would
  // reach the ReplyTracker. With the function set, the output goes there and not to stderr.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};

  // Prefers the detailed text and falls back on the general one for the code. Trailing line breaks
  // are cut because the text goes into a one-line message.
  std::string curl_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!curl_error.empty() && (curl_error.back() == '\n' || curl_error.back() == '\r')) curl_error.pop_back();
  // The order of these tests matters. A refused login usually comes with a reply such as 535 and
  // would otherwise count as a plain SMTP error; a broken connection must not be blamed on a
  // refusal heard earlier.
  if (rc == CURLE_LOGIN_DENIED) return {Failure::authentication, curl_error};
  if (is_connection_error(rc)) return {Failure::other, curl_error};
  // The code is 0 as long as no refusal was seen, so this holds only when there is a server text
  // to quote.
  if (ex.replies.refusal_code() >= 400) return {Failure::smtp, ex.replies.refusal()};
  if (is_protocol_refusal(rc)) return {Failure::smtp, curl_error};
  return {Failure::other, curl_error};
}

mime::Message base_message(const SmtpParams& smtp, const std::string& recipient, std::string subject, std::string text,
                           Clock& clock) {
  mime::Message m;
  m.from = smtp.sender_email;
  m.to = recipient;
  m.subject = std::move(subject);
  m.text = std::move(text);
  // The wall time at which the message is built, so each retry carries a new date.
  m.date = clock.wall_now();
  return m;
}

// The checks both operations share after their own recipient text.
std::optional<std::string> smtp_settings_problem(const SmtpParams& smtp) {
  // A server name made of blanks counts as missing. The first problem found is the one reported.
  if (trim_view(smtp.smtp_server).empty()) return "SMTP 服务器未配置";
  if (smtp.sender_email.empty() || smtp.sender_password.empty()) return "邮箱或授权码未配置";
  if (!is_safe_address(smtp.sender_email)) return "发件邮箱地址格式不正确";
  return std::nullopt;
}

// A modest test, not a full check of address syntax: some text, an "@" somewhere, and no character
// that could break an SMTP command or a header.
bool recipient_acceptable(const std::string& recipient) {
  return !recipient.empty() && recipient.find('@') != std::string::npos && is_safe_address(recipient);
}

SendResult send_email_unguarded(const std::string& recipient, const std::string& pdf_path, const SmtpParams& smtp,
                                const std::string& subject, const std::string& body, const SmtpOptions& options) {
  // These checks stand before the retry loop because waiting would not change a wrong address or a
  // missing setting.
  if (!recipient_acceptable(recipient)) return {false, "收件人邮箱地址格式不正确"};
  const fs::path path = path_from_utf8(pdf_path);
  std::error_code ec;
  // The error_code form does not throw for a path that cannot be examined; such a path is reported
  // as missing, and so is a folder.
  if (!fs::is_regular_file(path, ec)) return {false, "PDF 文件不存在: " + pdf_path};
  if (auto problem = smtp_settings_problem(smtp)) return {false, *problem};

  const std::string file_name = path_to_utf8(path.filename());
  // Without a subject the file name minus its extension is used: "invoice.pdf" is sent as
  // "invoice". The default body names the full file.
  const std::string final_subject = subject.empty() ? path_to_utf8(path.stem()) : subject;
  const std::string final_body = body.empty() ? "请查收附件中的发票文件：" + file_name : body;
  const std::string host(trim_view(smtp.smtp_server));
  Clock& clock = options.clock ? *options.clock : default_clock();

  std::string last_error;
  for (int attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
    Outcome outcome;
    // The file is read for every attempt: it may have been replaced meanwhile.
    if (auto data = read_file(path)) {
      mime::Message m = base_message(smtp, recipient, final_subject, final_body, clock);
      m.attachment = mime::Attachment{"application/pdf", file_name, std::move(*data)};
      // The built message is a temporary that lives until this statement ends, so the view
      // deliver() keeps in its Exchange is valid for the whole session.
      outcome = deliver(smtp, host, recipient, mime::build_message(m), options);
    } else {
      // Goes through the same retry as a failed delivery, so a file that is locked for a moment
      // gets another chance.
      outcome = {Failure::other, "无法读取 PDF 文件: " + pdf_path};
    }
    if (outcome.failure == Failure::none) return {true, "邮件已发送到 " + recipient};

    const std::string n = std::to_string(attempt);
    // No kind of failure ends the loop early, authentication included. last_error is overwritten
    // each time, so the caller sees the last attempt with its number.
    switch (outcome.failure) {
      case Failure::authentication:
        last_error = "邮箱认证失败（第" + n + "次），请检查邮箱和授权码";
        break;
      case Failure::smtp:
        last_error = "SMTP 错误（第" + n + "次）: " + outcome.error;
        break;
      default:
        last_error = "发送邮件异常（第" + n + "次）: " + outcome.error;
        break;
    }
    // Blocks the calling thread between attempts; after the last one there is nothing left to wait
    // for.
    if (attempt < SEND_ATTEMPTS) clock.sleep_for(SEND_RETRY_WAIT);
  }
  return {false, last_error};
}

SendResult send_test_email_unguarded(const std::string& recipient, const SmtpParams& smtp, const SmtpOptions& options) {
  if (!recipient_acceptable(recipient)) return {false, "测试收件邮箱地址格式不正确"};
  if (auto problem = smtp_settings_problem(smtp)) return {false, *problem};
  Clock& clock = options.clock ? *options.clock : default_clock();
  mime::Message m = base_message(smtp, recipient, std::string(TEST_EMAIL_SUBJECT), std::string(TEST_EMAIL_BODY), clock);
  // A single attempt, so the person testing the settings gets an answer without the retry waits,
  // and the texts carry no attempt number.
  Outcome outcome = deliver(smtp, trim_view(smtp.smtp_server), recipient, mime::build_message(m), options);
  switch (outcome.failure) {
    case Failure::none:
      return {true, "测试邮件已发送到 " + recipient};
    case Failure::authentication:
      return {false, "邮箱认证失败，请检查邮箱和授权码"};
    case Failure::smtp:
      return {false, "SMTP 错误: " + outcome.error};
    default:
      return {false, "发送邮件异常: " + outcome.error};
  }
}

}  // namespace

// Callers need to look only at the SendResult: whatever is thrown while reading, building or
// sending comes back as a failure with its text.
SendResult send_email(const std::string& recipient, const std::string& pdf_path, const SmtpParams& smtp,
                      const std::string& subject, const std::string& body, const SmtpOptions& options) {
  try {
    return send_email_unguarded(recipient, pdf_path, smtp, subject, body, options);
  } catch (const std::exception& e) {
    return {false, std::string("发送邮件异常: ") + e.what()};
  } catch (...) {
    return {false, "发送邮件异常: 未知错误"};
  }
}

SendResult send_test_email(const std::string& recipient, const SmtpParams& smtp, const SmtpOptions& options) {
  try {
    return send_test_email_unguarded(recipient, smtp, options);
  } catch (const std::exception& e) {
    return {false, std::string("发送邮件异常: ") + e.what()};
  } catch (...) {
    return {false, "发送邮件异常: 未知错误"};
  }
}

// Blanks around the name are ignored but case is not, so "Official" does not match.
bool is_official_email_provider(std::string_view provider) { return trim_view(provider) == "official"; }

bool is_official_email_config(const Json& config) {
  // Anything but a JSON object is not the official channel; the type is tested before a member is
  // read.
  return config.is_object() && is_official_email_provider(json_text(config, "email_provider"));
}

int parse_smtp_port(std::string_view port_text) {
  std::string_view text = trim_view(port_text);
  // An empty or blank field means the default port, not an error.
  if (text.empty()) return DEFAULT_SMTP_PORT;
  std::string_view digits = text;
  // One leading plus sign is accepted, so "+587" gives 587; a lone "+" leaves no digits and is
  // refused.
  if (digits.front() == '+') digits.remove_prefix(1);
  long value = 0;
  bool ok = !digits.empty() && digits.size() <= 6;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  // Valid ports run from 1 to 65535, so "0", "70000" and "25a" all throw. The functions below that
  // build SmtpParams let the exception through, and their callers must be ready for it.
  if (!ok || value < 1 || value > 65535) throw std::invalid_argument("SMTP端口不是有效的数字: " + std::string(text));
  return static_cast<int>(value);
}

SmtpParams smtp_params_from_fields(std::string_view server, std::string_view port_text, std::string_view address,
                                   std::string_view password, std::string_view use_ssl) {
  SmtpParams p;
  p.smtp_server = std::string(server);
  p.smtp_port = parse_smtp_port(port_text);
  p.sender_email = std::string(address);
  p.sender_password = std::string(password);
  // Only the exact text "0" turns off TLS from the first byte; an empty field leaves it on. Even
  // when it is off, deliver() still insists on STARTTLS.
  p.use_ssl = use_ssl != "0";
  return p;
}

// Reads the members as text and leaves all interpretation to smtp_params_from_fields(), so JSON
// settings and typed fields follow the same rules.
SmtpParams smtp_params_from_config(const Json& config) {
  return smtp_params_from_fields(json_text(config, "email_smtp_server"), json_text(config, "email_smtp_port"),
                                 json_text(config, "email_address"), json_text(config, "email_password"),
                                 json_text(config, "email_use_ssl"));
}

}  // namespace kavori
