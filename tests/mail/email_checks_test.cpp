// The checks that end a send before any connection, and the configuration helpers.
#include "mail/email_sender.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

using namespace kavori;
using namespace std::chrono_literals;

namespace {

// Port 1 on the loopback refuses at once; should a check be missed the send
// fails with a connection error instead of the expected text.
SmtpParams unreachable_params() {
  // Designated initialisers must keep the order in which the members are declared. Every member
  // set here is valid in form, so each case below can spoil just the one it is about.
  return {.smtp_server = "127.0.0.1",
          .smtp_port = 1,
          .sender_email = "merchant@example.com",
          .sender_password = "code",
          .use_ssl = true};
}

// Each test gets a file that really exists, so a send can get past the file check and reach the
// checks on the settings.
class EmailChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    pdf_ = dir_.filePath("invoice.pdf").toStdString();
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
  }
  // The options carry the address of clock_, so they must not outlive the fixture. The short
  // timeouts limit the wait should a send get as far as connecting.
  SmtpOptions options() { return {.connect_timeout = 2000ms, .transfer_timeout = 3000ms, .clock = &clock_}; }

  QTemporaryDir dir_;
  std::string pdf_;
  ScaledClock clock_{0.0};
};

}  // namespace

TEST_F(EmailChecks, SendEmailChecksInOrder) {
  const std::string missing = dir_.filePath("missing.pdf").toStdString();
  SmtpParams ok = unreachable_params();
  SmtpParams no_host = ok;
  no_host.smtp_server = "";
  SmtpParams blank_host = ok;
  blank_host.smtp_server = "   ";
  SmtpParams no_sender = ok;
  no_sender.sender_email = "";
  SmtpParams no_code = ok;
  no_code.sender_password = "";
  SmtpParams nothing{};
  nothing.smtp_server = "";
  // A line break in an address would end the SMTP command it is placed in and begin another, so
  // such an address has to be refused whole.
  SmtpParams injected_sender = ok;
  injected_sender.sender_email = "merchant@example.com>\r\nRCPT TO:<other@example.com";

  // Cases with several faults show which check comes first: a bad recipient together with a
  // missing file and empty settings reports the recipient. After that come the file, the server,
  // the sender with its code, and last the form of the sender address. A server of blanks counts
  // as not configured, and a directory does not count as a PDF file.
  struct Case {
    std::string recipient;
    std::string pdf;
    SmtpParams smtp;
    std::string expected;
  } cases[] = {
      {"bad-email", pdf_, ok, "收件人邮箱地址格式不正确"},
      {"", pdf_, ok, "收件人邮箱地址格式不正确"},
      {"bad-email", missing, nothing, "收件人邮箱地址格式不正确"},
      {"buyer@example.com\r\nRCPT TO:<other@example.com>", pdf_, ok, "收件人邮箱地址格式不正确"},
      {"<buyer@example.com>", pdf_, ok, "收件人邮箱地址格式不正确"},
      // The file is checked before the SMTP settings are looked at.
      {"buyer@example.com", missing, nothing, "PDF 文件不存在: " + missing},
      {"buyer@example.com", dir_.path().toStdString(), ok, "PDF 文件不存在: " + dir_.path().toStdString()},
      {"buyer@example.com", pdf_, no_host, "SMTP 服务器未配置"},
      {"buyer@example.com", pdf_, blank_host, "SMTP 服务器未配置"},
      {"buyer@example.com", pdf_, no_sender, "邮箱或授权码未配置"},
      {"buyer@example.com", pdf_, no_code, "邮箱或授权码未配置"},
      {"buyer@example.com", pdf_, injected_sender, "发件邮箱地址格式不正确"},
  };
  for (const auto& c : cases) {
    SendResult r = send_email(c.recipient, c.pdf, c.smtp, "", "", options());
    EXPECT_FALSE(r.success) << c.expected;
    EXPECT_EQ(r.message, c.expected);
  }
}

