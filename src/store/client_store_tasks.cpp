// Invoice tasks: merge of service copies and events, local transitions,
// lists, history search and paging.
#include "store/client_store.hpp"
#include "store/store_internal.hpp"
#include "store/stored_lines.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace kavori {

namespace sd = store_detail;

namespace {

// The history filter's WHERE part: finished tasks, optional subject,
// optional keyword on one fixed column. Parameters: subject twice, keyword twice.
std::string history_where(std::string_view search_field) {
  std::string column = "buyer_name";
  for (auto f : HISTORY_SEARCH_FIELDS)
    if (f == search_field) column = std::string(f);
  // column is one of four fixed names; the keyword is only ever bound.
  return " WHERE status NOT IN ('pending', 'locked', 'running')"
         " AND (? = '' OR invoice_subject_id = ?)"
         " AND (? = '' OR lower(" +
         column + ") LIKE '%' || lower(?) || '%')";
}

#define KAVORI_HISTORY_FINISH_KEY \
  "CASE WHEN finished_at IS NOT NULL AND finished_at <> '' THEN finished_at ELSE updated_at END"
// The index must hold the very expression of the order, or SQLite sorts every
// match to find one page.
constexpr const char* HISTORY_ORDER = " ORDER BY " KAVORI_HISTORY_FINISH_KEY " DESC, created_at DESC, rowid DESC";
constexpr const char* HISTORY_ORDER_INDEX =
    "CREATE INDEX IF NOT EXISTS invoice_tasks_history_order ON invoice_tasks ((" KAVORI_HISTORY_FINISH_KEY
    "), created_at)";
#undef KAVORI_HISTORY_FINISH_KEY

// Positions of TASK_COLUMNS in every row selected with it.
enum TaskColumn : std::size_t {
  C_TASK_ID,
  C_BUYER_NAME,
  C_BUYER_TAX_ID,
  C_BUYER_EMAIL,
  C_TOTAL_AMOUNT,
  C_STATUS,
  C_SYNC_STATUS,
  C_SUBJECT_ID,
  C_SUBJECT_NAME,
  C_SUBJECT_TAX_ID,
  C_SUBJECT_PROVINCE,
  C_SUBJECT_BANK_NAME,
  C_SUBJECT_BANK_ACCOUNT,
  C_ITEMS_JSON,
  C_NOTE,
  C_INVOICE_NUMBER,
  C_LOCAL_PDF_PATH,
  C_FAILURE_REASON,
  C_FINISHED_AT,
  C_CREATED_AT,
  C_UPDATED_AT,
  C_ISSUE_UNCONFIRMED,
  TASK_COLUMN_COUNT
};

// Column names in TaskColumn order.
constexpr std::array<const char*, TASK_COLUMN_COUNT> TASK_COLUMN_NAMES = {"task_id",
                                                                          "buyer_name",
                                                                          "buyer_tax_id",
                                                                          "buyer_email",
                                                                          "total_amount",
                                                                          "status",
                                                                          "sync_status",
                                                                          "invoice_subject_id",
                                                                          "invoice_subject_name",
                                                                          "invoice_subject_tax_id",
                                                                          "invoice_subject_province",
                                                                          "invoice_subject_bank_name",
                                                                          "invoice_subject_bank_account",
                                                                          "items_json",
                                                                          "note",
                                                                          "invoice_number",
                                                                          "local_pdf_path",
                                                                          "failure_reason",
                                                                          "finished_at",
                                                                          "created_at",
                                                                          "updated_at",
                                                                          "issue_unconfirmed"};

// The select list of every task read, in TaskColumn order.
const std::string TASK_COLUMNS = [] {
  std::string list;
  for (const char* name : TASK_COLUMN_NAMES) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}();

// Lists read thousands of rows: the texts move out of the row by position.
TaskRecord task_from_row(db::Row& r) {
  if (r.columns().size() != TASK_COLUMN_COUNT || r.columns()[C_ISSUE_UNCONFIRMED] != "issue_unconfirmed")
    throw std::logic_error("task row without the task columns");
  TaskRecord t;
  t.task_id = r.take_text_at(C_TASK_ID);
  t.buyer_name = r.take_text_at(C_BUYER_NAME);
  t.buyer_tax_id = r.take_text_at(C_BUYER_TAX_ID);
  t.buyer_email = r.take_text_at(C_BUYER_EMAIL);
  t.total_amount = r.take_text_at(C_TOTAL_AMOUNT);
  t.status = r.take_text_at(C_STATUS);
  t.sync_status = r.take_text_at(C_SYNC_STATUS);
  t.invoice_subject_id = r.take_text_at(C_SUBJECT_ID);
  t.invoice_subject_name = r.take_text_at(C_SUBJECT_NAME);
  t.invoice_subject_tax_id = r.take_text_at(C_SUBJECT_TAX_ID);
  t.invoice_subject_province = r.take_text_at(C_SUBJECT_PROVINCE);
  t.invoice_subject_bank_name = r.take_text_at(C_SUBJECT_BANK_NAME);
  t.invoice_subject_bank_account = r.take_text_at(C_SUBJECT_BANK_ACCOUNT);
  t.items = sd::parse_stored_lines(r.take_text_at(C_ITEMS_JSON));
  t.note = r.take_text_at(C_NOTE);
  t.invoice_number = r.take_text_at(C_INVOICE_NUMBER);
  t.local_pdf_path = r.take_text_at(C_LOCAL_PDF_PATH);
  t.failure_reason = r.take_text_at(C_FAILURE_REASON);
  t.finished_at = r.take_text_at(C_FINISHED_AT);
  t.created_at = r.take_text_at(C_CREATED_AT);
  t.updated_at = r.take_text_at(C_UPDATED_AT);
  t.issue_unconfirmed = r.take_text_at(C_ISSUE_UNCONFIRMED) == "1";
  return t;
}

// The tasks a read selects with TASK_COLUMNS, made as the rows arrive (no
// second copy of thousands of rows), in one read transaction.
std::vector<TaskRecord> read_tasks(const ClientStore& store, const std::string& sql,
                                   std::vector<db::Param> params = {}) {
  auto tx = store.connection(db::TxMode::Read);
  std::vector<TaskRecord> out;
  tx->query_each(sql, std::move(params), [&](db::Row& r) { out.push_back(task_from_row(r)); });
  tx.commit();
  return out;
}

bool in_set(std::string_view value, const auto& set) { return std::find(set.begin(), set.end(), value) != set.end(); }

// The members of a task object that the merge reads.
enum Member : std::size_t {
  M_TASK_ID,
  M_STATUS,
  M_SUBJECT,
  M_BUYER_NAME,
  M_BUYER_TAX_ID,
  M_BUYER_EMAIL,
  M_TOTAL_AMOUNT,
  M_NOTE,
  M_ITEMS,
  M_INVOICE_NUMBER,
  M_LOCAL_PDF_PATH,
  M_LOCAL_PATH,
  M_FAILURE_REASON,
  M_CREATED_AT,
  M_FINISHED_AT,
  M_UPDATED_AT,
  MEMBER_COUNT
};
constexpr std::array<std::string_view, MEMBER_COUNT> MEMBER_NAMES = {
    "task_id",        "status",     "invoice_subject", "buyer_name",     "buyer_tax_id",   "buyer_email",
    "total_amount",   "note",       "items",           "invoice_number", "local_pdf_path", "local_path",
    "failure_reason", "created_at", "finished_at",     "updated_at"};

enum SubjectMember : std::size_t { S_NAME, S_TAX_ID, S_PROVINCE, S_BANK_NAME, S_BANK_ACCOUNT, SUBJECT_MEMBER_COUNT };
constexpr std::array<std::string_view, SUBJECT_MEMBER_COUNT> SUBJECT_MEMBER_NAMES = {"name", "tax_id", "province",
                                                                                     "bank_name", "bank_account"};

// The members of `obj` named in `names`, in one pass over the object (a pull
// holds thousands of objects); null for a missing member.
template <std::size_t N>
std::array<const Json*, N> find_members(const Json& obj, const std::array<std::string_view, N>& names) {
  std::array<const Json*, N> found{};
  if (!obj.is_object()) return found;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    for (std::size_t m = 0; m < N; ++m)
      if (key.size() == names[m].size() && key.front() == names[m].front() && key == names[m]) {
        found[m] = &it.value();
        break;
      }
  }
  return found;
}

