#pragma once
// ClientStore: the only gateway to client.db. It keeps nothing in memory but
// the file's path, the key of its secrets and a few open connections; every
// operation takes a connection of its own for its length and runs as one
// transaction, so the GUI thread and every worker share one object. Writers are serialised by SQLite's file lock (5 s
// wait); readers read the last commit without waiting for a writer (write-ahead log). An operation that reads and then
// writes takes the write lock before it reads (BEGIN IMMEDIATE), so no other writer can act in between.
#include "core/iso_time.hpp"
#include "core/json.hpp"
#include "store/credential_crypto.hpp"
#include "store/sqlite_db.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavori {

// ---------------------------------------------------------------------------
// Shared vocabulary

// Valid task statuses; the finished ones; the waiting ones (the rest).
inline constexpr std::array<std::string_view, 7> TASK_STATUSES = {"pending",     "running",   "success", "failed",
                                                                  "need_manual", "cancelled", "locked"};
inline constexpr std::array<std::string_view, 4> TERMINAL_TASK_STATUSES = {"success", "failed", "need_manual",
                                                                           "cancelled"};
inline constexpr std::array<std::string_view, 3> WAITING_TASK_STATUSES = {"pending", "running", "locked"};

// Task sync statuses waiting for upload, and the two of them that mean edits.
inline constexpr std::array<std::string_view, 4> UNSYNCED_TASK_SYNC_STATUSES = {
    "pending_sync", "sync_failed", "pending_edit_sync", "edit_sync_failed"};
inline constexpr std::array<std::string_view, 2> EDIT_PENDING_SYNC_STATUSES = {"pending_edit_sync", "edit_sync_failed"};

// Fields of a task that update_task_fields may change.
inline constexpr std::array<std::string_view, 12> TASK_EDITABLE_FIELDS = {"note",
                                                                          "buyer_name",
                                                                          "items_json",
                                                                          "buyer_email",
                                                                          "buyer_tax_id",
                                                                          "total_amount",
                                                                          "local_pdf_path",
                                                                          "invoice_subject_name",
                                                                          "invoice_subject_tax_id",
                                                                          "invoice_subject_province",
                                                                          "invoice_subject_bank_name",
                                                                          "invoice_subject_bank_account"};

// Search fields of the history; anything else means buyer_name.
inline constexpr std::array<std::string_view, 4> HISTORY_SEARCH_FIELDS = {"buyer_name", "buyer_email", "buyer_tax_id",
                                                                          "invoice_number"};

bool is_task_status(std::string_view status);
bool is_terminal_task_status(std::string_view status);

// Stored error and reason texts are cut to this many characters.
inline constexpr std::size_t MAX_ERROR_CHARS = 1000;

// Id of the invoice subject a request or task object belongs to: text of
// invoice_subject.id, else of invoice_subject.public_id, trimmed; "" when the
// member is missing or no object.
std::string invoice_subject_id_from_payload(const Json& payload);

// ---------------------------------------------------------------------------
// Errors

// Input the store refuses (an object without its id, an unsupported status).
// The message is meant for the merchant. Database failures are db::DbError.
class StoreInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------------------
// Records

// The login session as stored, with password and device token decrypted;
// every member is text (remember_password is "1" or "0" or "").
struct SessionRecord {
  std::string base_url{};
  std::string username{};
  std::string password{};
  std::string remember_password{};
  std::string device_id{};
  std::string device_token{};
  std::string account_name{};
  bool remembers_password() const { return remember_password == "1"; }
};

// Arguments of save_session, meant for designated initialisers:
// store.save_session({.base_url = ..., .username = ..., .remember_password = true}).
struct SessionSave {
  std::string base_url{};
  std::string username{};
  std::string password{};
  std::string device_id{};
  std::string device_token{};
  std::string account_name{};
  bool remember_password = false;
};

struct TaxConfig {
  std::string province{};
  std::string tax_url{};
};