TEST_F(EmailChecks, TestEmailChecksInOrder) {
  SmtpParams ok = unreachable_params();
  SmtpParams no_host = ok;
  no_host.smtp_server = "";
  SmtpParams no_code = ok;
  no_code.sender_password = "";
  // There is no file to check here, so the order is recipient, server, code. The first case has
  // two faults and must name the recipient; a bare line feed is enough to refuse an address.
  struct Case {
    std::string recipient;
    SmtpParams smtp;
    std::string expected;
  } cases[] = {
      {"bad-email", no_host, "测试收件邮箱地址格式不正确"},       {"", ok, "测试收件邮箱地址格式不正确"},
      {"me@example.com\nDATA", ok, "测试收件邮箱地址格式不正确"}, {"me@example.com", no_host, "SMTP 服务器未配置"},
      {"me@example.com", no_code, "邮箱或授权码未配置"},
  };
  for (const auto& c : cases) {
    SendResult r = send_test_email(c.recipient, c.smtp, options());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.expected);
  }
}

TEST_F(EmailChecks, HostTextCannotChangeTheUrl) {
  // In a URL a slash would start the path and an "@" would make the text before it a user name, so
  // either would change which host is addressed. A space has no place in a host name.
  for (std::string host : {"mail.example.com/evil", "user@mail.example.com", "mail example.com"}) {
    SmtpParams p = unreachable_params();
    p.smtp_server = host;
    SendResult r = send_test_email("me@example.com", p, options());
    EXPECT_FALSE(r.success);
    // Only the beginning of the message is compared, which leaves room for details after it.
    EXPECT_TRUE(r.message.starts_with("发送邮件异常: SMTP 服务器地址无效")) << host << ": " << r.message;
  }
}

// Blanks at either end are dropped, but the case must match, so "Official" is not accepted. Both
// overloads are put through the same table.
TEST(EmailConfig, OfficialProviderIsTrimmedAndExact) {
  struct Case {
    const char* provider;
    bool official;
  } cases[] = {{"official", true},      {"  official\t", true}, {"Official", false},
               {"官方邮件代发", false}, {"126", false},         {"", false}};
  for (const auto& c : cases) {
    MailConfig config;
    config.email_provider = c.provider;
    EXPECT_EQ(is_official_email_config(config), c.official) << c.provider;
    EXPECT_EQ(is_official_email_config(Json{{"email_provider", c.provider}}), c.official) << c.provider;
  }
  // JSON that is no object has no provider to read and gives false instead of an exception.
  EXPECT_FALSE(is_official_email_config(Json::array()));
}

TEST(EmailConfig, SmtpParametersFromRecord) {
  // The record is filled by position: provider, address, code, server, port, SSL. The empty port
  // stands for 465.
  MailConfig config{"126", "merchant@126.com", "code", "smtp.126.com", "", "1"};
  SmtpParams p = smtp_params_from_config(config);
  EXPECT_EQ(p.smtp_server, "smtp.126.com");
  EXPECT_EQ(p.smtp_port, 465);
  EXPECT_EQ(p.sender_email, "merchant@126.com");
  EXPECT_EQ(p.sender_password, "code");
  EXPECT_TRUE(p.use_ssl);

  config.email_smtp_port = " 587 ";
  config.email_use_ssl = "0";
  p = smtp_params_from_config(config);
  EXPECT_EQ(p.smtp_port, 587);
  EXPECT_FALSE(p.use_ssl);

  // Only an explicit "0" switched SSL off above; an empty setting leaves it on.
  config.email_use_ssl = "";
  EXPECT_TRUE(smtp_params_from_config(config).use_ssl);

  // The SSL member is absent here, which is treated like an empty one, so SSL stays on even with a
  // port other than 465.
  Json json{{"email_smtp_server", "smtp.qq.com"},
            {"email_smtp_port", "2525"},
            {"email_address", "a@qq.com"},
            {"email_password", "x"}};
  p = smtp_params_from_config(json);
  EXPECT_EQ(p.smtp_port, 2525);
  EXPECT_TRUE(p.use_ssl);

  // Valid ports run from 1 to 65535, and "0" and "65536" lie just outside. Blanks round the number
  // are allowed, as " 587 " showed, but not inside it, and "465.0" is refused although its value
  // is whole.
  for (const char* bad : {"abc", "46 5", "0", "65536", "-1", "465.0"}) {
    config.email_smtp_port = bad;
    EXPECT_THROW(smtp_params_from_config(config), std::invalid_argument) << bad;
  }
  // The exception is caught by hand because its text matters: it must contain the refused value,
  // so that the user can see which setting is wrong.
  try {
    parse_smtp_port("abc");
    ADD_FAILURE() << "abc was taken for a port";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos);
  }
}
