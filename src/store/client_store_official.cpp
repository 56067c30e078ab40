// The official e-mail channel's PDF upload queue: one row per task, claimed
// by the upload worker step by step, never deleted.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"

#include <algorithm>

namespace kavori {

namespace sd = store_detail;

namespace {

// Statuses a row can be claimed from: new rows and those whose last step failed. The plain
// 'failed' is absent, so such rows are not retried. The counts use
// OFFICIAL_UPLOAD_PROCESSABLE_STATUSES instead, so keep both lists in step.
constexpr const char* PROCESSABLE_SQL = "status IN ('pending', 'authorize_failed', 'upload_failed', 'complete_failed')";

// Fills the struct by position, so the order here must follow its declaration. The inner braces
// hold the part that queue_official_pdf_upload receives; the row must contain all columns.
OfficialPdfUpload upload_from_row(const db::Row& r) {
  return {{r.text("task_id"), r.text("pdf_path"), r.text("file_name"), r.integer("file_size"), r.text("sha256"),
           r.text("reservation_id")},
          r.text("qiniu_key"),
          r.text("status"),
          r.integer("attempts"),
          r.text("last_error"),
          r.text("created_at"),
          r.text("updated_at")};
}

// The step a status stands for and the failed status it falls back to.
struct InterruptedStep {
  const char* status;
  const char* failed_status;
  const char* error;
};
constexpr InterruptedStep INTERRUPTED_STEPS[] = {
    {"authorizing", "authorize_failed", "程序在申请上传授权时退出，将重新尝试"},
    {"uploading", "upload_failed", "程序在上传PDF时退出，将重新尝试"},
    {"completing", "complete_failed", "程序在确认上传完成时退出，将重新尝试"},
};

}  // namespace

// Rows left in an in-progress status cannot be claimed, as PROCESSABLE_SQL does not list them;
// this moves them to the matching failed status and counts an attempt. Call it only while no
// upload is running, or a live row would be reset. The queue table must already exist.
void store_detail::recover_interrupted_official_uploads(db::Connection& db) {
  const std::string now = now_iso();
  for (const InterruptedStep& step : INTERRUPTED_STEPS)
    db.execute(
        "UPDATE official_pdf_upload_queue SET status = ?, last_error = ?, attempts = attempts + 1, updated_at = ? "
        "WHERE status = ?",
        {step.failed_status, step.error, now, step.status});
}

// Queuing a task again replaces its file data but keeps created_at, attempts and qiniu_key, so the
// row holds its place in the queue. A 'completed' or 'uploaded' row keeps its status; any other
// goes back to 'pending'.
void ClientStore::queue_official_pdf_upload(const OfficialPdfUploadSave& u) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  const std::string now = now_iso();
  db.execute(
      "INSERT INTO official_pdf_upload_queue (task_id, pdf_path, file_name, file_size, sha256, reservation_id, "
      "qiniu_key, status, attempts, last_error, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, '', 'pending', 0, '', ?, ?) "
      "ON CONFLICT(task_id) DO UPDATE SET pdf_path = excluded.pdf_path, file_name = excluded.file_name, "
      "file_size = excluded.file_size, sha256 = excluded.sha256, reservation_id = excluded.reservation_id, "
      "status = CASE WHEN status IN ('completed', 'uploaded') THEN status ELSE 'pending' END, "
      "last_error = '', updated_at = excluded.updated_at",
      {u.task_id, u.pdf_path, u.file_name, u.file_size, u.sha256, u.reservation_id, now, now});
  tx.commit();
}

// Lists the rows oldest first without claiming them, so their status does not change. A negative
// limit is raised to 0, because SQLite would read it as "no limit".
std::vector<OfficialPdfUpload> ClientStore::list_official_pdf_uploads_for_processing(int limit) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  std::vector<OfficialPdfUpload> rows;
  for (const db::Row& r : db.query(std::string("SELECT * FROM official_pdf_upload_queue WHERE ") + PROCESSABLE_SQL +
                                       " ORDER BY created_at ASC, rowid ASC LIMIT ?",
                                   {std::max(limit, 0)}))
    rows.push_back(upload_from_row(r));
  tx.commit();
  return rows;
}