// The task record every task read returns: the service's 21 members, all
// text but items, and the local mark of an invoice that may have been issued.
struct TaskRecord {
  std::string task_id{};
  std::string buyer_name{};
  std::string buyer_tax_id{};
  std::string buyer_email{};
  std::string total_amount{};
  std::string status{};
  std::string sync_status{};
  std::string invoice_subject_id{};
  std::string invoice_subject_name{};
  std::string invoice_subject_tax_id{};
  std::string invoice_subject_province{};
  std::string invoice_subject_bank_name{};
  std::string invoice_subject_bank_account{};
  Json items = Json::array();  // the invoice lines as stored
  std::string note{};
  std::string invoice_number{};
  std::string local_pdf_path{};
  std::string failure_reason{};
  std::string finished_at{};
  std::string created_at{};
  std::string updated_at{};
  // "发票开具" was clicked but the run could not confirm the invoice: the
  // runner leaves the task alone until the merchant answers.
  bool issue_unconfirmed = false;
};
// What a merge of a service list did.
struct TaskMergeResult {
  std::vector<std::string> merged{};    // ids of the readable entries, in list order
  std::vector<std::string> inserted{};  // of those, the tasks this store did not hold (each once)
  int skipped = 0;                      // entries that could not be read (no object, no task_id)
  int written = 0;                      // rows inserted or changed
};

// The service's 21 members as a JSON object, in the order above.
Json to_json(const TaskRecord& task);

// What a task's line shows in the lists, each member as json_text reads it.
struct TaskLineFields {
  std::string product_name{};
  std::string quantity{};
  std::string unit_price{};
  bool operator==(const TaskLineFields&) const = default;
};
// The fields of each object among the lines, in order; other entries are skipped.
std::vector<TaskLineFields> task_line_fields(const Json& items);

// A waiting task as the tasks section lists it: what its row shows, as in
// the task's TaskRecord.
struct WaitingTaskRow {
  std::string task_id{};
  std::string buyer_name{};
  std::string buyer_email{};
  std::string total_amount{};
  std::string status{};
  std::string failure_reason{};
  bool issue_unconfirmed = false;
  std::vector<TaskLineFields> lines{};  // task_line_fields of its items
  bool operator==(const WaitingTaskRow&) const = default;
};

struct TaxRegionRecord {
  std::string province{};
  std::string tax_url{};
  std::string synced_at{};
};

struct AnnouncementRecord {
  std::string id{};
  std::string title{};
  std::string url{};
  bool is_pinned = false;
  long long pin_order = 0;
  std::string active_until{};
  std::string published_at{};
  std::string synced_at{};
};

// A cached invoice subject; flags are 1 or 0. get_subject_by_name leaves
// synced_at empty (it does not read it).
struct SubjectRecord {
  std::string id{};
  std::string name{};
  std::string tax_id{};
  std::string province{};
  std::string bank_name{};
  std::string bank_account{};
  std::string contact_name{};
  std::string contact_phone{};
  int is_default = 0;
  std::string synced_at{};
};

struct SubjectBankUpdate {
  std::string id{};
  std::string bank_name{};
  std::string bank_account{};
};

struct ProductRecord {
  std::string id{};
  std::string name{};
  std::string search_keyword{};
  std::string spec{};
  std::string unit{};
  std::string default_quantity{};
  std::string default_unit_price{};
  int allow_quantity_edit = 0;
  int allow_price_edit = 1;
  int allow_amount_edit = 1;
  std::string synced_at{};
};

struct QrcodeRecord {
  std::string id{};
  std::string name{};
  std::string invoice_subject_id{};
  std::string invoice_subject_name{};
  std::string default_product_id{};
  std::string default_product_name{};
  int allow_buyer_email_blank = 0;
  std::string scan_url{};
  std::string synced_at{};
};

Json to_json(const TaxRegionRecord& r);
Json to_json(const AnnouncementRecord& r);
Json to_json(const SubjectRecord& r);
Json to_json(const ProductRecord& r);
Json to_json(const QrcodeRecord& r);