// A member's text as json_text reads it, viewed in place when it is a text
// and made into `own` otherwise.
std::string_view text_in(const Json* value, std::string& own) {
  if (!value || value->is_null() || value->is_discarded()) return "";
  if (value->is_string()) return value->get_ref<const std::string&>();
  own = dump_json(*value);
  return own;
}

// A task object from the service, read as the merge needs it. The texts view
// the object itself or `own`, so it is read in place and never moved.
struct TaskObject {
  std::string_view task_id, status;
  std::string_view buyer_name, buyer_tax_id, buyer_email, total_amount, note;
  const Json* items = nullptr;  // null: no lines ("[]")
  std::string_view subject_id, subject_name, subject_tax_id, subject_province, subject_bank_name, subject_bank_account;
  std::string_view invoice_number, local_pdf_path, failure_reason;
  std::string_view created_at, finished_at, updated_at;
  std::array<std::string, std::size_t{MEMBER_COUNT} + SUBJECT_MEMBER_COUNT + 1> own;
  mutable std::optional<std::string> items_json;  // the lines' text, made when first needed

  TaskObject() = default;
  TaskObject(const TaskObject&) = delete;
  TaskObject& operator=(const TaskObject&) = delete;
};

void read_task_object(const Json& obj, TaskObject& t) {
  const auto m = find_members(obj, MEMBER_NAMES);
  auto text = [&](Member member) { return text_in(m[member], t.own[member]); };
  t.task_id = text(M_TASK_ID);
  if (trim_ascii_ideographic(t.task_id).empty()) throw StoreInputError("任务缺少 task_id");
  t.status = text(M_STATUS);
  if (t.status.empty() || !is_task_status(t.status)) t.status = "pending";
  static const Json no_subject = Json::object();
  const auto sm = find_members(m[M_SUBJECT] ? *m[M_SUBJECT] : no_subject, SUBJECT_MEMBER_NAMES);
  auto subject_text = [&](SubjectMember member) {
    return text_in(sm[member], t.own[std::size_t{MEMBER_COUNT} + member]);
  };
  t.subject_name = subject_text(S_NAME);
  t.subject_tax_id = subject_text(S_TAX_ID);
  t.subject_province = subject_text(S_PROVINCE);
  t.subject_bank_name = subject_text(S_BANK_NAME);
  t.subject_bank_account = subject_text(S_BANK_ACCOUNT);
  t.own.back() = invoice_subject_id_from_payload(obj);
  t.subject_id = t.own.back();
  t.buyer_name = text(M_BUYER_NAME);
  t.buyer_tax_id = text(M_BUYER_TAX_ID);
  t.buyer_email = text(M_BUYER_EMAIL);
  t.total_amount = text(M_TOTAL_AMOUNT);
  t.note = text(M_NOTE);
  if (m[M_ITEMS] && !m[M_ITEMS]->is_null()) t.items = m[M_ITEMS];
  t.invoice_number = text(M_INVOICE_NUMBER);
  t.local_pdf_path = m[M_LOCAL_PDF_PATH] ? text(M_LOCAL_PDF_PATH) : text(M_LOCAL_PATH);
  t.failure_reason = text(M_FAILURE_REASON);
  if (utf8_prefix(t.failure_reason, MAX_ERROR_CHARS).size() < t.failure_reason.size()) {
    t.own[M_FAILURE_REASON] = utf8_prefix(t.failure_reason, MAX_ERROR_CHARS);
    t.failure_reason = t.own[M_FAILURE_REASON];
  }
  t.created_at = text(M_CREATED_AT);
  if (t.created_at.empty()) {
    t.own[M_CREATED_AT] = now_iso();
    t.created_at = t.own[M_CREATED_AT];
  }
  t.finished_at = text(M_FINISHED_AT);
  t.updated_at = text(M_UPDATED_AT);
  if (t.updated_at.empty()) t.updated_at = t.finished_at.empty() ? t.created_at : t.finished_at;
}

