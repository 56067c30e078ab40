// Sending an issued invoice's e-mail again through the window's entry points:
// the own mailbox against a real SMTP server, the official channel against
// the sandbox, the checks with their boxes, and reports that reach the GUI
// thread only while the window exists.
#include "gui/gui_test_support.hpp"
#include "official_fixture.hpp"
#include "support/smtp_server.hpp"

#include "core/platform.hpp"
#include "mail/invoice_resend.hpp"
#include "ui/invoice_resend.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

namespace kavori::test {
namespace {

using smtp_test::ScopedEnv;
using smtp_test::SmtpMode;
using smtp_test::SmtpTestServer;

// Gives back the decoded bytes in a std::string used as a byte buffer. The size travels with it,
// so zero bytes inside a PDF survive and the result can be compared with the file's own bytes.
std::string mail_b64_decode(const std::string& text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString();
}

// Log lines from any thread, and the one report of a send.
struct Outcome {
  // Guards lines only, because log lines may arrive from a worker while the test reads them. The
  // three report members are used without it, which relies on the completion running on the same
  // thread that polls in wait_report.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Empty until the completion has run. A later call would overwrite it, so the number of calls is
  // kept apart in reports.
  std::optional<std::tuple<bool, std::string, std::string>> report;
  int reports = 0;
  std::thread::id report_thread;

