// The official channel's enqueue, upload worker and quota query against the
// sandbox, on a real store file: the bytes that reach the object storage, one
// authorisation per PDF with two workers, each step's failure and its retry,
// a vanished PDF, a worker process killed during a stalled upload, and the
// quota figures of the status lines.
#include "official_fixture.hpp"
#include "store/store_fixture.hpp"

#include "mail/file_digest.hpp"
#include "mail/official_email.hpp"
#include "store/sqlite_db.hpp"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kavori::test {
namespace {

using namespace std::chrono_literals;

// Polls a condition with short real pauses; only for waiting on other
// processes and detached threads, never as a timing check.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  // A steady clock keeps the deadline independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // The deadline is looked at after a failed check, so the condition runs at least once, and it
    // may run many times: a predicate with side effects has to cope with that.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test gets its own directory, store file and sandbox session. env_ shares the store and the
// event queue with the fixture, so what a worker writes or posts through it can be read back here.
class OfficialChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = unique_temp_dir("kavori-official");
    store_ = std::make_shared<ClientStore>(dir_ / "data" / "client.db");
    // The provider switches the channel on; under another provider the worker and the quota query
    // return without doing anything.
    store_->save_email_config({.provider = "official", .mark_pending_sync = false});
    env_.store = store_;
    env_.build_api = session_.api_factory();
    env_.ui_queue = queue_;
    // Ten messages remain and none await delivery; the later figures are counted from here.
    session_.set_quota(10, 0);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A task on the service with a local PDF, queued as the enqueue step does.
  struct Queued {
    TaskRecord task;
    std::string bytes;
  };
  // Prepares the row step by step without starting a worker, so a test decides when processing
  // begins. The buyer name becomes the file name and must therefore be unique within a test.
  Queued queue_task(const std::string& buyer, unsigned seed) {
    const Json t = session_.create_task(buyer, "buyer" + std::to_string(seed) + "@example.cn");
    const auto pdf = dir_ / "data" / "fapiao_pdf" / "2026-07-28" / (buyer + ".pdf");
    // Writes the PDF while building the result; the size and digest below need the finished file.
    Queued q{task_record_of(t, pdf.string()), write_test_pdf(pdf, seed)};
    // Reserves one message of the service's quota, so every call of this helper lowers the
    // remaining count by one.
    const Json reservation = session_.api().official_email_preflight({q.task.task_id});
    store_->queue_official_pdf_upload({.task_id = q.task.task_id,
                                       .pdf_path = pdf.string(),
                                       .file_name = pdf.filename().string(),
                                       .file_size = static_cast<long long>(q.bytes.size()),
                                       .sha256 = sha256_file(pdf),
                                       .reservation_id = json_text(reservation, "reservation_id")});
    return q;
  }
  // Throws when the task has no row, which fails the test at that point.
  OfficialPdfUpload row(const std::string& task_id) { return store_->get_official_pdf_upload(task_id).value(); }
  // Takes everything out of the queue. A second call returns only newer events, which tests use to
  // discard earlier ones.
  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    while (auto e = queue_->take()) out.emplace_back(e->kind, e->payload);
    return out;
  }
  static int count_kind(const std::vector<std::pair<std::string, Json>>& events, const std::string& kind) {
    int n = 0;
    for (const auto& e : events) n += e.first == kind;
    return n;
  }

  std::filesystem::path dir_;
  SandboxSession session_;
  std::shared_ptr<ClientStore> store_;
  std::shared_ptr<UiEventQueue> queue_ = std::make_shared<UiEventQueue>();
  OfficialChannelEnv env_;
};