// The text of the copy's lines as the store keeps it.
std::string_view items_text(const TaskObject& t) {
  if (!t.items) return "[]";
  if (!t.items_json) t.items_json = dump_json(*t.items);
  return *t.items_json;
}

// Whether a value's text as dump_json writes it equals a stored text, found
// while the serializer writes instead of building the text: an idle pull
// compares the lines of thousands of tasks.
class DumpComparer {
 public:
  DumpComparer() : sink_(std::make_shared<Sink>()), serializer_(sink_, ' ', Json::error_handler_t::replace) {}

  bool equals(const Json& value, std::string_view text) {
    sink_->expected = text;
    sink_->pos = 0;
    sink_->equal = true;
    serializer_.dump(value, false, false, 0);
    return sink_->equal && sink_->pos == text.size();
  }

 private:
  struct Sink : nlohmann::detail::output_adapter_protocol<char> {
    std::string_view expected;
    std::size_t pos = 0;
    bool equal = true;
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t n) override {
      if (equal && (pos + n > expected.size() || expected.compare(pos, n, std::string_view(s, n)) != 0)) equal = false;
      pos += n;
    }
  };
  std::shared_ptr<Sink> sink_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace

Json to_json(const TaskRecord& t) {
  Json j = Json::object();
  j["task_id"] = t.task_id;
  j["buyer_name"] = t.buyer_name;
  j["buyer_tax_id"] = t.buyer_tax_id;
  j["buyer_email"] = t.buyer_email;
  j["total_amount"] = t.total_amount;
  j["status"] = t.status;
  j["sync_status"] = t.sync_status;
  j["invoice_subject_id"] = t.invoice_subject_id;
  j["invoice_subject_name"] = t.invoice_subject_name;
  j["invoice_subject_tax_id"] = t.invoice_subject_tax_id;
  j["invoice_subject_province"] = t.invoice_subject_province;
  j["invoice_subject_bank_name"] = t.invoice_subject_bank_name;
  j["invoice_subject_bank_account"] = t.invoice_subject_bank_account;
  j["items"] = t.items;
  j["note"] = t.note;
  j["invoice_number"] = t.invoice_number;
  j["local_pdf_path"] = t.local_pdf_path;
  j["failure_reason"] = t.failure_reason;
  j["finished_at"] = t.finished_at;
  j["created_at"] = t.created_at;
  j["updated_at"] = t.updated_at;
  return j;
}

// ---------------------------------------------------------------------------
// merge and events

