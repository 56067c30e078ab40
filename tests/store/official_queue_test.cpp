// The official channel's PDF upload queue on a real store file.
#include "store_fixture.hpp"

#include <set>
#include <thread>
#include <vector>

namespace kavori::test {
namespace {

// The helpers call store() each time instead of keeping a reference, so row() can also be used
// after a test has reopened the store.
class OfficialQueueTest : public StoreFixture {
 protected:
  // Path and file name come from the task id and the hash is constant, so two calls for one task
  // differ only in size and reservation.
  void queue(const std::string& task_id, long long size = 123, const std::string& reservation = "res-1") {
    store().queue_official_pdf_upload({.task_id = task_id,
                                       .pdf_path = "/pdf/" + task_id + ".pdf",
                                       .file_name = task_id + ".pdf",
                                       .file_size = size,
                                       .sha256 = std::string(64, 'a'),
                                       .reservation_id = reservation});
  }
  // A missing row fails the test but yields a default object, so the caller's further checks run
  // without reading an empty optional.
  OfficialPdfUpload row(const std::string& task_id) {
    auto r = store().get_official_pdf_upload(task_id);
    EXPECT_TRUE(r.has_value()) << task_id;
    return r.value_or(OfficialPdfUpload{});
  }
  // Keeps the store's order, so comparing the result checks the sequence as well as the members.
  std::vector<std::string> processable_ids(int limit = 100) {
    std::vector<std::string> ids;
    for (const auto& r : store().list_official_pdf_uploads_for_processing(limit)) ids.push_back(r.task_id);
    return ids;
  }
};

TEST_F(OfficialQueueTest, QueueingTwiceKeepsOneRowWithTheNewestFileAndReservation) {
  queue("task-1", 123, "res-1");
  // Read before the second queueing, to show that the row keeps its first creation time while size
  // and reservation change.
  const std::string created = row("task-1").created_at;
  queue("task-1", 456, "res-2");

  auto rows = store().list_official_pdf_uploads_for_processing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file_size, 456);
  EXPECT_EQ(rows[0].reservation_id, "res-2");
  EXPECT_EQ(rows[0].status, "pending");
  EXPECT_EQ(rows[0].created_at, created);
  EXPECT_EQ(store().official_pdf_upload_counts().waiting, 1);
}

TEST_F(OfficialQueueTest, StatusChangesCountAttemptsAndReQueueingKeepsFinishedRows) {
  queue("task-1");
  // This failure brings an error text and counts as one attempt; the row stays processable and is
  // counted as waiting.
  store().mark_official_pdf_upload_status("task-1", "upload_failed", "七牛上传网络失败: reset", "key-1");
  OfficialPdfUpload r = row("task-1");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.last_error, "七牛上传网络失败: reset");
  EXPECT_EQ(r.qiniu_key, "key-1");
  EXPECT_EQ(processable_ids(), std::vector<std::string>{"task-1"});
  EXPECT_EQ(store().official_pdf_upload_counts().waiting, 1);

  // Re-queueing a failed row: pending again, attempts and key stay, error cleared.
  queue("task-1", 200, "res-9");
  r = row("task-1");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.qiniu_key, "key-1");
  EXPECT_EQ(r.last_error, "");

  // Completion adds no attempt, so the count stays at the 1 left by the failure, while the new key
  // replaces key-1.
  store().mark_official_pdf_upload_status("task-1", "completed", "", "key-2");
  r = row("task-1");
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.qiniu_key, "key-2");
  EXPECT_TRUE(processable_ids().empty());
  EXPECT_EQ(store().official_pdf_upload_counts().waiting, 0);

  // Queueing again must not send a finished upload back to pending, yet the row still takes the
  // new size and reservation.
  for (const char* final_status : {"completed", "uploaded"}) {
    store().mark_official_pdf_upload_status("task-1", final_status);
    queue("task-1", 789, "res-3");
    r = row("task-1");
    EXPECT_EQ(r.status, final_status);
    EXPECT_EQ(r.file_size, 789);
    EXPECT_EQ(r.reservation_id, "res-3");
  }
}