TEST(Sha256File, MatchesAnIndependentDigestAcrossBlockBoundaries) {
  const auto dir = unique_temp_dir("kavori-sha");
  // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 gen(5);
  // Covers the empty file, a single byte, one byte below a full block, exactly one block, and a
  // third read that is only partly filled.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, SHA256_FILE_BLOCK_BYTES - 1, SHA256_FILE_BLOCK_BYTES,
                           SHA256_FILE_BLOCK_BYTES * 2 + 17}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
    const auto path = dir / ("f" + std::to_string(size));
    // The temporary stream is closed at the end of this statement, so the bytes are flushed before
    // the digest reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(sha256_file(path), reference_sha256(bytes)) << size;
  }
  EXPECT_THROW(sha256_file(dir / "missing.pdf"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST_F(OfficialChannelTest, EnqueueReservesOneMessageAndTheWorkerDeliversThePdfsExactBytes) {
  const Json t = session_.create_task("上海某某科技有限公司", "finance@buyer.cn");
  const auto pdf = dir_ / "data" / "fapiao_pdf" / "2026-07-28" / "发票-0001.pdf";
  const std::string bytes = write_test_pdf(pdf, 11);
  std::mutex mutex;
  std::vector<std::string> lines;
  const TaskRecord task = task_record_of(t, pdf.string());
  // Drops the calls made so far, so the preflight found below belongs to this enqueue.
  session_.sandbox.clear_calls();

  ASSERT_TRUE(queue_official_email_upload(env_, task, pdf.string(), [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }));
  EXPECT_EQ(lines, std::vector<std::string>{"[上海某某科技有限公司] 官方邮件代发额度已为本张发票预占 1 封"});
  const Json preflight = session_.sandbox.wait_for_call("/api/client/official-email/preflight/");
  ASSERT_FALSE(preflight.is_null());
  EXPECT_EQ(preflight["body"]["task_ids"], Json::array({task.task_id}));
  // The status is not compared here, because the worker thread may already be moving the row on.
  const OfficialPdfUpload queued = row(task.task_id);
  EXPECT_EQ(queued.file_name, "发票-0001.pdf");
  EXPECT_EQ(queued.file_size, static_cast<long long>(bytes.size()));
  EXPECT_EQ(queued.sha256, reference_sha256(bytes));
  // The newest reservation on the service must be the one stored with the row, since the upload is
  // authorised under it.
  EXPECT_EQ(queued.reservation_id, json_text(session_.uploads()["reservations"].back(), "reservation_id"));

  // The enqueue started the worker on a thread of its own.
  ASSERT_TRUE(eventually([&] { return row(task.task_id).status == "completed"; }));
  const Json objects = session_.records_of(session_.uploads()["objects"], task.task_id);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(json_text(objects[0], "sha256"), queued.sha256);
  EXPECT_EQ(json_text(objects[0], "file_name"), "发票-0001.pdf");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the binary contents.
  EXPECT_TRUE(read_bytes(session_.sandbox.state_dir() / "storage" / json_text(objects[0], "file")) == bytes);
  const Json deliveries = session_.deliveries_of(task.task_id);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(json_text(deliveries[0], "recipient"), "finance@buyer.cn");
  EXPECT_EQ(row(task.task_id).qiniu_key, json_text(objects[0], "key"));
  // One reservation out of ten leaves 9, and the mail that was handed over but not yet sent counts
  // as 1 pending.
  EXPECT_EQ(store_->get_setting("official_email_remaining_count"), "9");
  EXPECT_EQ(store_->get_setting("official_email_pending_delivery_count"), "1");

  // events() empties the queue at each poll, so the results are collected across polls; counting a
  // single batch could miss events that arrived earlier.
  std::vector<std::pair<std::string, Json>> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : events()) seen.push_back(e);
    return count_kind(seen, "official_email_uploaded") == 1 && count_kind(seen, "official_email_status") >= 2;
  }));
}