namespace {

// A stored task row by column position; NULL reads as "".
using TaskRow = std::array<std::string, TASK_COLUMN_COUNT>;

// Tasks per write transaction of a list merge: short enough that other
// writers (the GUI's edits, the runner) get the lock between chunks.
constexpr std::size_t MERGE_CHUNK = 500;

// The values a merge leaves in a row: each the stored text or one of the copy's.
using TaskRowView = std::array<std::string_view, TASK_COLUMN_COUNT>;

void set_details(TaskRowView& row, const TaskObject& t, std::string_view items) {
  row[C_BUYER_NAME] = t.buyer_name;
  row[C_BUYER_TAX_ID] = t.buyer_tax_id;
  row[C_BUYER_EMAIL] = t.buyer_email;
  row[C_TOTAL_AMOUNT] = t.total_amount;
  row[C_NOTE] = t.note;
  row[C_ITEMS_JSON] = items;
  row[C_SUBJECT_ID] = t.subject_id;
  row[C_SUBJECT_NAME] = t.subject_name;
  row[C_SUBJECT_TAX_ID] = t.subject_tax_id;
  row[C_SUBJECT_PROVINCE] = t.subject_province;
  row[C_SUBJECT_BANK_NAME] = t.subject_bank_name;
  row[C_SUBJECT_BANK_ACCOUNT] = t.subject_bank_account;
  row[C_FINISHED_AT] = t.finished_at;
  row[C_CREATED_AT] = t.created_at;
  row[C_UPDATED_AT] = t.updated_at;
}

// The row the merge leaves: the stored one with the first matching rule
// applied (unsent edits, finished copy, revival, details only).
TaskRowView merged_row(const TaskRowView& stored, const TaskObject& t, bool issuing, std::string_view items) {
  TaskRowView row = stored;
  const bool server_finished = is_terminal_task_status(t.status);
  // Unsent local edits win over a waiting copy.
  if (in_set(stored[C_SYNC_STATUS], EDIT_PENDING_SYNC_STATUSES) && !server_finished) return row;
  if (server_finished) {
    // The status follows the service; an invoice number or PDF path that its
    // copy lacks stays, since it records an invoice that exists.
    row[C_STATUS] = t.status;
    row[C_SYNC_STATUS] = "synced";
    row[C_FAILURE_REASON] = t.failure_reason;
    if (!t.invoice_number.empty()) row[C_INVOICE_NUMBER] = t.invoice_number;
    if (!t.local_pdf_path.empty()) row[C_LOCAL_PDF_PATH] = t.local_pdf_path;
    row[C_ISSUE_UNCONFIRMED] = "";
  } else if (stored[C_STATUS] == "failed" || (stored[C_STATUS] == "running" && !issuing)) {
    row[C_STATUS] = "pending";
    row[C_SYNC_STATUS] = "local";
    // A marked task keeps its reason: it tells the merchant the invoice may exist.
    if (stored[C_ISSUE_UNCONFIRMED] != "1") row[C_FAILURE_REASON] = "";
  }
  set_details(row, t, items);
  return row;
}

TaskRowView inserted_row(const TaskObject& t) {
  TaskRowView row;
  row[C_TASK_ID] = t.task_id;
  row[C_STATUS] = t.status;
  row[C_SYNC_STATUS] = is_terminal_task_status(t.status) ? "synced" : "local";
  row[C_INVOICE_NUMBER] = t.invoice_number;
  row[C_LOCAL_PDF_PATH] = t.local_pdf_path;
  row[C_FAILURE_REASON] = t.failure_reason;
  set_details(row, t, items_text(t));
  return row;
}

TaskRow owned(const TaskRowView& view) {
  TaskRow row;
  for (std::size_t c = 0; c < TASK_COLUMN_COUNT; ++c) row[c] = std::string(view[c]);
  return row;
}

TaskRowView view_of(const TaskRow& row) {
  TaskRowView view;
  for (std::size_t c = 0; c < TASK_COLUMN_COUNT; ++c) view[c] = row[c];
  return view;
}

// Writes a new row (every column but the mark, which starts empty).
void insert_task_row(db::Connection& db, const TaskRowView& row) {
  std::string columns, marks;
  std::vector<db::Param> params;
  for (std::size_t c = 0; c < C_ISSUE_UNCONFIRMED; ++c) {
    columns += (c ? ", " : "") + std::string(TASK_COLUMN_NAMES[c]);
    marks += c ? ", ?" : "?";
    params.emplace_back(row[c]);
  }
  db.execute("INSERT INTO invoice_tasks (" + columns + ") VALUES (" + marks + ")", std::move(params));
}

// Most columns a merge leaves view the stored text itself: equal at once.
bool same_text(std::string_view a, std::string_view b) { return a.data() == b.data() ? a.size() == b.size() : a == b; }

bool differs(const TaskRowView& a, const TaskRowView& b) {
  for (std::size_t c = 0; c < TASK_COLUMN_COUNT; ++c)
    if (!same_text(a[c], b[c])) return true;
  return false;
}

// Writes the columns in which `row` differs from `stored`; false when none does.
bool update_task_row(db::Connection& db, const TaskRowView& stored, const TaskRowView& row) {
  std::string sets;
  std::vector<db::Param> params;
  for (std::size_t c = C_TASK_ID + 1; c < TASK_COLUMN_COUNT; ++c) {
    if (same_text(row[c], stored[c])) continue;
    // Column names come from the fixed list; the values are bound.
    sets += (sets.empty() ? "" : ", ") + std::string(TASK_COLUMN_NAMES[c]) + " = ?";
    params.emplace_back(row[c]);
  }
  if (sets.empty()) return false;
  params.emplace_back(row[C_TASK_ID]);
  db.execute("UPDATE invoice_tasks SET " + sets + " WHERE task_id = ?", std::move(params));
  return true;
}

// A pull that brings nothing new leaves every row exactly as it is, so it
// writes nothing: each task is compared with its stored row, read in place in
// the same write transaction, and only the columns the merge changes are
// written. A task listed once is compared while its row is read; a new task,
// and one the list holds more than once, are merged after, in list order.
void merge_chunk(const ClientStore& store, const std::deque<TaskObject>& tasks, TaskMergeResult& result) {
  if (tasks.empty()) return;
  std::unordered_map<std::string_view, std::size_t> position;  // id -> place in the chunk
  std::vector<bool> repeated(tasks.size(), false);
  Json ids = Json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto [it, first] = position.emplace(tasks[i].task_id, i);
    if (first) {
      ids.push_back(tasks[i].task_id);
    } else {
      repeated[it->second] = repeated[i] = true;
    }
  }
  auto tx = store.connection(db::TxMode::Write);
  auto& db = tx.db();
  std::vector<bool> compared(tasks.size(), false);
  std::vector<std::pair<TaskRow, TaskRow>> changed;     // (stored, merged) of tasks listed once
  std::unordered_map<std::string_view, TaskRow> later;  // stored rows of repeated tasks
  DumpComparer lines;
  auto compare = [&](const std::vector<std::string_view>& texts) {
    TaskRowView stored;
    std::copy_n(texts.begin(), TASK_COLUMN_COUNT, stored.begin());
    const std::size_t i = position.at(stored[C_TASK_ID]);
    compared[i] = true;
    const TaskObject& t = tasks[i];
    if (repeated[i]) {
      later.emplace(t.task_id, owned(stored));
      return;
    }
    const bool issuing = stored[C_STATUS] == "running" && store.task_issuing(t.task_id);
    // Lines that read as stored keep the stored text, so nothing is made.
    const std::string_view items =
        t.items && lines.equals(*t.items, stored[C_ITEMS_JSON]) ? stored[C_ITEMS_JSON] : items_text(t);
    const TaskRowView merged = merged_row(stored, t, issuing, items);
    if (differs(merged, stored)) changed.emplace_back(owned(stored), owned(merged));
  };
  db.query_each_text("SELECT " + TASK_COLUMNS + " FROM invoice_tasks WHERE task_id IN (SELECT value FROM json_each(?))",
                     {dump_json(ids)}, compare);
  int written = 0;
  for (const auto& [stored, merged] : changed) written += update_task_row(db, view_of(stored), view_of(merged));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (compared[i] && !repeated[i]) continue;
    const TaskObject& t = tasks[i];
    auto it = later.find(t.task_id);
    if (it == later.end()) {
      const TaskRowView row = inserted_row(t);
      insert_task_row(db, row);
      later.emplace(t.task_id, owned(row));
      result.inserted.emplace_back(t.task_id);
      ++written;
      continue;
    }
    const TaskRowView stored = view_of(it->second);
    const bool issuing = stored[C_STATUS] == "running" && store.task_issuing(t.task_id);
    const TaskRowView merged = merged_row(stored, t, issuing, items_text(t));
    if (update_task_row(db, stored, merged)) {
      it->second = owned(merged);  // the next copy of this id merges against it
      ++written;
    }
  }
  tx.commit();
  result.written += written;
}

}  // namespace