TEST_F(OfficialQueueTest, CountsGroupTheStatusesAndLeaveCompletedOut) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "pending"},     {"b", "authorize_failed"}, {"c", "upload_failed"}, {"d", "complete_failed"},
      {"e", "authorizing"}, {"f", "uploading"},        {"g", "completing"},    {"h", "uploaded"},
      {"i", "failed"},      {"j", "completed"},        {"k", "completed"},
  };
  for (const auto& [id, status] : rows) {
    // Each row starts as pending and is then set to its status, so ids a to k are also the order
    // of queueing.
    queue(id);
    store().mark_official_pdf_upload_status(id, status);
  }
  const OfficialPdfUploadCounts c = store().official_pdf_upload_counts();
  // Waiting is a to d, uploading e to g, uploaded h and failed i. That makes 9 of the 11 rows; the
  // completed j and k are in no count.
  EXPECT_EQ(c.waiting, 4);
  EXPECT_EQ(c.uploading, 3);
  EXPECT_EQ(c.uploaded, 1);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(processable_ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(processable_ids(2), (std::vector<std::string>{"a", "b"}));
}

TEST_F(OfficialQueueTest, StoredErrorsAreCutToTheirFirstThousandCharacters) {
  queue("task-1");
  std::string error;
  // In UTF-8 this character takes three bytes: 1200 of them are 3600 bytes, and the kept 1000 are
  // 3000. A cut at 1000 bytes would end inside a character.
  for (int i = 0; i < 1200; ++i) error += "错";
  store().mark_official_pdf_upload_status("task-1", "authorize_failed", error);
  EXPECT_EQ(row("task-1").last_error, error.substr(0, 1000 * std::string("错").size()));
}

TEST_F(OfficialQueueTest, ConcurrentClaimsTakeEveryRowExactlyOnceOldestFirst) {
  constexpr int ROWS = 24;
  for (int i = 0; i < ROWS; ++i) queue("task-" + std::to_string(100 + i));
  std::mutex mutex;
  std::vector<std::string> claimed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // One store object, as in the program: every claim has its own connection.
      while (auto r = store().claim_official_pdf_upload()) {
        EXPECT_EQ(r->status, "authorizing");
        // Guards only the vector. The claim runs before the lock is taken, so claims of different
        // threads can overlap.
        std::lock_guard lock(mutex);
        claimed.push_back(r->task_id);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(claimed.size(), static_cast<size_t>(ROWS));
  // The size alone would miss one row claimed twice while another is lost: 24 entries, but only 23
  // distinct ids.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(ROWS));
  EXPECT_EQ(store().official_pdf_upload_counts().uploading, ROWS);
  // An empty result means nothing is left to claim, which is also what ends each thread's loop.
  EXPECT_FALSE(store().claim_official_pdf_upload().has_value());
}

TEST_F(OfficialQueueTest, ClaimTakesTheOldestProcessableRow) {
  queue("old");
  queue("new");
  // The failure comes after "new" was queued, yet "old" keeps its place at the front.
  store().mark_official_pdf_upload_status("old", "complete_failed", "超时");
  auto r = store().claim_official_pdf_upload();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->task_id, "old");
  EXPECT_EQ(r->attempts, 1);
  // Read back from the store, since the returned object alone would not show that the claim was
  // saved.
  EXPECT_EQ(row("old").status, "authorizing");
  EXPECT_EQ(row("new").status, "pending");
}

TEST_F(OfficialQueueTest, RowsCaughtInAStepBecomeThatStepsFailedStatusWhenTheStoreOpens) {
  struct Case {
    const char* status;
    const char* after;
  };
  const Case cases[] = {{"authorizing", "authorize_failed"},
                        {"uploading", "upload_failed"},
                        {"completing", "complete_failed"},
                        {"pending", "pending"},
                        {"upload_failed", "upload_failed"},
                        {"completed", "completed"},
                        {"failed", "failed"},
                        {"uploaded", "uploaded"}};
  for (const Case& c : cases) {
    queue(c.status, 10, std::string("res-") + c.status);
    // The status doubles as the task id. With an empty error even upload_failed and failed stay at
    // 0 attempts, so an attempt found after reopening comes from the reopening.
    store().mark_official_pdf_upload_status(c.status, c.status, "", "key-1");
  }
  reopen();
  for (const Case& c : cases) {
    const OfficialPdfUpload r = row(c.status);
    EXPECT_EQ(r.status, c.after) << c.status;
    EXPECT_EQ(r.reservation_id, std::string("res-") + c.status) << c.status;
    EXPECT_EQ(r.qiniu_key, "key-1") << c.status;
    // "authorizing" becomes "authorize_failed", so it expects 1 attempt and an error beginning
    // with the given words; "uploaded" stays the same and expects 0 and no such error.
    const bool interrupted = std::string(c.status) != c.after;
    EXPECT_EQ(r.attempts, interrupted ? 1 : 0) << c.status;
    EXPECT_EQ(r.last_error.find("程序在") == 0, interrupted) << c.status << ": " << r.last_error;
  }
}

}  // namespace
}  // namespace kavori::test