// Arguments of save_email_config (designated initialisers).
struct EmailConfigSave {
  std::string provider{};
  std::string email{};
  std::string password{};  // plain authorisation code; "" keeps the stored one
  std::string smtp_server{};
  std::string smtp_port{};
  bool use_ssl = true;
  bool mark_pending_sync = true;
};

// An e-mail configuration as loaded (code decrypted); all text.
struct EmailConfigRecord {
  std::string email_provider{};
  std::string email_address{};
  std::string email_password{};
  std::string email_smtp_server{};
  std::string email_smtp_port{};
  std::string email_use_ssl = "1";
};

// What is uploaded to the service: never the authorisation code.
struct CloudEmailConfig {
  std::string provider{};
  std::string email_address{};
  std::string smtp_server{};
  std::string smtp_port{};
  bool use_ssl = true;
  bool operator==(const CloudEmailConfig&) const = default;
};
Json to_json(const CloudEmailConfig& c);

// Arguments of queue_official_pdf_upload (designated initialisers).
struct OfficialPdfUploadSave {
  std::string task_id{};
  std::string pdf_path{};
  std::string file_name{};
  long long file_size = 0;
  std::string sha256{};
  std::string reservation_id{};
};

// One row of official_pdf_upload_queue: what was queued and how far its upload got.
struct OfficialPdfUpload : OfficialPdfUploadSave {
  std::string qiniu_key{};
  std::string status{};
  long long attempts = 0;
  std::string last_error{};
  std::string created_at{};
  std::string updated_at{};
};

// Rows per group: waiting (pending and the three failed steps), uploading
// (the three steps in progress), uploaded, failed; completed rows are not counted.
struct OfficialPdfUploadCounts {
  long long waiting = 0;
  long long uploading = 0;
  long long uploaded = 0;
  long long failed = 0;
};

// Queue statuses the upload worker takes up, and the steps in progress.
inline constexpr std::array<std::string_view, 4> OFFICIAL_UPLOAD_PROCESSABLE_STATUSES = {
    "pending", "authorize_failed", "upload_failed", "complete_failed"};
inline constexpr std::array<std::string_view, 3> OFFICIAL_UPLOAD_IN_PROGRESS_STATUSES = {"authorizing", "uploading",
                                                                                         "completing"};

inline constexpr const char* OFFICIAL_EMAIL_PROVIDER = "official";
inline constexpr const char* OFFICIAL_EMAIL_PROVIDER_LABEL = "官方邮件代发";

// ---------------------------------------------------------------------------

class ClientStore {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 5000;