// Sums the rows per group of statuses: two 'pending' and one 'upload_failed' give waiting 3.
// Completed rows are excluded by the query, and a status outside the groups is not counted.
OfficialPdfUploadCounts ClientStore::official_pdf_upload_counts() const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  OfficialPdfUploadCounts counts;
  for (const db::Row& r : db.query("SELECT status, COUNT(*) AS n FROM official_pdf_upload_queue "
                                   "WHERE status <> 'completed' GROUP BY status")) {
    const std::string status = r.text("status");
    const long long n = r.integer("n");
    auto in = [&status](const auto& list) { return std::find(list.begin(), list.end(), status) != list.end(); };
    if (in(OFFICIAL_UPLOAD_PROCESSABLE_STATUSES))
      counts.waiting += n;
    else if (in(OFFICIAL_UPLOAD_IN_PROGRESS_STATUSES))
      counts.uploading += n;
    else if (status == "uploaded")
      counts.uploaded += n;
    else if (status == "failed")
      counts.failed += n;
  }
  tx.commit();
  return counts;
}

// Sets the status without checking the previous one. An error text also raises attempts, while an
// empty one clears last_error and leaves the count alone. An unknown task_id changes nothing and
// is not reported.
void ClientStore::mark_official_pdf_upload_status(std::string_view task_id, std::string_view status,
                                                  std::string_view error, std::string_view qiniu_key) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  const std::string now = now_iso();
  if (error.empty())
    db.execute("UPDATE official_pdf_upload_queue SET status = ?, updated_at = ?, last_error = '' WHERE task_id = ?",
               {status, now, task_id});
  else
    db.execute(
        "UPDATE official_pdf_upload_queue SET status = ?, updated_at = ?, last_error = ?, "
        "attempts = attempts + 1 WHERE task_id = ?",
        {status, now, utf8_prefix(error, MAX_ERROR_CHARS), task_id});
  // Written only when given, so a later status change without a key keeps the one stored earlier.
  if (!qiniu_key.empty())
    db.execute("UPDATE official_pdf_upload_queue SET qiniu_key = ? WHERE task_id = ?", {qiniu_key, task_id});
  tx.commit();
}

// Picks the oldest processable row and marks it 'authorizing' in the same write transaction, which
// takes it out of the set the next claim selects from. Returns nothing if no row is processable.
std::optional<OfficialPdfUpload> ClientStore::claim_official_pdf_upload() const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  auto row = db.query_one(std::string("SELECT * FROM official_pdf_upload_queue WHERE ") + PROCESSABLE_SQL +
                          " ORDER BY created_at ASC, rowid ASC LIMIT 1");
  if (!row) return std::nullopt;
  OfficialPdfUpload upload = upload_from_row(*row);
  // The returned copy gets the same status and time as the row, so the caller need not read it
  // again.
  upload.status = "authorizing";
  upload.updated_at = now_iso();
  db.execute("UPDATE official_pdf_upload_queue SET status = 'authorizing', updated_at = ? WHERE task_id = ?",
             {upload.updated_at, upload.task_id});
  tx.commit();
  return upload;
}

std::optional<OfficialPdfUpload> ClientStore::get_official_pdf_upload(std::string_view task_id) const {
  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  ensure_official_pdf_upload_queue_table(db);
  auto row = db.query_one("SELECT * FROM official_pdf_upload_queue WHERE task_id = ?", {task_id});
  // Committed before the check, so the transaction ends the same way whether or not the task
  // exists.
  tx.commit();
  if (!row) return std::nullopt;
  return upload_from_row(*row);
}

}  // namespace kavori
