// The sender against a real SMTP server (aiosmtpd) over SMTPS and STARTTLS
// with a throwaway CA.
#include "mail/email_sender.hpp"
#include "mail/invoice_email.hpp"
#include "mail/invoice_email_delivery.hpp"

#include "mail_test_util.hpp"
#include "support/smtp_server.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

using namespace kavori;
using namespace kavori::smtp_test;
using namespace std::chrono_literals;
using kavori::mail_test::base64_decode;
using kavori::mail_test::crlf_split;

namespace {

// The server accepts this address with CODE and refuses it with "wrong-code". The address is also
// the envelope sender and the From field, so several checks compare against it.
const std::string SENDER = "merchant@example.com";
const std::string CODE = "auth-code-123";
const std::string BUYER = "buyer@example.cn";

// Fixture for the sending tests. The certificates are made once per suite because all its tests
// can share them, while work_ and clock_ belong to one test, since GoogleTest builds a new fixture
// object for each. That keeps files and elapsed time of one test out of the next.
class SmtpSend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before the certificates are written below it, and it has to stay
    // until the suite ends because the tests pass the path of the CA file on.
    certs_dir_ = new QTemporaryDir();
    certs_ = new TestCertificates(make_test_certificates(certs_dir_->filePath("certs").toStdString()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete certs_dir_;
    // SmtpSendModes inherits these static pointers and runs the same setup for its own suite.
    // Suites run one after another, so each finds the pointers cleared and fills them again.
    certs_ = nullptr;
    certs_dir_ = nullptr;
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to write into
  // a directory that was not created.
  void SetUp() override { ASSERT_TRUE(work_.isValid()); }

  static const TestCertificates& certs() { return *certs_; }

  // The caller owns the server, and it goes away at the end of the caller's scope. Tests that loop
  // over cases start one per round, so connection, login and mail counts begin at zero again.
  std::unique_ptr<SmtpTestServer> start(SmtpServerOptions options) {
    return std::make_unique<SmtpTestServer>(std::move(options), certs());
  }

  // A PDF-like file with every byte value, of a size that is no multiple of 57.
  std::string write_pdf(const std::string& name, std::string* bytes = nullptr) {
    std::string data = "%PDF-1.4\n";
    // 7 is odd, so each run of 256 steps yields every byte value once, NUL, CR and LF included; i
    // / 256 shifts the pattern from run to run. With the 9-byte head and 7-byte tail the file has
    // 10016 bytes, which is 175 * 57 + 41, so the last base64 line is a short one.
    for (int i = 0; i < 10'000; ++i) data += static_cast<char>((i * 7 + i / 256) % 256);
    data += "\n%%EOF\n";
    std::string path = work_.filePath(QString::fromStdString(name)).toStdString();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the sender. Binary mode keeps the line-end bytes unchanged
    // on Windows too.
    std::ofstream(path, std::ios::binary) << data;
    if (bytes) *bytes = data;
    return path;
  }

  // use_ssl has to match the mode the server was started in: true for SMTPS, false for STARTTLS.
  // Only tests about a refused login pass their own password.
  SmtpParams params(const SmtpTestServer& server, bool use_ssl, std::string password = CODE) {
    return {.smtp_server = server.host(),
            .smtp_port = server.port(),
            .sender_email = SENDER,
            .sender_password = std::move(password),
            .use_ssl = use_ssl};
  }

  // The options carry the address of the fixture's clock, so they must not be used after the test
  // object is gone. Retry waits are taken on that clock, which lets tests measure them with
  // clock_.since().
  SmtpOptions options() { return {.connect_timeout = 10'000ms, .transfer_timeout = 20'000ms, .clock = &clock_}; }

  QTemporaryDir work_;
  ScaledClock clock_{0.0};
  static inline QTemporaryDir* certs_dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
};

// Takes the raw message, not the parsed summary, because line lengths and stray line breaks are no
// longer visible after parsing. The 78 characters do not count the CRLF, which crlf_split removes.
void expect_valid_wire_format(const std::string& raw) {
  bool bare = false;
  for (const auto& line : crlf_split(raw, &bare)) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_FALSE(bare) << "a line break that is not CRLF";
}

// The mode configures the server and use_ssl the client, and the two must describe the same kind
// of connection. The name ends up in the test name, so it has to be unique and may hold only
// letters, digits and underscores.
struct ModeCase {
  SmtpMode mode;
  bool use_ssl;
  const char* name;
};

class SmtpSendModes : public SmtpSend, public ::testing::WithParamInterface<ModeCase> {};

}  // namespace

// Runs the whole path once per TLS mode: task to message, stored configuration to SMTP parameters,
// then sending, and finally what the server parsed from it.
TEST_P(SmtpSendModes, InvoicePdfArrivesWithSubjectBodyAndAttachment) {
  auto server = start({.mode = GetParam().mode});
  // The test CA is unknown to the system, so the handshake succeeds only while this variable names
  // its certificate. The object has to live until send_email has returned.
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  std::string bytes;
  const std::string file_name = "发票_上海某某科技有限公司_2026年12月_技术服务费_第0001号.pdf";
  const std::string pdf = write_pdf(file_name, &bytes);

  // The stored total "88.50" must appear as 88.5 and both product names must be joined with "、" in
  // the subject and the body checked below.
  Json task{{"task_id", "task-1"},
            {"total_amount", "88.50"},
            {"buyer_name", "北京买方有限公司"},
            {"invoice_subject_name", "上海某某科技有限公司"},
            {"items", {{{"product_name", "咨询服务"}}, {{"product_name", "维护费"}}}}};
  InvoiceEmailMessage message = build_invoice_email_message(task);
  // The port travels as stored text through the configuration helper.
  MailConfig config{
      "126", SENDER, CODE, server->host(), std::to_string(server->port()), GetParam().use_ssl ? "1" : "0"};
  SendResult r = send_email(BUYER, pdf, smtp_params_from_config(config), message.subject, message.body, options());
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "邮件已发送到 " + BUYER);

  auto mails = server->received();
  // This has to be a fatal check, because mails[0] is read next and would be out of range if
  // nothing had arrived.
  ASSERT_EQ(mails.size(), 1u);
  const Json& s = mails[0].summary;
  EXPECT_EQ(json_text(s, "mail_from"), SENDER);
  EXPECT_EQ(s["rcpt_tos"], Json::array({BUYER}));
  EXPECT_EQ(json_text(s, "login"), SENDER);
  EXPECT_EQ(s["tls"], true);
  EXPECT_EQ(json_text(s, "from"), SENDER);
  EXPECT_EQ(json_text(s, "to"), BUYER);
  EXPECT_EQ(json_text(s, "subject"), "发票请查收-咨询服务、维护费-发票金额(88.5元)");
  EXPECT_EQ(json_text(s, "content_type"), "multipart/mixed");
  EXPECT_EQ(s["defects"], Json::array());
  EXPECT_FALSE(json_text(s, "date").empty());
  EXPECT_FALSE(json_text(s, "message_id").empty());

  ASSERT_EQ(s["parts"].size(), 2u);
  const Json& text = s["parts"][0];
  EXPECT_EQ(json_text(text, "content_type"), "text/plain");
  EXPECT_EQ(json_text(text, "charset"), "utf-8");
  EXPECT_EQ(json_text(text, "text"), "发票请查收-咨询服务、维护费-发票金额(88.5元)");
  const Json& attachment = s["parts"][1];
  EXPECT_EQ(json_text(attachment, "content_type"), "application/pdf");
  EXPECT_EQ(json_text(attachment, "transfer_encoding"), "base64");
  EXPECT_EQ(json_text(attachment, "disposition"), "attachment");
  EXPECT_EQ(json_text(attachment, "filename"), file_name);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of about 10000
  // bytes each, as EXPECT_EQ would.
  EXPECT_TRUE(base64_decode(json_text(attachment, "data_base64")) == bytes) << "attachment bytes differ";
  expect_valid_wire_format(mails[0].raw);
}

// The name function gives the cases the suffixes Smtps and StartTls; without it they would be
// numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(Tls, SmtpSendModes,
                         ::testing::Values(ModeCase{SmtpMode::smtps, true, "Smtps"},
                                           ModeCase{SmtpMode::starttls, false, "StartTls"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty subject is replaced by the file name without its extension, "invoice", while the
// replacement for an empty body quotes the full name, "invoice.pdf".
TEST_F(SmtpSend, WithoutSubjectAndBodyTheFileNameIsUsed) {
  auto server = start({.mode = SmtpMode::starttls});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  std::string bytes;
  const std::string pdf = write_pdf("invoice.pdf", &bytes);
  SendResult r = send_email(BUYER, pdf, params(*server, false), "", "", options());
  ASSERT_TRUE(r.success) << r.message;

  auto mails = server->received();
  ASSERT_EQ(mails.size(), 1u);
  const Json& s = mails[0].summary;
  EXPECT_EQ(json_text(s, "subject"), "invoice");
  EXPECT_EQ(json_text(s["parts"][0], "text"), "请查收附件中的发票文件：invoice.pdf");
  EXPECT_EQ(json_text(s["parts"][1], "filename"), "invoice.pdf");
  EXPECT_TRUE(base64_decode(json_text(s["parts"][1], "data_base64")) == bytes);
}

TEST_F(SmtpSend, RefusedLoginIsTriedThreeTimes) {
  auto server = start({.mode = SmtpMode::smtps});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  const std::string pdf = write_pdf("invoice.pdf");
  auto start_time = clock_.now();
  SendResult r = send_email(BUYER, pdf, params(*server, true, "wrong-code"), "", "", options());
  EXPECT_FALSE(r.success);
  // The number in the message is that of the last attempt, so it also shows that the sender gave
  // up after the third.
  EXPECT_EQ(r.message, "邮箱认证失败（第3次），请检查邮箱和授权码");

  auto attempts = server->auth_attempts();
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& a : attempts) {
    EXPECT_EQ(a.login, SENDER);
    EXPECT_FALSE(a.ok);
  }
  EXPECT_TRUE(server->received().empty());
  // Two 5-second waits, taken on the injected clock.
  EXPECT_GE(clock_.since(start_time), 10s);
  // The upper bound rules out a third wait after the last attempt: three waits of 5 seconds would
  // reach 15.
  EXPECT_LT(clock_.since(start_time), 15s);
}

// The login succeeds here and the server turns down the recipient afterwards. Three recorded
// logins show that each retry repeats the login, even for a permanent 550 reply, and the server's
// own reply text ends up in the message.
TEST_F(SmtpSend, RefusedRecipientIsAnSmtpError) {
  auto server = start({.mode = SmtpMode::smtps, .reject_recipients = {BUYER}});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  SendResult r = send_email(BUYER, write_pdf("invoice.pdf"), params(*server, true), "", "", options());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "SMTP 错误（第3次）: 550 5.1.1 Mailbox unavailable");
  EXPECT_EQ(server->auth_attempts().size(), 3u);
  EXPECT_TRUE(server->received().empty());
}

// Each case has exactly one reason to fail. Where the host name is wrong the CA is trusted, and
// where the CA is not trusted the name is right, so neither check can hide the absence of the
// other.
TEST_F(SmtpSend, CertificateAndHostNameAreVerified) {
  struct Case {
    const char* what;
    SmtpMode mode;
    bool use_ssl;
    bool wrong_name;
    bool trust_test_ca;
  } cases[] = {
      {"SMTPS, certificate for another host", SmtpMode::smtps, true, true, true},
      {"STARTTLS, certificate for another host", SmtpMode::starttls, false, true, true},
      {"SMTPS, CA not trusted", SmtpMode::smtps, true, false, false},
      {"STARTTLS, CA not trusted", SmtpMode::starttls, false, false, false},
  };
  const std::string pdf = write_pdf("invoice.pdf");
  for (const auto& c : cases) {
    auto server = start({.mode = c.mode, .wrong_name_certificate = c.wrong_name});
    // The optional stays empty for the untrusted cases, so the variable is not set for them. It is
    // declared inside the loop so that one case's setting does not carry over into the next.
    std::optional<ScopedEnv> ca;
    if (c.trust_test_ca) ca.emplace(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
    SendResult r = send_email(BUYER, pdf, params(*server, c.use_ssl), "", "", options());
    EXPECT_FALSE(r.success) << c.what;
    // Only the fixed start of the message is compared; the error text behind it is left open and
    // is printed if the check fails.
    EXPECT_TRUE(r.message.starts_with("发送邮件异常（第3次）: ")) << c.what << ": " << r.message;
    // The authorisation code never reached the server.
    EXPECT_TRUE(server->auth_attempts().empty()) << c.what;
    EXPECT_TRUE(server->received().empty()) << c.what;
  }
}

// With use_ssl off the sender depends on STARTTLS. When the server does not offer it, the attempt
// must end before the login, since the password would otherwise travel unencrypted. No CA is set
// because TLS never starts.
TEST_F(SmtpSend, PlainServerWithoutStartTlsGetsNoLogin) {
  auto server = start({.mode = SmtpMode::plain});
  SendResult r = send_email(BUYER, write_pdf("invoice.pdf"), params(*server, false), "", "", options());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.message.starts_with("SMTP 错误（第3次）: ")) << r.message;
  EXPECT_TRUE(server->auth_attempts().empty());
  EXPECT_TRUE(server->received().empty());
}

TEST_F(SmtpSend, SilentServerEndsEachAttemptAsConnectionError) {
  const std::string pdf = write_pdf("invoice.pdf");
  // Each attempt lasts until a timeout, and the loop makes eight of them, so the limits are much
  // shorter than those from options().
  SmtpOptions quick{.connect_timeout = 300ms, .transfer_timeout = 600ms, .clock = &clock_};
  for (bool use_ssl : {true, false}) {
    auto server = start({.mode = SmtpMode::silent});
    SendResult r = send_email(BUYER, pdf, params(*server, use_ssl), "", "", quick);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.starts_with("发送邮件异常（第3次）: ")) << r.message;
    // The connection count belongs to the server and keeps growing while it lives: three for
    // send_email here, then a fourth for the test message below.
    EXPECT_EQ(server->connections(), 3) << "one connection per attempt";

    SendResult t = send_test_email("me@example.com", params(*server, use_ssl), quick);
    EXPECT_FALSE(t.success);
    EXPECT_TRUE(t.message.starts_with("发送邮件异常: ")) << t.message;
    EXPECT_EQ(server->connections(), 4) << "the test message tries once";
  }
}