void ClientStore::upsert_invoice_task(const Json& task) const {
  std::deque<TaskObject> one(1);
  read_task_object(task, one.front());
  TaskMergeResult result;
  merge_chunk(*this, one, result);
}

TaskMergeResult ClientStore::merge_invoice_tasks(const Json& tasks) const {
  TaskMergeResult result;
  if (!tasks.is_array()) return result;
  std::deque<TaskObject> chunk;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    chunk.emplace_back();
    try {
      read_task_object(tasks[i], chunk.back());
      result.merged.emplace_back(chunk.back().task_id);
    } catch (const StoreInputError&) {
      chunk.pop_back();
      ++result.skipped;  // left out; the caller reports how many
    }
    if (chunk.size() == MERGE_CHUNK || i + 1 == tasks.size()) {
      merge_chunk(*this, chunk, result);
      chunk.clear();
    }
  }
  return result;
}

std::vector<std::string> ClientStore::upsert_invoice_tasks(const Json& tasks) const {
  return merge_invoice_tasks(tasks).merged;
}

bool ClientStore::apply_task_event(const Json& event) const {
  std::string task_id = trim_ascii_ideographic(json_text(event, "task_id"));
  std::string status = trim_ascii_ideographic(json_text(event, "status"));
  if (task_id.empty() || !is_task_status(status)) return false;
  std::string updated_at = json_text(event, "updated_at");
  if (updated_at.empty()) updated_at = now_iso();
  std::string finished_at = json_text(event, "finished_at");
  std::string invoice_number = json_text(event, "invoice_number");
  std::string failure_reason = utf8_prefix(json_text(event, "failure_reason"), MAX_ERROR_CHARS);
  bool event_finished = is_terminal_task_status(status);

  auto tx = connection(db::TxMode::Write);
  auto& db = tx.db();
  auto row = db.query_one("SELECT status, sync_status FROM invoice_tasks WHERE task_id = ?", {task_id});
  if (!row) return false;
  if (!event_finished) {
    if (in_set(row->text("sync_status"), EDIT_PENDING_SYNC_STATUSES)) return false;
    if (is_terminal_task_status(row->text("status"))) return false;
    if (row->text("status") == "running" && task_issuing(task_id)) return false;
    db.execute("UPDATE invoice_tasks SET status = ?, updated_at = ? WHERE task_id = ?", {status, updated_at, task_id});
  } else {
    db.execute(
        "UPDATE invoice_tasks SET status = ?, updated_at = ?, sync_status = 'synced', finished_at = ?, "
        "issue_unconfirmed = '', failure_reason = ?, invoice_number = CASE WHEN ? <> '' THEN ? ELSE invoice_number END "
        "WHERE task_id = ?",
        {status, updated_at, finished_at, failure_reason, invoice_number, invoice_number, task_id});
  }
  tx.commit();
  return true;
}