TEST_F(OfficialChannelTest, EnqueueWithoutThePdfOrWithoutQuotaQueuesNothing) {
  const Json t = session_.create_task("购方甲", "a@buyer.cn");
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  // Called after the task was created, so that the empty call list below speaks for the enqueue
  // alone.
  session_.sandbox.clear_calls();
  // A missing file is reported by false and a log line, before any request is sent.
  EXPECT_FALSE(queue_official_email_upload(env_, task_record_of(t), (dir_ / "none.pdf").string(), log));
  EXPECT_EQ(lines, std::vector<std::string>{"[购方甲] 官方邮件代发PDF入队失败：文件不存在"});
  EXPECT_TRUE(session_.sandbox.calls().empty());

  session_.set_quota(0, 0);
  const auto pdf = dir_ / "a.pdf";
  write_test_pdf(pdf, 3);
  // Exhausted quota takes another path than the missing file: the service refuses the reservation
  // and the exception passes through to the caller.
  try {
    queue_official_email_upload(env_, task_record_of(t), pdf.string(), log);
    ADD_FAILURE() << "an exhausted quota must fail the enqueue";
  } catch (const MerchantClientApiError& e) {
    EXPECT_NE(std::string(e.what()).find("官方邮件代发额度不足"), std::string::npos) << e.what();
  }
  // The reservation comes before the row, so a refusal leaves no upload behind.
  EXPECT_FALSE(store_->get_official_pdf_upload(json_text(t, "task_id")).has_value());
}

TEST_F(OfficialChannelTest, TwoWorkersStartedAtOnceAuthoriseEachPdfOnce) {
  std::vector<Queued> rows;
  for (unsigned i = 0; i < 4; ++i) rows.push_back(queue_task("购方" + std::to_string(i), 20 + i));
  std::vector<std::thread> workers;
  // Both threads work on the same store and make enough calls for all four rows, so they compete
  // for each row instead of sharing them out in advance.
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([this] {
      for (int i = 0; i < 4; ++i) process_official_pdf_uploads(env_);
    });
  for (auto& w : workers) w.join();
  for (const Queued& q : rows) {
    EXPECT_EQ(row(q.task.task_id).status, "completed") << q.task.task_id;
    // Two workers taking the same row would show up as a second grant, even if the service mailed
    // only once.
    EXPECT_EQ(session_.grants_of(q.task.task_id).size(), 1u) << q.task.task_id;
    EXPECT_EQ(session_.deliveries_of(q.task.task_id).size(), 1u) << q.task.task_id;
  }
}

TEST_F(OfficialChannelTest, AFaultAtEachStepLeavesThatStepsFailedStatusAndTheNextCallCompletes) {
  struct Case {
    const char* path;
    const char* failed_status;
  };
  // One row for each remote step in the order the worker takes them, with the status that a
  // failure there must leave.
  const Case cases[] = {
      {"/api/client/official-email/uploads/authorize/", "authorize_failed"},
      {"/storage/upload", "upload_failed"},
      {"/api/client/official-email/uploads/complete/", "complete_failed"},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    const Queued q = queue_task(std::string("购方-") + c.failed_status, seed++);
    // Discards the events of the previous case, so the first one seen below comes from the failing
    // call.
    events();
    // The fault applies to one request, so the second processing call meets a working service.
    session_.sandbox.add_fault(c.path, "http_500", 1, {{"message", "模拟故障"}});
    process_official_pdf_uploads(env_);
    OfficialPdfUpload r = row(q.task.task_id);
    EXPECT_EQ(r.status, c.failed_status) << c.path;
    EXPECT_EQ(r.attempts, 1) << c.path;
    EXPECT_NE(r.last_error.find("模拟故障"), std::string::npos) << c.path << ": " << r.last_error;
    auto seen = events();
    ASSERT_GE(seen.size(), 2u) << c.path;
    EXPECT_EQ(seen.front().first, "error");
    // rfind with position 0 tests for a prefix: the result is 0 only if the text starts with it.
    EXPECT_EQ(json_value_text(seen.front().second).rfind("官方代发PDF上传失败: ", 0), 0u) << seen.front().second;
    EXPECT_EQ(seen.back().first, "official_email_status");
    // A row that failed at a remote step still counts as waiting, which is what lets the next call
    // pick it up.
    EXPECT_EQ(store_->official_pdf_upload_counts().waiting, 1);

    process_official_pdf_uploads(env_);
    r = row(q.task.task_id);
    EXPECT_EQ(r.status, "completed") << c.path;
    // The count stays at 1: the failure raised it, and the successful retry adds nothing.
    EXPECT_EQ(r.attempts, 1) << c.path;
    EXPECT_EQ(r.last_error, "") << c.path;
    // This also holds where the completion request failed and had to be repeated.
    EXPECT_EQ(session_.deliveries_of(q.task.task_id).size(), 1u) << c.path;
  }
}