TEST_F(SmtpSend, TestMessageIsOneTextPart) {
  // The pairs keep the server mode and the client flag together, as ModeCase does for the
  // parameterised test.
  for (auto [mode, use_ssl] : {std::pair{SmtpMode::smtps, true}, std::pair{SmtpMode::starttls, false}}) {
    auto server = start({.mode = mode});
    ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
    SendResult r = send_test_email("me@example.com", params(*server, use_ssl), options());
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.message, "测试邮件已发送到 me@example.com");

    auto mails = server->received();
    ASSERT_EQ(mails.size(), 1u);
    const Json& s = mails[0].summary;
    EXPECT_EQ(json_text(s, "mail_from"), SENDER);
    EXPECT_EQ(s["rcpt_tos"], Json::array({"me@example.com"}));
    EXPECT_EQ(json_text(s, "from"), SENDER);
    EXPECT_EQ(json_text(s, "to"), "me@example.com");
    EXPECT_EQ(json_text(s, "subject"), "Kavori邮箱配置测试");
    EXPECT_EQ(json_text(s, "content_type"), "text/plain");
    // Without an attachment the message itself is the text part, so the summary lists one part and
    // the top-level type is text/plain, not multipart/mixed.
    ASSERT_EQ(s["parts"].size(), 1u);
    EXPECT_EQ(json_text(s["parts"][0], "text"), "这是一封 Kavori 客户端邮箱配置测试邮件。");
    EXPECT_EQ(s["defects"], Json::array());
    expect_valid_wire_format(mails[0].raw);
  }
}