  // Creates the directory, loads or makes the key, creates the at-open tables
  // and adds missing columns. Upload queue rows left in a step by a program
  // that ended during it become that step's failed status again, so they are
  // retried with their reservation; open the store once per running client.
  // Throws db::DbError or CredentialKeyError.
  explicit ClientStore(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const { return db_path_; }
  std::filesystem::path data_dir() const { return db_path_.parent_path(); }
  const CredentialCrypto& crypto() const { return crypto_; }

  // A new open connection (no transaction), 5 s lock wait.
  db::Connection connect() const;
  // A scoped connection with its transaction begun: commit() at the end of
  // the operation; leaving the scope otherwise discards every write. Write
  // mode takes the write lock at once (use it for anything that writes).
  db::Transaction connection(db::TxMode mode = db::TxMode::Write, db::Commit commit = db::Commit::durable) const;
  // Frees the page caches of the pooled connections not in use.
  void release_idle_memory() const;
  // Runs fn(db::Connection&) as one transaction: committed when fn returns,
  // discarded when it throws. Returns what fn returns.
  template <class F>
  auto transact(F&& fn, db::TxMode mode = db::TxMode::Write) const {
    auto tx = connection(mode);
    if constexpr (std::is_void_v<decltype(fn(tx.db()))>) {
      fn(tx.db());
      tx.commit();
    } else {
      auto result = fn(tx.db());
      tx.commit();
      return result;
    }
  }

  // Creation steps of the tables that other modules operate on; safe to run
  // again inside any write transaction.
  static void ensure_official_pdf_upload_queue_table(db::Connection& db);

  // -- settings ------------------------------------------------------------
  void set_setting(std::string_view key, std::string_view value) const;
  std::string get_setting(std::string_view key, std::string_view default_value = "") const;

  // -- session -------------------------------------------------------------
  void save_session(const SessionSave& session) const;
  SessionRecord load_session() const;
  void clear_session(bool clear_saved_password = false) const;

  // -- tax-site configuration -----------------------------------------------
  void save_tax_config(std::string_view province, std::string_view tax_url) const;
  TaxConfig load_tax_config() const;

  // -- invoice requests and approval queue ------------------------------------
  // Merges the service's pending requests; returns those not stored before,
  // in input order. Throws StoreInputError (nothing written) for one without id.
  // `texts`, when one is given per request, are their texts as the service
  // wrote them: one in the form the store writes tells an unchanged request
  // by its bytes, without walking it (any other text is not relied on).
  // Its commit does not wait for the disk (db::Commit::unsynced): a power
  // cut may lose it, and the next full listing brings the requests back.
  std::vector<Json> upsert_pending_requests(const Json& requests, std::span<const WrittenJson> texts = {}) const;
  // Marks submitted requests (of the subject, when given) that are not in
  // the set as synced; returns how many. With listed_at (the stamp taken
  // before the service's list was asked for), rows written since then are
  // left: the list could not have held them, and a hidden row stays hidden.
  int mark_missing_pending_requests_synced(const std::set<std::string>& pending_ids, std::string_view subject_id = "",
                                           std::string_view listed_at = "") const;
  // The review list: request objects with member local_status, newest first.
  std::vector<Json> list_requests(std::string_view subject_id = "") const;
  // The same rows as stored, unparsed (a reader that may find nothing changed
  // need not parse them); request_object gives the entry of list_requests.
  struct StoredRequest {
    std::string id;
    std::string status;
    std::string payload_json;
    // Rows written after a stamp only: whether the review list of the subject
    // shows it, and the id of the listed row that follows it there among
    // those not written since ("" when it is the last).
    bool listed = true;
    std::string next_unchanged_id = {};
  };
  struct StoredRequests {
    std::vector<StoredRequest> rows;
    // The latest stamp of any request at the read, and whether the clock had
    // passed it then: later writes then carry later stamps.
    std::string latest_stamp;
    bool clock_past_latest = false;
  };
  StoredRequests list_request_rows(std::string_view subject_id = "") const;
  // The requests of any status written after the stamp, in review order;
  // more than limit of them give an empty list and too_many.
  struct WrittenRequests : StoredRequests {
    bool too_many = false;
  };
  WrittenRequests request_rows_written_after(std::string_view stamp, std::string_view subject_id,
                                             std::size_t limit) const;
  static Json request_object(const StoredRequest& row);
  std::optional<Json> get_request(std::string_view request_id) const;
  void update_request_payload(std::string_view request_id, const Json& request) const;
  // Queues (or replaces the queued) approval; returns its operation id.
  std::string queue_approval(std::string_view request_id, const Json& payload) const;
  std::vector<Json> queued_approvals(int limit = 5) const;
  void mark_synced(std::string_view local_operation_id) const;
  void mark_failed(std::string_view local_operation_id, std::string_view error) const;

  // -- invoice tasks -----------------------------------------------------------
  // Throws StoreInputError (nothing written) for an object without task_id.
  void upsert_invoice_task(const Json& task) const;
  // Merges a service list entry by entry, each as above; an entry that cannot
  // be read (no object, no task_id) is left out instead of keeping the others
  // out. A task whose merge leaves its row as it is writes nothing.
  TaskMergeResult merge_invoice_tasks(const Json& tasks) const;
  // As merge_invoice_tasks; the ids of the entries merged.
  std::vector<std::string> upsert_invoice_tasks(const Json& tasks) const;
  bool apply_task_event(const Json& event) const;
  std::vector<TaskRecord> list_pending_tasks(std::string_view subject_id = "") const;
  std::vector<TaskRecord> list_all_tasks(std::string_view subject_id = "") const;
  // Ids only, for the steps that need nothing else: the pending tasks in the
  // order of list_pending_tasks.
  std::vector<std::string> list_pending_task_ids(std::string_view subject_id = "") const;
  // The pending and running tasks of the subject, in the order of list_all_tasks.
  std::vector<WaitingTaskRow> list_waiting_tasks(std::string_view subject_id = "") const;
  // Grows with every ended transaction of this process that wrote the tasks
  // table, through any store of the file (no other program writes it). Read
  // before a list: the same number later means the list is still the store's.
  std::uint64_t task_change_count() const { return task_changes_->load(); }
  std::vector<TaskRecord> list_history_tasks(std::string_view subject_id = "") const;
  int count_history_tasks(std::string_view subject_id = "", std::string_view search_field = "buyer_name",
                          std::string_view keyword = "") const;
  std::vector<TaskRecord> list_history_tasks_page(std::string_view subject_id = "",
                                                  std::string_view search_field = "buyer_name",
                                                  std::string_view keyword = "", int page = 1,
                                                  int page_size = 20) const;
  // Every match of the history search in page order, one at a time, read in
  // one transaction (a consistent snapshot); fn must not use the store and
  // may keep the task it is handed.
  void for_each_history_task(std::string_view subject_id, std::string_view search_field, std::string_view keyword,
                             const std::function<void(TaskRecord&& task)>& fn) const;
  // One task by id (none when not stored).
  std::optional<TaskRecord> get_task(std::string_view task_id) const;
  void mark_task_running(std::string_view task_id) const;
  // Tasks this process's runner is issuing right now (held in memory, per
  // database file). The merge and waiting task events leave such a task
  // `running`; a `running` task not listed here was left by an ended client
  // and returns to pending as before.
  void set_task_issuing(std::string_view task_id, bool issuing) const;
  bool task_issuing(std::string_view task_id) const;
  void mark_task_success(std::string_view task_id, std::string_view invoice_number, std::string_view pdf_path) const;
  void mark_task_failed(std::string_view task_id, std::string_view reason) const;
  void mark_task_retry_pending(std::string_view task_id, std::string_view reason) const;
  // Back to pending with the mark set and the reason stored; a non-empty
  // number or PDF path the run learned is kept.
  void mark_task_issue_unconfirmed(std::string_view task_id, std::string_view reason,
                                   std::string_view invoice_number = "", std::string_view pdf_path = "") const;
  // Right before the submit click: the mark and the reason are set while the
  // task stays running, so a client that ends before the outcome is stored
  // leaves a task that no run starts again.
  void mark_task_submitting(std::string_view task_id, std::string_view reason) const;
  // The merchant's word that the invoice was not issued: the mark, the reason
  // and whatever the run learned are cleared, the task is pending again.
  // False when the task is no longer marked (nothing written).
  bool clear_task_issue_unconfirmed(std::string_view task_id) const;
  // The upload marks. With read_updated_at (the task's updated_at as the
  // upload read it) a row changed since is left alone: the newer change stays
  // waiting for the next upload. True when the row was marked.
  bool mark_task_synced(std::string_view task_id, std::string_view read_updated_at = {}) const;
  bool mark_task_sync_failed(std::string_view task_id, std::string_view error,
                             std::string_view read_updated_at = {}) const;
  bool mark_task_edit_sync_failed(std::string_view task_id, std::string_view error,
                                  std::string_view read_updated_at = {}) const;
  std::vector<TaskRecord> list_unsynced_tasks() const;
  // fields: a JSON object; keys outside TASK_EDITABLE_FIELDS are ignored.
  void update_task_fields(std::string_view task_id, const Json& fields, bool mark_pending_sync = false) const;
  // Only "pending" and "success"; otherwise StoreInputError "不支持的状态: {status}".
  void update_task_status(std::string_view task_id, std::string_view status) const;

  // -- reference-data caches --------------------------------------------------
  void sync_tax_regions(const Json& regions) const;
  std::vector<TaxRegionRecord> list_cached_tax_regions() const;
  std::string get_cached_tax_url(std::string_view province) const;

  void sync_sidebar_announcements(const Json& announcements) const;
  std::vector<AnnouncementRecord> list_sidebar_announcements() const;

  // Throws StoreInputError (nothing written) for a record without public_id.
  void sync_subject_cache(const Json& subjects) const;
  std::vector<SubjectRecord> list_cached_subjects() const;
  std::optional<SubjectRecord> get_subject_by_name(std::string_view name) const;
  void save_default_subject(std::string_view subject_id) const;
  void update_subject_cache(std::string_view subject_id, std::string_view bank_name,
                            std::string_view bank_account) const;
  std::vector<SubjectBankUpdate> get_pending_subject_updates() const;
  // Clears the mark only while the bank data are still the uploaded ones;
  // false when they changed meanwhile (the newer change stays marked).
  bool mark_subject_synced(const SubjectBankUpdate& uploaded) const;
  void delete_cached_subject(std::string_view subject_id) const;

  void sync_product_cache(const Json& products) const;
  std::vector<ProductRecord> list_cached_products() const;
  void delete_cached_product(std::string_view product_id) const;

  void sync_qrcode_cache(const Json& qrcodes) const;
  std::vector<QrcodeRecord> list_cached_qrcodes() const;
  void delete_cached_qrcode(std::string_view qrcode_id) const;

  // -- e-mail configuration ------------------------------------------------------
  void save_email_config(const EmailConfigSave& config) const;
  EmailConfigRecord load_email_profile(std::string_view provider) const;
  EmailConfigRecord load_email_config() const;
  std::string load_self_email_provider() const;
  CloudEmailConfig load_email_config_for_cloud() const;
  bool import_email_config_from_cloud(const Json& record) const;
  int import_email_configs_from_cloud(const Json& records, const Json& active_record = nullptr) const;
  std::optional<CloudEmailConfig> get_pending_email_config_sync() const;
  // With `uploaded` (the record the upload sent) the upload state changes
  // only while the configuration still gives that record; false otherwise.
  bool mark_email_config_synced(const std::optional<CloudEmailConfig>& uploaded = std::nullopt) const;
  bool mark_email_config_sync_failed(std::string_view error,
                                     const std::optional<CloudEmailConfig>& uploaded = std::nullopt) const;

  // -- official e-mail PDF upload queue ----------------------------------------
  // Queues the task's PDF, or replaces the file data and reservation of its
  // row; a completed or uploaded row keeps its status, any other is pending again.
  void queue_official_pdf_upload(const OfficialPdfUploadSave& upload) const;
  // Rows in a processable status, oldest created_at first.
  std::vector<OfficialPdfUpload> list_official_pdf_uploads_for_processing(int limit = 1) const;
  OfficialPdfUploadCounts official_pdf_upload_counts() const;
  // A non-empty error is stored (first 1000 characters) and counts an attempt;
  // an empty one clears the stored error. A non-empty key replaces qiniu_key.
  void mark_official_pdf_upload_status(std::string_view task_id, std::string_view status, std::string_view error = "",
                                       std::string_view qiniu_key = "") const;
  // The oldest processable row, moved to authorizing in the same write
  // transaction that read it, so two workers never take the same row.
  std::optional<OfficialPdfUpload> claim_official_pdf_upload() const;
  std::optional<OfficialPdfUpload> get_official_pdf_upload(std::string_view task_id) const;

 private:
  void open_schema() const;

  std::filesystem::path db_path_;
  CredentialCrypto crypto_;
  std::shared_ptr<db::ChangeCounter> task_changes_;
  std::shared_ptr<db::ConnectionPool> pool_;
};

}  // namespace kavori