// ---------------------------------------------------------------------------
// lists

std::vector<TaskRecord> ClientStore::list_pending_tasks(std::string_view subject_id) const {
  return read_tasks(*this,
                    std::string("SELECT ") + TASK_COLUMNS +
                        " FROM invoice_tasks WHERE status = 'pending' AND (? = '' OR invoice_subject_id = ?)"
                        " ORDER BY created_at ASC, rowid ASC",
                    {subject_id, subject_id});
}

std::vector<TaskRecord> ClientStore::list_all_tasks(std::string_view subject_id) const {
  return read_tasks(*this,
                    std::string("SELECT ") + TASK_COLUMNS +
                        " FROM invoice_tasks WHERE (? = '' OR invoice_subject_id = ?)"
                        " ORDER BY created_at DESC, updated_at DESC, rowid DESC",
                    {subject_id, subject_id});
}

// The section reads every waiting row after each pass that wrote a task: only the columns
// it shows, read in place, and only the three members of the lines it shows.
std::vector<WaitingTaskRow> ClientStore::list_waiting_tasks(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Read);
  std::vector<WaitingTaskRow> out;
  tx->query_each_text(
      "SELECT task_id, buyer_name, buyer_email, total_amount, status, failure_reason, issue_unconfirmed, items_json"
      " FROM invoice_tasks WHERE status IN ('pending', 'running') AND (? = '' OR invoice_subject_id = ?)"
      " ORDER BY created_at DESC, updated_at DESC, rowid DESC",
      {subject_id, subject_id}, [&](const std::vector<std::string_view>& c) {
        out.push_back({std::string(c[0]), std::string(c[1]), std::string(c[2]), std::string(c[3]), std::string(c[4]),
                       std::string(c[5]), c[6] == "1", sd::read_stored_line_fields(c[7])});
      });
  tx.commit();
  return out;
}

std::vector<std::string> ClientStore::list_pending_task_ids(std::string_view subject_id) const {
  auto tx = connection(db::TxMode::Read);
  std::vector<std::string> ids;
  tx->query_each(
      "SELECT task_id FROM invoice_tasks INDEXED BY invoice_tasks_pending_ids"
      " WHERE status = 'pending' AND (? = '' OR invoice_subject_id = ?) ORDER BY created_at ASC, rowid ASC",
      {subject_id, subject_id}, [&](db::Row& r) { ids.push_back(r.take_text_at(0)); });
  tx.commit();
  return ids;
}

void sd::ensure_history_order_index(db::Connection& db) { db.exec_script(HISTORY_ORDER_INDEX); }

// The waiting lists read a few rows of a large, mostly finished table. The
// reconcile of every pass reads only the pending ids, in pending order: an
// index that holds them answers without visiting the rows.
void sd::ensure_task_status_index(db::Connection& db) {
  db.exec_script(
      "CREATE INDEX IF NOT EXISTS invoice_tasks_status ON invoice_tasks (status, created_at);"
      "CREATE INDEX IF NOT EXISTS invoice_tasks_pending_ids ON invoice_tasks "
      "(status, created_at, invoice_subject_id, task_id)");
}

std::vector<TaskRecord> ClientStore::list_history_tasks(std::string_view subject_id) const {
  return read_tasks(
      *this,
      std::string("SELECT ") + TASK_COLUMNS + " FROM invoice_tasks" + history_where("buyer_name") + HISTORY_ORDER,
      {subject_id, subject_id, "", ""});
}

int ClientStore::count_history_tasks(std::string_view subject_id, std::string_view search_field,
                                     std::string_view keyword) const {
  std::string kw = trim_ascii_ideographic(keyword);
  auto tx = connection(db::TxMode::Read);
  auto row = tx->query_one("SELECT count(*) AS n FROM invoice_tasks" + history_where(search_field),
                           {subject_id, subject_id, kw, kw});
  tx.commit();
  return row ? static_cast<int>(row->integer("n")) : 0;
}