TEST_F(SmtpSend, TestMessageWithRefusedLoginTriesOnce) {
  auto server = start({.mode = SmtpMode::starttls});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  auto start_time = clock_.now();
  SendResult r = send_test_email("me@example.com", params(*server, false, "wrong-code"), options());
  EXPECT_FALSE(r.success);
  // The test message makes one attempt, so its error text has no attempt number, unlike the one
  // from send_email.
  EXPECT_EQ(r.message, "邮箱认证失败，请检查邮箱和授权码");
  EXPECT_EQ(server->auth_attempts().size(), 1u);
  // 5 seconds is the length of one retry wait, so staying below it shows that none was taken.
  EXPECT_LT(clock_.since(start_time), 5s) << "no retry wait";
}

// A configured bundle that cannot be read makes the sending fail with its path in the message; it
// is not skipped in favour of the system's certificates. The server itself would have been
// reachable.
TEST_F(SmtpSend, MissingExtraBundleIsReported) {
  auto server = start({.mode = SmtpMode::smtps});
  const std::string missing = work_.filePath("no-such-ca.pem").toStdString();
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, missing);
  SendResult r = send_test_email("me@example.com", params(*server, true), options());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "发送邮件异常: 无法读取附加 CA 证书文件: " + missing);
}

TEST_F(SmtpSend, ClosedPortIsRetriedAsConnectionError) {
  SmtpParams closed;
  {
    // This server only supplies a port number that was free a moment ago. Its mode does not
    // matter, because it is gone before the first attempt.
    auto server = start({.mode = SmtpMode::silent});
    closed = params(*server, true);
  }  // the port is closed again
  const std::string pdf = write_pdf("invoice.pdf");
  auto start_time = clock_.now();
  SendResult r = send_email(BUYER, pdf, closed, "", "", options());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.message.starts_with("发送邮件异常（第3次）: ")) << r.message;
  // A refused connection follows the same schedule as a refused login: three attempts with a
  // 5-second wait between them, so at least 10 and less than 15 seconds.
  EXPECT_GE(clock_.since(start_time), 10s);
  EXPECT_LT(clock_.since(start_time), 15s);

  SendResult t = send_test_email("me@example.com", closed, options());
  EXPECT_FALSE(t.success);
  EXPECT_TRUE(t.message.starts_with("发送邮件异常: ")) << t.message;
}