  // The returned closure holds a pointer to this Outcome, as the one from completion() does. The
  // Outcome therefore has to stay alive until the send has made its last call.
  ui::ResendLogCallback log() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  ui::ResendCompletionFn completion() {
    return [this](bool ok, const std::string& message, const std::string& target) {
      report = {ok, message, target};
      ++reports;
      report_thread = std::this_thread::get_id();
    };
  }
  // Matches a whole line exactly, not a part of it, so the buyer's name in brackets and the
  // address at the end are checked along with the wording.
  bool has_line(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Returns false if no report has come when the limit runs out. Tests assert on it before they
  // dereference report, which would otherwise be empty.
  bool wait_report() {
    return wait_until([this] { return report.has_value(); }, 30000);
  }
};

TEST(ResendAddress, AcceptsOnlyAddressesWithALocalPartAndADottedDomain) {
  // The inputs are Json values and not strings, so the table can also hold null and a number. Both
  // must come out as an empty string, the same answer as for an unusable address, and must not
  // throw.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"  buyer@example.cn  ", "buyer@example.cn"},
      {"\tx@y@example.cn\n", "x@y@example.cn"},  // split at the last "@"
      {"bad-email", ""},
      {"buyer@localhost", ""},
      {"@example.cn", ""},
      {"buyer@.example.cn", ""},
      {"buyer@example.cn.", ""},
      {"", ""},
      {"   ", ""},
      {nullptr, ""},
      {42, ""},
  };
  // The dumped input is printed on a mismatch, since the loop would otherwise not tell which row
  // failed.
  for (const auto& [value, expected] : cases) EXPECT_EQ(normalize_resend_email(value), expected) << value.dump();
}

// The resend address belongs to one send only. Working on a copy keeps the address of the caller's
// record from being changed by it.
TEST(ResendAddress, TheTaskCopyGetsTheTrimmedAddressAndTheOriginalKeepsItsOwn) {
  TaskRecord task;
  task.task_id = "t-1";
  task.buyer_email = "old@buyer.cn";
  const TaskRecord copy = task_with_resend_email(task, "  new@buyer.cn  ");
  EXPECT_EQ(copy.buyer_email, "new@buyer.cn");
  EXPECT_EQ(copy.task_id, "t-1");
  EXPECT_EQ(task.buyer_email, "old@buyer.cn");
}

class ResendTest : public GuiTest {
 protected:
  // Writes a real PDF below the invoice root and returns a record pointing at it. The id is the
  // fixed "t-1", so tests that talk to the sandbox must replace it with the id the service gave.
  // Another seed gives other file bytes.
  TaskRecord task_with_pdf(const std::string& email, unsigned seed = 1) {
    TaskRecord t;
    t.task_id = "t-1";
    t.buyer_name = "上海某某科技有限公司";
    t.buyer_email = email;
    t.total_amount = "121.00";
    t.status = "success";
    t.items = Json::array({{{"product_name", "技术服务"}, {"amount", "121.00"}}});
    // The last path element matters beyond storage: the own mailbox test expects it as the
    // attachment's file name. The folders need not exist, as write_test_pdf creates them.
    const auto path = invoice_pdf_root(data_dir_) / "2026-07-28" / "发票-0001.pdf";
    pdf_bytes_ = write_test_pdf(path, seed);
    t.local_pdf_path = path.string();
    return t;
  }
  // Bytes of the PDF written by the latest task_with_pdf call; each call overwrites both this and
  // the file.
  std::string pdf_bytes_;
};

TEST_F(ResendTest, OwnMailboxMailsTheInvoiceToTheTargetAndReportsOnTheGuiThread) {
  SmtpTestServer server({.mode = SmtpMode::smtps});
  // Points the mail code at the test server's CA for the rest of this scope, so that its
  // certificate can be verified during the smtps handshake.
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  store_->save_email_config({.provider = "126",
                             .email = "merchant@example.com",
                             .password = "auth-code-123",
                             .smtp_server = server.host(),
                             .smtp_port = std::to_string(server.port()),
                             .use_ssl = true});
  const TaskRecord task = task_with_pdf("old@buyer.cn");
  Outcome out;
  QWidget parent;

  ASSERT_TRUE(ui::send_history_invoice_email({.parent = &parent,
                                              .store = store_,
                                              .task = task,
                                              .email_config = store_->load_email_config(),
                                              .data_dir = data_dir_,
                                              .log_callback = out.log(),
                                              .completion_callback = out.completion(),
                                              .recipient = std::string("  new@buyer.cn "),
                                              .delivery_type = RESEND_CHANGED}));
  // Checked without any waiting, so the starting line has to be logged before the call returns.
  EXPECT_TRUE(out.has_line("[上海某某科技有限公司] 正在补发邮件..."));
  ASSERT_TRUE(out.wait_report());
  EXPECT_EQ(*out.report, std::make_tuple(true, std::string("邮件已发送到 new@buyer.cn"), std::string("new@buyer.cn")));
  // The test body runs on the GUI thread, so equal ids show that the completion was not called
  // from the sending thread.
  EXPECT_EQ(out.report_thread, std::this_thread::get_id());
  EXPECT_TRUE(out.has_line("[上海某某科技有限公司] 邮件已补发到 new@buyer.cn"));
  // A successful send speaks through the log and the report only and opens no box.
  EXPECT_TRUE(prompter_->shown.empty());

  const auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  const Json& s = mails[0].summary;
  // This is the SMTP envelope and decides where the mail really goes. The old address must not
  // appear here, not even as a second recipient.
  EXPECT_EQ(s["rcpt_tos"], Json::array({"new@buyer.cn"}));
  // The subject takes the product name from the item and the amount from the total, where "121.00"
  // is written as 121 without its zero decimals.
  EXPECT_EQ(json_text(s, "subject"), "发票请查收-技术服务-发票金额(121元)");
  // Part 0 is the text, which repeats the subject, and part 1 is the attached PDF. The size is
  // asserted first because both parts are indexed below.
  ASSERT_EQ(s["parts"].size(), 2u);
  EXPECT_EQ(json_text(s["parts"][0], "text"), "发票请查收-技术服务-发票金额(121元)");
  EXPECT_EQ(json_text(s["parts"][1], "filename"), "发票-0001.pdf");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary strings of 48 KiB each.
  EXPECT_TRUE(mail_b64_decode(json_text(s["parts"][1], "data_base64")) == pdf_bytes_);
}

TEST_F(ResendTest, FailedChecksShowTheirBoxStartNothingAndNeverReport) {
  SmtpTestServer server({.mode = SmtpMode::smtps});
  EmailConfigRecord own;
  own.email_provider = "126";
  own.email_address = "merchant@example.com";
  own.email_password = "auth-code-123";
  own.email_smtp_server = server.host();
  own.email_smtp_port = std::to_string(server.port());
  EmailConfigRecord no_host = own;
  // A host made of blanks has to count as not configured, just like an empty one.
  no_host.email_smtp_server = "  ";
  EmailConfigRecord official;
  official.email_provider = "official";

  // This PDF exists on disk, so cases built from it can only fail for the reason they were given.
  // The changed copies below share the other fields.
  const TaskRecord good = task_with_pdf("buyer@example.cn");
  TaskRecord no_pdf = good;
  // A path that is never created, while the file of the good task stays where it is. The lookup
  // must therefore not fall back to another invoice below the same root.
  no_pdf.local_pdf_path = (data_dir_ / "gone.pdf").string();
  TaskRecord bad_email = good;
  bad_email.buyer_email = "bad-email";

  const QString pdf_dir = QString::fromStdString(invoice_pdf_root(data_dir_).string());
  struct Case {
    const char* name;
    // The two entry points word the same address problem differently: the history one speaks of a
    // missing valid address, the task one of a missing buyer address. Each text is tied to its
    // entry point here.
    bool history;  // through send_history_invoice_email, else resend_task_invoice_email
    TaskRecord task;
    EmailConfigRecord config;
    std::optional<std::string> recipient;
    QString kind, title, text;
  };
  // Each own mailbox case spoils one thing and leaves the rest usable, so the box that appears
  // belongs to that check. In the "history target without dot" case the task itself has a good
  // address, yet the given recipient is refused and not replaced by it.
  const std::vector<Case> cases = {
      {"no smtp host", false, good, no_host, {}, "warning", "未配置", "请先在设置中配置邮箱"},
      {"task address unusable", false, bad_email, own, {}, "warning", "缺少邮箱", "该订单未设置购方邮箱，无法发送"},
      {"pdf gone",
       false,
       no_pdf,
       own,
       {},
       "error",
       "未找到发票文件",
       "未找到该订单的发票文件。\n\n发票文件目录：" + pdf_dir},
      {"history target without dot", true, good, own, std::string("buyer@localhost"), "warning", "缺少邮箱",
       "该订单未设置有效邮箱，无法发送"},
      {"history official without address",
       true,
       bad_email,
       official,
       {},
       "warning",
       "缺少邮箱",
       "该订单未设置有效邮箱，无法发送"},
      {"history own mailbox, pdf gone",
       true,
       no_pdf,
       own,
       {},
       "error",
       "未找到发票文件",
       "未找到该订单的发票文件。\n\n发票文件目录：" + pdf_dir},
  };
  for (const Case& c : cases) {
    // Boxes pile up in the prompter, so without this the count of one below would include those of
    // earlier cases.
    prompter_->clear();
    Outcome out;
    bool started = c.history ? ui::send_history_invoice_email({.store = store_,
                                                               .task = c.task,
                                                               .email_config = c.config,
                                                               .data_dir = data_dir_,
                                                               .log_callback = out.log(),
                                                               .completion_callback = out.completion(),
                                                               .recipient = c.recipient})
                             : ui::resend_task_invoice_email({.store = store_,
                                                              .task = c.task,
                                                              .email_config = c.config,
                                                              .data_dir = data_dir_,
                                                              .log_callback = out.log(),
                                                              .completion_callback = out.completion()});
    EXPECT_FALSE(started) << c.name;
    // Gives a wrongly posted log line or report the chance to arrive before the test claims that
    // there was none.
    pump_events();
    ASSERT_EQ(prompter_->shown.size(), 1u) << c.name;
    EXPECT_EQ(prompter_->last()->kind, c.kind) << c.name;
    EXPECT_EQ(prompter_->last()->title, c.title) << c.name;
    EXPECT_EQ(prompter_->last()->text, c.text) << c.name;
    // Even the starting line must be missing, which shows that the checks run before anything is
    // logged.
    EXPECT_TRUE(out.lines.empty()) << c.name;
    EXPECT_EQ(out.reports, 0) << c.name;
  }
  // Looked at once after all cases. The list of logins is checked too, because a send that failed
  // after logging in would leave no mail behind.
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(server.auth_attempts().empty());
}

TEST_F(ResendTest, AReportIsDroppedWhenTheWindowIsGone) {
  SmtpTestServer server({.mode = SmtpMode::smtps});
  ScopedEnv ca(MAIL_EXTRA_CA_BUNDLE_ENV, server.certificates().ca_cert);
  EmailConfigRecord own;
  own.email_provider = "126";
  own.email_address = "merchant@example.com";
  own.email_password = "auth-code-123";
  own.email_smtp_server = server.host();
  own.email_smtp_port = std::to_string(server.port());
  Outcome out;
  // A raw pointer, because the test itself decides when the window dies, in the middle of the
  // send.
  auto* parent = new QWidget;
  ASSERT_TRUE(ui::resend_task_invoice_email({.parent = parent,
                                             .store = store_,
                                             .task = task_with_pdf("buyer@example.cn"),
                                             .email_config = own,
                                             .data_dir = data_dir_,
                                             .log_callback = out.log(),
                                             .completion_callback = out.completion()}));
  // Deleted straight after the start, before this test pumps any events, so a report bound for the
  // GUI thread finds its window gone.
  delete parent;
  // The log is not tied to the window, so its final line still arrives and serves as the sign that
  // the send is over. Waiting for it also keeps out alive while the callbacks may use it.
  ASSERT_TRUE(wait_until([&] { return out.has_line("[上海某某科技有限公司] 邮件已补发到 buyer@example.cn"); }, 30000));
  // Runs whatever is still queued for the GUI thread. Without it a report could be pending and the
  // zero below would prove nothing.
  pump_events();
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(out.reports, 0);
}

class OfficialResendTest : public ResendTest {
 protected:
  void SetUp() override {
    // Has to come first, since the next line already uses the store that the base fixtures
    // provide.
    ResendTest::SetUp();
    store_->save_email_config({.provider = "official", .mark_pending_sync = false});
  }
  // Reads the mail settings from the store at each call, so the official provider saved in SetUp
  // selects the channel. Without a recipient the task's own buyer_email is the target. As in the
  // other tests, true only says that the work has started.
  bool send(const TaskRecord& task, Outcome& out, std::optional<std::string> recipient = {},
            std::string type = RESEND_ORIGINAL) {
    return ui::send_history_invoice_email({.store = store_,
                                           .task = task,
                                           .email_config = store_->load_email_config(),
                                           .data_dir = data_dir_,
                                           .log_callback = out.log(),
                                           .completion_callback = out.completion(),
                                           .api_factory = session_.api_factory(),
                                           .recipient = std::move(recipient),
                                           .delivery_type = std::move(type)});
  }
  // Must outlive each send, because the factory handed out by api_factory() keeps a pointer to it.
  // Being a fixture member, it is new for each test and lasts until the test body has ended.
  SandboxSession session_;
};

TEST_F(OfficialResendTest, UploadRequiredUploadsTheLocalPdfAndQueuedReusesTheStoredOne) {
  // Five sends are left and none is waiting. The first send below turns this into 4 and 1, and the
  // second brings the remaining count to 3.
  session_.set_quota(5, 0);
  const Json service_task = session_.create_task("上海某某科技有限公司", "buyer@example.cn", "success");
  TaskRecord task = task_with_pdf("buyer@example.cn", 7);
  // The service only knows the id it gave to its own task, so the fixed id of the local record is
  // replaced before sending.
  task.task_id = json_text(service_task, "task_id");

  // The service holds no PDF yet: the local copy is uploaded.
  Outcome first;
  ASSERT_TRUE(send(task, first, std::string(" changed@buyer.cn "), RESEND_CHANGED));
  EXPECT_TRUE(first.has_line("[上海某某科技有限公司] 正在处理官方代发补发..."));
  ASSERT_TRUE(first.wait_report());
  EXPECT_EQ(*first.report,
            std::make_tuple(true, std::string("官方代发已加入发送队列"), std::string("changed@buyer.cn")));
  EXPECT_TRUE(first.has_line("[上海某某科技有限公司] 官方代发已重新上传PDF并加入邮件发送队列：changed@buyer.cn"));
  // One stored object shows that the upload took place. It is compared twice, by a hash worked out
  // apart from the client code and by the bytes in the sandbox's storage folder.
  Json objects = session_.records_of(session_.uploads()["objects"], task.task_id);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(json_text(objects[0], "sha256"), reference_sha256(pdf_bytes_));
  EXPECT_TRUE(read_bytes(session_.sandbox.state_dir() / "storage" / json_text(objects[0], "file")) == pdf_bytes_);
  Json deliveries = session_.deliveries_of(task.task_id);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(json_text(deliveries[0], "recipient"), "changed@buyer.cn");
  // The type passed to send() reaches the service's record; the second delivery below is recorded
  // as the original kind in the same way.
  EXPECT_EQ(json_text(deliveries[0], "delivery_type"), "resend_changed");
  // The new figures are in the local settings by the time the report arrives, without a separate
  // quota query. They are stored as text.
  EXPECT_EQ(store_->get_setting("official_email_remaining_count"), "4");
  EXPECT_EQ(store_->get_setting("official_email_pending_delivery_count"), "1");

  // Now the service reuses what it holds: nothing is uploaded.
  const std::size_t grants = session_.grants_of(task.task_id).size();
  Outcome second;
  ASSERT_TRUE(send(task, second));
  ASSERT_TRUE(second.wait_report());
  EXPECT_EQ(*second.report,
            std::make_tuple(true, std::string("官方代发已加入发送队列"), std::string("buyer@example.cn")));
  EXPECT_TRUE(second.has_line("[上海某某科技有限公司] 官方代发已复用云端PDF并加入邮件发送队列：buyer@example.cn"));
  EXPECT_EQ(session_.grants_of(task.task_id).size(), grants);
  EXPECT_EQ(session_.records_of(session_.uploads()["objects"], task.task_id).size(), 1u);
  deliveries = session_.deliveries_of(task.task_id);
  // No recipient was given this time, so the mail goes to the task's buyer_email again; the
  // changed address of the first send was not kept.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(json_text(deliveries[1], "delivery_type"), "resend_original");
  EXPECT_EQ(store_->get_setting("official_email_remaining_count"), "3");
}

TEST_F(OfficialResendTest, UploadRequiredWithoutTheLocalPdfFailsNamingThePdfFolder) {
  // Quota is available, so the failure can only come from the missing PDF.
  session_.set_quota(5, 0);
  const Json service_task = session_.create_task("上海某某科技有限公司", "buyer@example.cn", "success");
  TaskRecord task = task_with_pdf("buyer@example.cn");
  task.task_id = json_text(service_task, "task_id");
  // Removed only after the record was built, so the task still carries a path, but to a file that
  // is gone.
  std::filesystem::remove(task.local_pdf_path);

  Outcome out;
  // Starts although the file is missing, unlike the own mailbox, which refuses at once with a box.
  // Here the service may still hold a copy, so the local file matters only after it has asked for
  // an upload.
  ASSERT_TRUE(send(task, out));
  ASSERT_TRUE(out.wait_report());
  EXPECT_EQ(*out.report,
            std::make_tuple(false,
                            "云端发票PDF已失效或不存在，本机也未找到历史PDF，无法代发。\n\n发票文件目录：" +
                                invoice_pdf_root(data_dir_).string(),
                            std::string("buyer@example.cn")));
  EXPECT_TRUE(out.has_line("[上海某某科技有限公司] 官方代发补发失败：本机未找到历史PDF"));
  // The send stops before an upload grant is requested, and no delivery is recorded for the task.
  EXPECT_TRUE(session_.grants_of(task.task_id).empty());
  EXPECT_TRUE(session_.deliveries_of(task.task_id).empty());
}

TEST_F(OfficialResendTest, AServiceRefusalIsLoggedAndReportedWithItsText) {
  // With nothing left the service turns the request down, although the address and the local PDF
  // are both fine.
  session_.set_quota(0, 0);
  const Json service_task = session_.create_task("上海某某科技有限公司", "buyer@example.cn", "success");
  TaskRecord task = task_with_pdf("buyer@example.cn");
  task.task_id = json_text(service_task, "task_id");
  Outcome out;
  ASSERT_TRUE(send(task, out));
  ASSERT_TRUE(out.wait_report());
  EXPECT_FALSE(std::get<0>(*out.report));
  // The report carries the refusal text alone, ready to be shown, while the log line puts the
  // buyer and a prefix in front of it.
  EXPECT_EQ(std::get<1>(*out.report), "官方邮件代发额度不足。");
  EXPECT_TRUE(out.has_line("[上海某某科技有限公司] 官方代发补发异常: 官方邮件代发额度不足。"));
}

}  // namespace
}  // namespace kavori::test