std::vector<TaskRecord> ClientStore::list_history_tasks_page(std::string_view subject_id, std::string_view search_field,
                                                             std::string_view keyword, int page, int page_size) const {
  if (page_size <= 0) page_size = 20;
  page_size = std::clamp(page_size, 1, 200);
  if (page <= 0) page = 1;
  std::string kw = trim_ascii_ideographic(keyword);
  long long offset = static_cast<long long>(page - 1) * page_size;
  return read_tasks(*this,
                    std::string("SELECT ") + TASK_COLUMNS + " FROM invoice_tasks" + history_where(search_field) +
                        HISTORY_ORDER + " LIMIT ? OFFSET ?",
                    {subject_id, subject_id, kw, kw, page_size, offset});
}

void ClientStore::for_each_history_task(std::string_view subject_id, std::string_view search_field,
                                        std::string_view keyword,
                                        const std::function<void(TaskRecord&& task)>& fn) const {
  std::string kw = trim_ascii_ideographic(keyword);
  auto tx = connection(db::TxMode::Read);
  tx->query_each(
      std::string("SELECT ") + TASK_COLUMNS + " FROM invoice_tasks" + history_where(search_field) + HISTORY_ORDER,
      {subject_id, subject_id, kw, kw}, [&](db::Row& row) { fn(task_from_row(row)); });
  tx.commit();
}

std::optional<TaskRecord> ClientStore::get_task(std::string_view task_id) const {
  auto tx = connection(db::TxMode::Read);
  auto row = tx->query_one(std::string("SELECT ") + TASK_COLUMNS + " FROM invoice_tasks WHERE task_id = ?", {task_id});
  tx.commit();
  if (!row) return std::nullopt;
  return task_from_row(*row);
}

std::vector<TaskRecord> ClientStore::list_unsynced_tasks() const {
  return read_tasks(*this, std::string("SELECT ") + TASK_COLUMNS +
                               " FROM invoice_tasks WHERE sync_status IN ('pending_sync', 'sync_failed', "
                               "'pending_edit_sync', 'edit_sync_failed') ORDER BY updated_at ASC, rowid ASC LIMIT 10");
}

// ---------------------------------------------------------------------------
// local transitions

namespace {

// (database file, task id) of every task being issued in this process.
std::mutex issuing_mutex;
std::set<std::pair<std::string, std::string>> issuing_tasks;

}  // namespace

void ClientStore::set_task_issuing(std::string_view task_id, bool issuing) const {
  std::pair<std::string, std::string> key{db_path_.lexically_normal().string(), std::string(task_id)};
  std::lock_guard lock(issuing_mutex);
  if (issuing)
    issuing_tasks.insert(std::move(key));
  else
    issuing_tasks.erase(key);
}

bool ClientStore::task_issuing(std::string_view task_id) const {
  std::pair<std::string, std::string> key{db_path_.lexically_normal().string(), std::string(task_id)};
  std::lock_guard lock(issuing_mutex);
  return issuing_tasks.count(key) > 0;
}

void ClientStore::mark_task_running(std::string_view task_id) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute("UPDATE invoice_tasks SET status = 'running', updated_at = ? WHERE task_id = ?", {now_iso(), task_id});
  tx.commit();
}

void ClientStore::mark_task_success(std::string_view task_id, std::string_view invoice_number,
                                    std::string_view pdf_path) const {
  auto now = now_iso();
  auto tx = connection(db::TxMode::Write);
  tx->execute(
      "UPDATE invoice_tasks SET status = 'success', sync_status = 'pending_sync', failure_reason = '', "
      "issue_unconfirmed = '', invoice_number = ?, local_pdf_path = ?, finished_at = ?, updated_at = ? "
      "WHERE task_id = ?",
      {invoice_number, pdf_path, now, now, task_id});
  tx.commit();
}

void ClientStore::mark_task_failed(std::string_view task_id, std::string_view reason) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute(
      "UPDATE invoice_tasks SET status = 'failed', sync_status = 'pending_sync', failure_reason = ?, updated_at = ? "
      "WHERE task_id = ?",
      {utf8_prefix(reason, MAX_ERROR_CHARS), now_iso(), task_id});
  tx.commit();
}

void ClientStore::mark_task_retry_pending(std::string_view task_id, std::string_view reason) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute(
      "UPDATE invoice_tasks SET status = 'pending', sync_status = 'local', failure_reason = ?, updated_at = ? "
      "WHERE task_id = ?",
      {utf8_prefix(reason, MAX_ERROR_CHARS), now_iso(), task_id});
  tx.commit();
}