TEST_F(OfficialChannelTest, AVanishedPdfMakesTheRowFailedForGood) {
  const Queued q = queue_task("购方甲", 60);
  // The row was queued with a valid file, so the loss is noticed by the worker and not by the
  // enqueue.
  std::filesystem::remove(q.task.local_pdf_path);
  session_.sandbox.clear_calls();
  process_official_pdf_uploads(env_);
  const OfficialPdfUpload r = row(q.task.task_id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_error, "PDF文件不存在");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(store_->official_pdf_upload_counts().failed, 1);
  // Unlike the failed statuses of the remote steps, "failed" is final: the row is no longer
  // offered for processing.
  EXPECT_TRUE(store_->list_official_pdf_uploads_for_processing().empty());
  // The file is checked before the authorisation, so no grant is spent on it.
  EXPECT_TRUE(session_.sandbox.calls().empty());
}

TEST_F(OfficialChannelTest, AWorkerKilledDuringAStalledUploadCompletesAfterARestartWithOneDelivery) {
  const Queued q = queue_task("购方甲", 70);
  // The stall lasts far longer than the kill below needs, and it applies to one upload, so the
  // second process is not held up.
  session_.sandbox.add_fault("/storage/upload", "stall", 1, {{"seconds", 60}});
  // The worker runs as a program of its own, because a thread of this process could not be killed
  // without ending the test.
  const QString program =
      QString::fromStdString(std::string(KAVORI_TEST_BUILD_DIR) + "/tests/kavori-official-upload-worker");
  const QStringList args = {
      QString::fromStdString(store_->db_path().string()), QString::fromStdString(session_.sandbox.base_url()),
      QString::fromStdString(session_.login.device_id), QString::fromStdString(session_.login.device_token)};
  QProcess first;
  first.start(program, args);
  ASSERT_TRUE(first.waitForStarted(10000)) << first.errorString().toStdString();
  // Waits until the storage has seen the request, so the kill falls in the middle of the upload
  // and not before it.
  ASSERT_FALSE(session_.sandbox.wait_for_call("/storage/upload", 20s).is_null());
  first.kill();  // SIGKILL: no clean-up of any kind
  // The first process must be gone before the row is read and the second one starts.
  ASSERT_TRUE(first.waitForFinished(10000));
  {
    // Read the row without opening a store (which would recover it).
    auto db = db::Connection::open(store_->db_path());
    auto r = db.query_one("SELECT status FROM official_pdf_upload_queue WHERE task_id = ?", {q.task.task_id});
    ASSERT_TRUE(r.has_value());
    // The killed process could not reset its row, so it is still marked as being uploaded.
    EXPECT_EQ(r->text("status"), "uploading");
  }

  QProcess second;
  // Opening the store in the new process recovers the interrupted row, after which the normal
  // steps run again.
  second.start(program, args);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  const OfficialPdfUpload r = row(q.task.task_id);
  EXPECT_EQ(r.status, "completed");
  // The interrupted upload counts as one attempt; completion itself adds none.
  EXPECT_EQ(r.attempts, 1);
  // Each process asked for its own authorisation, yet both used the same reservation, so there is
  // still one delivery.
  EXPECT_EQ(session_.grants_of(q.task.task_id).size(), 2u);
  EXPECT_EQ(session_.deliveries_of(q.task.task_id).size(), 1u);
  EXPECT_EQ(session_.records_of(session_.uploads()["objects"], q.task.task_id).size(), 1u);
}