// Uses no fixture on purpose: the server is started without certificates, and the client then
// trusts the CA that the server reports.
TEST(SmtpTestServerLauncher, MakesItsOwnCertificatesWhenNoneAreGiven) {
  SmtpTestServer server({.mode = SmtpMode::smtps});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  ScaledClock clock(0.0);
  SmtpParams p{.smtp_server = server.host(),
               .smtp_port = server.port(),
               .sender_email = SENDER,
               .sender_password = CODE,
               .use_ssl = true};
  // Only the clock is set, so the timeouts keep their default values.
  SendResult r = send_test_email("me@example.com", p, {.clock = &clock});
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(server.received().size(), 1u);
}

namespace {

// Log lines as the background mail thread writes them.
class LogLines {
 public:
  MailLogFn callback() {
    // The function holds a pointer to this object and is called on the mail thread, so the object
    // must outlive the last line logged. The mutex guards lines_ against the test thread reading
    // at the same time.
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until there are n lines; returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so lines logged before this call count as well.
    // After 60 seconds the wait ends anyway and fewer than n lines may come back, so callers have
    // to check the size.
    cv_.wait_for(lock, 60s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A task record with the fields handed to invoice_mail_task. The total is stored as text, and
// items holds the invoice lines as a JSON array.
struct RunnerTask {
  std::string task_id;
  std::string buyer_name;
  std::string buyer_email;
  std::string total_amount;
  Json items = Json::array();
};

}  // namespace

// Covers three endings of the background job: sent, refused by the server, and a configuration
// error. All of them are reported through the log callback, with the buyer's name in front.
TEST_F(SmtpSend, BackgroundInvoiceMailLogsItsOutcome) {
  auto server = start({.mode = SmtpMode::smtps});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, certs().ca_cert);
  const std::string pdf = write_pdf("invoice.pdf");
  RunnerTask task{"t-1", "北京买方有限公司", BUYER, "121.00", Json::parse(R"([{"product_name": "技术服务"}])")};

  struct Case {
    std::string password;
    std::string port;
    std::string expected;
  } cases[] = {
      {CODE, std::to_string(server->port()), "[北京买方有限公司] 邮件已发送到 " + BUYER},
      {"wrong-code", std::to_string(server->port()),
       "[北京买方有限公司] 邮件发送失败: 邮箱认证失败（第3次），请检查邮箱和授权码"},
      {CODE, "abc", "[北京买方有限公司] 邮件发送异常: SMTP端口不是有效的数字: abc"},
  };
  for (const auto& c : cases) {
    Json config{{"email_provider", "126"},      {"email_address", SENDER},
                {"email_password", c.password}, {"email_smtp_server", server->host()},
                {"email_smtp_port", c.port},    {"email_use_ssl", "1"}};
    // A new log for each case lets wait_for(2) count from zero. The second line is the outcome, so
    // waiting for it also waits for the sending to finish.
    LogLines log;
    start_invoice_email_in_background(invoice_mail_task(task), pdf, mail_config(config), log.callback(), options());
    auto lines = log.wait_for(2);
    ASSERT_EQ(lines.size(), 2u) << c.expected;
    EXPECT_EQ(lines[0], "[北京买方有限公司] 正在后台发送邮件...");
    EXPECT_EQ(lines[1], c.expected);
  }
  auto mails = server->received();
  // All three cases share one server, and only the first one delivers, so exactly one mail may be
  // there.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(json_text(mails[0].summary, "subject"), "发票请查收-技术服务-发票金额(121元)");
  EXPECT_EQ(json_text(mails[0].summary["parts"][0], "text"), "发票请查收-技术服务-发票金额(121元)");
}