void ClientStore::mark_task_issue_unconfirmed(std::string_view task_id, std::string_view reason,
                                              std::string_view invoice_number, std::string_view pdf_path) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute(
      "UPDATE invoice_tasks SET status = 'pending', sync_status = 'local', issue_unconfirmed = '1', "
      "failure_reason = ?, invoice_number = CASE WHEN ? <> '' THEN ? ELSE invoice_number END, "
      "local_pdf_path = CASE WHEN ? <> '' THEN ? ELSE local_pdf_path END, updated_at = ? WHERE task_id = ?",
      {utf8_prefix(reason, MAX_ERROR_CHARS), invoice_number, invoice_number, pdf_path, pdf_path, now_iso(), task_id});
  tx.commit();
}

void ClientStore::mark_task_submitting(std::string_view task_id, std::string_view reason) const {
  auto tx = connection(db::TxMode::Write);
  tx->execute("UPDATE invoice_tasks SET issue_unconfirmed = '1', failure_reason = ?, updated_at = ? WHERE task_id = ?",
              {utf8_prefix(reason, MAX_ERROR_CHARS), now_iso(), task_id});
  tx.commit();
}

bool ClientStore::clear_task_issue_unconfirmed(std::string_view task_id) const {
  auto tx = connection(db::TxMode::Write);
  // Only a task still marked: one the service has finished meanwhile stays finished.
  const int changed = tx->execute(
      "UPDATE invoice_tasks SET status = 'pending', sync_status = 'local', issue_unconfirmed = '', "
      "failure_reason = '', invoice_number = '', local_pdf_path = '', finished_at = '', updated_at = ? "
      "WHERE task_id = ? AND issue_unconfirmed = '1'",
      {now_iso(), task_id});
  tx.commit();
  return changed > 0;
}

namespace {

// The marks of an upload: with read_updated_at, only a row still as the
// upload read it is marked, so a change saved meanwhile is neither lost nor
// reported as sent.
bool mark_upload(const ClientStore& store, std::string_view set_clause, std::vector<db::Param> params,
                 std::string_view task_id, std::string_view read_updated_at) {
  std::string sql = "UPDATE invoice_tasks SET " + std::string(set_clause) + " WHERE task_id = ?";
  params.emplace_back(task_id);
  if (!read_updated_at.empty()) {
    sql += " AND updated_at = ?";
    params.emplace_back(read_updated_at);
  }
  auto tx = store.connection(db::TxMode::Write);
  int changed = tx->execute(sql, std::move(params));
  tx.commit();
  return changed > 0;
}

}  // namespace

bool ClientStore::mark_task_synced(std::string_view task_id, std::string_view read_updated_at) const {
  return mark_upload(*this, "sync_status = 'synced', updated_at = ?", {now_iso()}, task_id, read_updated_at);
}

bool ClientStore::mark_task_sync_failed(std::string_view task_id, std::string_view error,
                                        std::string_view read_updated_at) const {
  return mark_upload(*this, "sync_status = 'sync_failed', failure_reason = ?, updated_at = ?",
                     {utf8_prefix(error, MAX_ERROR_CHARS), now_iso()}, task_id, read_updated_at);
}

bool ClientStore::mark_task_edit_sync_failed(std::string_view task_id, std::string_view error,
                                             std::string_view read_updated_at) const {
  return mark_upload(*this, "sync_status = 'edit_sync_failed', failure_reason = ?, updated_at = ?",
                     {utf8_prefix(error, MAX_ERROR_CHARS), now_iso()}, task_id, read_updated_at);
}

void ClientStore::update_task_fields(std::string_view task_id, const Json& fields, bool mark_pending_sync) const {
  std::string sets;
  std::vector<std::string> values;
  if (fields.is_object()) {
    for (auto field : TASK_EDITABLE_FIELDS) {
      auto it = fields.find(field);
      if (it == fields.end()) continue;
      // Column names come from the fixed list; the values are bound.
      sets += std::string(field) + " = ?, ";
      values.push_back(it->is_string() ? it->get<std::string>() : dump_json(*it));
    }
  }
  if (values.empty()) return;
  if (mark_pending_sync) sets += "sync_status = 'pending_edit_sync', failure_reason = '', ";
  sets += "updated_at = ?";
  std::vector<db::Param> params(values.begin(), values.end());
  std::string now = now_iso();
  params.emplace_back(now);
  params.emplace_back(task_id);
  auto tx = connection(db::TxMode::Write);
  tx->execute("UPDATE invoice_tasks SET " + sets + " WHERE task_id = ?", std::move(params));
  tx.commit();
}

void ClientStore::update_task_status(std::string_view task_id, std::string_view status) const {
  std::string now = now_iso();
  if (status == "success") {
    auto tx = connection(db::TxMode::Write);
    tx->execute(
        "UPDATE invoice_tasks SET status = 'success', sync_status = 'pending_sync', issue_unconfirmed = '', "
        "finished_at = ?, updated_at = ? WHERE task_id = ?",
        {now, now, task_id});
    tx.commit();
  } else if (status == "pending") {
    auto tx = connection(db::TxMode::Write);
    tx->execute("UPDATE invoice_tasks SET status = 'pending', finished_at = '', updated_at = ? WHERE task_id = ?",
                {now, task_id});
    tx.commit();
  } else {
    throw StoreInputError("不支持的状态: " + std::string(status));
  }
}

}  // namespace kavori