TEST_F(OfficialChannelTest, AServiceThatCompletedBeforeTheClientRecordedItMailsOnlyOnce) {
  // The client ended after the service queued the mail but before it stored
  // "completed": the repeated steps under the same reservation add nothing.
  const Queued q = queue_task("购方甲", 80);
  const MerchantClientApi api = session_.api();
  const OfficialPdfUpload r = row(q.task.task_id);
  // Calls the service directly and leaves the local row alone, so the second round repeats what a
  // restarted client would do.
  for (int round = 0; round < 2; ++round) {
    const Json grant = api.authorize_official_email_upload({{"task_id", r.task_id},
                                                            {"file_name", r.file_name},
                                                            {"file_size", r.file_size},
                                                            {"sha256", r.sha256},
                                                            {"reservation_id", r.reservation_id}});
    api.upload_file_to_qiniu(json_text(grant, "upload_url"), json_text(grant, "upload_token"), json_text(grant, "key"),
                             r.pdf_path);
    api.complete_official_email_upload(r.task_id, json_text(grant, "key"));
  }
  // A repeated authorisation yields a new grant, but the reservation limits the mail to one
  // delivery.
  EXPECT_EQ(session_.grants_of(r.task_id).size(), 2u);
  EXPECT_EQ(session_.deliveries_of(r.task_id).size(), 1u);
  // The reservation took one of the ten messages, and repeating the steps takes no more.
  EXPECT_EQ(json_text(api.official_email_quota(), "remaining_count"), "9");
}

TEST_F(OfficialChannelTest, QuotaQueryWritesTheSettingsAndBothStatusLinesShowThem) {
  session_.set_quota(37, 4, 5'000'000);
  queue_task("购方甲", 90);  // reserves one: 36 left
  // The second reservation brings the remaining count from 36 to 35.
  const Queued uploading = queue_task("购方乙", 91);
  // Leaves one row pending and one uploading, so the two counts in the status lines can be told
  // apart from zero.
  store_->mark_official_pdf_upload_status(uploading.task.task_id, "uploading");
  // Empties the queue so that the single event expected below is the one from the quota query.
  events();
  sync_official_email_quota(env_);
  EXPECT_EQ(store_->get_setting("official_email_remaining_count"), "35");
  EXPECT_EQ(store_->get_setting("official_email_pending_delivery_count"), "4");
  EXPECT_EQ(store_->get_setting("official_email_pdf_max_bytes"), "5000000");
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "official_email_status");
  EXPECT_EQ(json_text(seen[0].second, "remaining_count"), "35");
  // Remaining and pending delivery come from the stored settings, the two upload counts from the
  // rows. The two places differ only in the unit "封" after the remaining count.
  EXPECT_EQ(official_email_status_text(*store_, OfficialStatusPlace::status_bar),
            "官方代发：剩余 35，待上传 1，上传中 1，待发送 4");
  EXPECT_EQ(official_email_status_text(*store_, OfficialStatusPlace::tasks_section),
            "官方代发：剩余 35 封，待上传 1，上传中 1，待发送 4");
}

TEST_F(OfficialChannelTest, WithAnOwnMailboxTheWorkerAndTheQuotaQueryDoNothing) {
  // Queued while the official provider is still active, so there is work that the worker must
  // leave alone after the switch.
  const Queued q = queue_task("购方甲", 95);
  store_->save_email_config({.provider = "126",
                             .email = "merchant@example.com",
                             .password = "code",
                             .smtp_server = "smtp.126.com",
                             .smtp_port = "465"});
  session_.sandbox.clear_calls();
  events();
  process_official_pdf_uploads(env_);
  sync_official_email_quota(env_);
  EXPECT_TRUE(session_.sandbox.calls().empty());
  EXPECT_TRUE(events().empty());
  // The row is kept as it was, neither failed nor removed.
  EXPECT_EQ(row(q.task.task_id).status, "pending");
  // An empty text means that there is no official status to show under another provider.
  EXPECT_EQ(official_email_status_text(*store_, OfficialStatusPlace::status_bar), "");
  EXPECT_EQ(official_email_status_text(*store_, OfficialStatusPlace::tasks_section), "");
}

TEST_F(OfficialChannelTest, WithoutAnyQuotaFiguresTheLinesShowPlaceholders) {
  // The quota set in SetUp is known only to the service. Until a query stores it, the remaining
  // count shows as "--", while the counts read as 0.
  EXPECT_EQ(official_email_status_text(*store_, OfficialStatusPlace::tasks_section),
            "官方代发：剩余 -- 封，待上传 0，上传中 0，待发送 0");
}

}  // namespace
}  // namespace kavori::test
