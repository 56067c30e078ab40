// kavori-e2e-harness: the road of one invoice across the real programs, with
// nobody at the keyboard. It starts kavori-sandbox (service and simulated tax
// site), an aiosmtpd server with SMTPS and a throwaway CA, and the merchant's
// Chromium (headless, through the CHROME_PATH wrapper); it builds the client's
// window exactly as kavori-client's main does and drives it through its own
// widgets: typing, ticking and clicking the real buttons with QTest.
//
// One line per stage; the first stage that fails ends the run with exit
// code 1 (2 for a bad command line). Every wait is bounded.
#include "browser/browser.hpp"
#include "browser/devtools_http.hpp"
#include "core/platform.hpp"
#include "invoicing/browser_manager.hpp"
#include "store/client_store.hpp"
#include "support/chromium_process.hpp"
#include "support/sandbox_process.hpp"
#include "support/smtp_server.hpp"
#include "ui/main_window.hpp"
#include "ui/prompter.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDate>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>
#include <QUrl>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program. The Chromium start hands it to
// posix_spawn, so the variables that the services stage sets with setenv reach the wrapper.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kavori::e2e {
namespace {

// -- the customer and the merchant ------------------------------------------

constexpr const char* DEMO_USER = "demo";
constexpr const char* DEMO_PASSWORD = "kavori-demo";
// Serves twice: it ends the path of the scan page, and it is the key by which the submitted
// request is found again in the sandbox's list.
constexpr const char* QRCODE_ID = "qr-demo-1";
// The name is the key for finding this buyer's table rows and invoice, so the three buyers of the
// run need different names; a shared one would let a stage pick up another stage's row.
constexpr const char* BUYER_NAME = "安徽端到端测试有限公司";
constexpr const char* BUYER_TAX_ID = "91340100E2E000001X";
constexpr const char* BUYER_EMAIL = "finance@buyer-e2e.cn";
constexpr const char* TOTAL_AMOUNT = "188.00";
// The buyer the merchant types into the manual-entry section.
constexpr const char* MANUAL_BUYER_NAME = "安徽手工录入测试有限公司";
constexpr const char* MANUAL_BUYER_TAX_ID = "91340100E2E000002X";
constexpr const char* MANUAL_UNIT_PRICE = "66.00";
// The buyer whose invoice the tax site issues without answering.
constexpr const char* SECOND_BUYER_NAME = "芜湖端到端待确认有限公司";
constexpr const char* SECOND_BUYER_TAX_ID = "91340200E2E000003X";
// The same address and code configure the SMTP test server and are typed into the settings form,
// so the mail stage can compare the login the server saw with MAILBOX. Both go through
// QTest::keyClicks and therefore have to stay ASCII.
constexpr const char* MAILBOX = "merchant@example.com";
constexpr const char* MAILBOX_CODE = "auth-code-123";

// -- reporting ---------------------------------------------------------------

struct StageFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Filled by main from the command line. Both paths are made absolute there, and the run does not
// start while either is empty.
struct Options {
  fs::path artifacts;  // screenshots, client data, sandbox state, logs
  fs::path chrome_wrapper;
  // main raises values below 1.0 to 1.0, so the option can lengthen the waits but not shorten
  // them.
  double wait_scale = 1.0;  // stretches every bound (slow machines)
  bool verbose = false;
  bool official = false;  // the service's mail channel instead of the own mailbox
};

// Prints the progress lines. begin() has to come before pass() or report_failure(), because it
// sets the number and name they print and starts the clock they read.
class Stages {
 public:
  explicit Stages(int total) : total_(total) {}

  void begin(const std::string& name) {
    ++index_;
    name_ = name;
    timer_.start();
  }
  void pass(const std::string& detail) {
    std::printf("e2e [%2d/%d] %-22s ok    %5.1f s  %s\n", index_, total_, name_.c_str(), timer_.elapsed() / 1000.0,
                detail.c_str());
    // stdout is block-buffered when it goes to a pipe or a file; without the flush a reader would
    // not see a finished stage until much later.
    std::fflush(stdout);
  }
  // Reports under the stage begun last and does nothing more; ending the run is the work of the
  // exception that led here.
  void report_failure(const std::string& why) {
    std::printf("e2e [%2d/%d] %-22s FAIL  %5.1f s  %s\n", index_, total_, name_.c_str(), timer_.elapsed() / 1000.0,
                why.c_str());
    std::fflush(stdout);
  }
  const std::string& name() const { return name_; }

 private:
  int total_;
  int index_ = 0;
  std::string name_;
  QElapsedTimer timer_;
};

// Leaves the stage by an exception that Run::execute() catches. Being noreturn, it lets callers
// use a pointer straight after a line such as "if (!x) fail(...)".
[[noreturn]] void fail(const std::string& why) { throw StageFailed(why); }

std::string qs_to_std(const QString& s) { return s.toStdString(); }

// Processes GUI events until pred holds or the bound runs out.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // The predicate is asked once more after the deadline, so a change made by the last round of
    // events still counts as success. The clock is not looked at while the predicate itself runs,
    // so a slow one can stretch the bound.
    if (t.elapsed() > bound.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 25);
    // qWait goes on handling events while it waits. A plain sleep here would hold up the client's
    // timers and queued signals, which run on this same thread.
    QTest::qWait(25);
  }
  return true;
}

// -- widgets, found the way a person finds them: by name or by text ----------

template <class W>
std::vector<W*> visible_children(QWidget* root) {
  std::vector<W*> out;
  if (!root) return out;
  for (W* w : root->findChildren<W*>()) {
    // isVisibleTo asks whether the widget would show if its window did. Widgets on a hidden page
    // drop out, while those in a minimised window stay, which matters because an invoicing run
    // minimises the client.
    if (w->isVisibleTo(root->window())) out.push_back(w);
  }
  return out;
}

// Compares the whole trimmed text and takes the first match among the visible buttons. Null means
// that none matches, or that the button's section is not the one on display, so the section has to
// be opened first.
QAbstractButton* button_with_text(QWidget* root, const QString& text) {
  for (auto* b : visible_children<QAbstractButton>(root)) {
    if (b->text().trimmed() == text) return b;
  }
  return nullptr;
}

// Looks for a part of the text, so the caller has to pass enough of it to be unambiguous: "已选择 1
// 个订单" does not match a label reading "已选择 11 个订单", but "1 个订单" alone would.
QLabel* label_containing(QWidget* root, const QString& text) {
  for (auto* l : visible_children<QLabel>(root)) {
    if (l->text().contains(text)) return l;
  }
  return nullptr;
}

QTreeView* first_tree(QWidget* root) {
  auto trees = visible_children<QTreeView>(root);
  return trees.empty() ? nullptr : trees.front();
}

// The first cell of the row showing the text in any column; invalid when none does.
QModelIndex row_with_text(QTreeView* tree, const QString& text) {
  const QAbstractItemModel* rows = tree ? tree->model() : nullptr;
  // A null tree or a tree without a model gives an invalid index, the same answer as no match, so
  // polling predicates need no check of their own.
  if (!rows) return {};
  for (int r = 0; r < rows->rowCount(); ++r) {
    for (int c = 0; c < rows->columnCount(); ++c) {
      // Compares the displayed text for equality and looks at top-level rows only. The index
      // returned is a plain QModelIndex, which is good only until the model changes; after a
      // refresh the row has to be looked up again.
      if (rows->index(r, c).data().toString() == text) return rows->index(r, 0);
    }
  }
  return {};
}

// An invalid row gives an empty string, because the sibling and data of an invalid index are empty
// too.
QString cell_text(const QModelIndex& row, int column) { return row.sibling(row.row(), column).data().toString(); }

// Finding the column by its heading keeps the checks independent of the column order. Returns -1
// when no heading matches. Unlike row_with_text, it needs a tree that has a model.
int column_with_heading(QTreeView* tree, const QString& heading) {
  const QAbstractItemModel* rows = tree->model();
  for (int c = 0; c < rows->columnCount(); ++c) {
    if (rows->headerData(c, Qt::Horizontal).toString() == heading) return c;
  }
  return -1;
}

// The whole text of the section's log box, whatever widget holds it.
QString log_text(QWidget* root) {
  QString text;
  // QPlainTextEdit and QTextEdit do not derive from each other, so both kinds are searched and no
  // box is counted twice. Boxes on hidden pages give nothing, so the section has to be on display.
  for (auto* e : visible_children<QPlainTextEdit>(root)) text += e->toPlainText();
  for (auto* e : visible_children<QTextEdit>(root)) text += e->toPlainText();
  return text;
}

// Types text one press and release per character, as an input method
// delivers Chinese (QTest::keyClicks knows ASCII keys only).
void type_text(QWidget* widget, const QString& text) {
  // The loop goes by UTF-16 unit, so one event pair carries one whole character only within the
  // basic plane, where the Chinese names used here lie. The widget takes the text from the event,
  // which is why the key code can be unknown.
  for (const QChar ch : text) {
    QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
  QCoreApplication::processEvents();
}

void click(QAbstractButton* button) {
  // A mouse click on a disabled button has no effect and gives no error. Failing here names the
  // button at once, where otherwise a later wait would run out with a less useful message.
  if (!button->isEnabled()) fail("button \"" + qs_to_std(button->text()) + "\" is disabled");
  // The click is delivered synchronously: slots connected directly to the button have run by the
  // time this returns. Some stages depend on that and look for the resulting box without waiting.
  QTest::mouseClick(button, Qt::LeftButton);
  QCoreApplication::processEvents();
}

// -- screenshots -------------------------------------------------------------

class Screenshots {
 public:
  explicit Screenshots(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    // An error in the removal is ignored, for instance when the directory does not exist yet.
    // Creating the directory is not optional and throws on failure; it also creates the artifacts
    // directory above it.
    fs::remove_all(dir_, ec);  // only this run's pictures
    fs::create_directories(dir_);
  }

  fs::path take(QWidget* widget, const std::string& name) {
    // Pending layout and paint events are handled first, so the picture shows the state the stage
    // has just checked. A picture that cannot be saved gives a line on stderr and does not fail
    // the stage.
    QCoreApplication::processEvents();
    fs::path path = dir_ / (name + ".png");
    if (widget && !widget->grab().save(QString::fromStdString(path.string()))) {
      std::fprintf(stderr, "e2e: could not save %s\n", path.c_str());
    }
    return path;
  }
  // The tax site's tab as the headless browser renders it.
  void take_tab(int port, const std::string& host_part, const std::string& name) {
    // Uses a DevTools connection of its own, next to the client's. The picture is an extra: a
    // missing tab ends quietly, and an exception becomes a line on stderr instead of a failed
    // stage.
    try {
      auto chrome = browser::Browser::attach("127.0.0.1", port);
      auto tab = chrome.find_tab(host_part);
      if (!tab) return;
      browser::Page page = chrome.page(*tab);
      Json shot = page.send("Page.captureScreenshot", {{"format", "png"}});
      // DevTools returns the picture as base64 text in the field "data"; it is decoded here
      // because the file needs the raw PNG bytes.
      QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(json_text(shot, "data")));
      std::ofstream out(dir_ / (name + ".png"), std::ios::binary);
      out.write(png.constData(), png.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "e2e: no screenshot of the tax site: %s\n", e.what());
    }
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// -- the merchant's Chromium -------------------------------------------------

// Chromium started through the CHROME_PATH wrapper, as the merchant's own
// browser that is already open when the run starts. Stopped with its whole
// process group, together with any Chromium the client started itself (the
// wrapper records every start in the pid file).
class MerchantChromium {
 public:
  MerchantChromium(const fs::path& wrapper, const fs::path& profile, const fs::path& pidfile, int port,
                   std::chrono::milliseconds bound)
      : pidfile_(pidfile) {
    // Without this check, a browser already listening on the port would satisfy the wait loop
    // below at once, and the run would go on with the wrong browser.
    if (browser::devtools_alive("127.0.0.1", port, 500ms))
      fail("something already answers on the DevTools port " + std::to_string(port));
    fs::create_directories(profile);
    std::vector<std::string> args = {wrapper.string(), "--remote-debugging-port=" + std::to_string(port),
                                     "--user-data-dir=" + profile.string(), "about:blank"};
    // The pointers lead into the strings held by args, so args must not change or go out of scope
    // before posix_spawn has returned. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new process group whose number equals its pid. That
    // is why stop() can use pid_ as a group number, and why its signals reach Chromium's helper
    // processes but not the harness.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    const fs::path log = pidfile.parent_path() / "chromium.log";
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 has to point at the log before
    // it is copied to 2, or stderr would follow the harness's own stdout.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // posix_spawn does not search PATH, so the wrapper has to be given as a path; main has made it
    // absolute. The call returns its error number directly and not through errno, hence
    // strerror(rc).
    int rc = posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail("cannot start " + wrapper.string() + ": " + std::strerror(rc));
    QElapsedTimer t;
    t.start();
    while (!browser::devtools_alive("127.0.0.1", port, 500ms)) {
      int status = 0;
      // With WNOHANG, waitpid gives the pid only once the child has ended, and otherwise returns
      // immediately. The child is then reaped and its number can be reused by the system, so pid_
      // is cleared.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail("Chromium ended at start-up; see " + log.string());
      }
      if (t.elapsed() > bound.count())
        fail("Chromium did not open its DevTools port " + std::to_string(port) + " in time; see " + log.string());
      // A plain sleep, so the constructor blocks the calling thread and handles no GUI events
      // until the port answers or the bound runs out.
      std::this_thread::sleep_for(100ms);
    }
  }
  ~MerchantChromium() { stop(); }
  MerchantChromium(const MerchantChromium&) = delete;
  MerchantChromium& operator=(const MerchantChromium&) = delete;

  // Ends the groups in two steps, SIGTERM first and SIGKILL for what remains. It can be called
  // again: pid_ is then -1 and the pid file has been removed, so the list of groups is empty.
  void stop() {
    std::vector<pid_t> groups;
    if (pid_ > 0) groups.push_back(pid_);
    std::ifstream in(pidfile_);
    long pid = 0, pgid = 0;
    // Each record is a pair of numbers, process and group. A missing file simply ends the loop at
    // once. A group listed twice does no harm, as it is just signalled twice.
    while (in >> pid >> pgid) {
      // The guards protect everything outside the run: kill(-1, ...) would address every process
      // the user may signal, and the harness's own group would take the harness down with it.
      if (pgid > 1 && pgid != getpgrp()) groups.push_back(static_cast<pid_t>(pgid));
    }
    for (pid_t g : groups) kill(-g, SIGTERM);
    QElapsedTimer t;
    t.start();
    // Signal 0 delivers nothing and only tests whether the group still has a member.
    auto alive = [&] {
      for (pid_t g : groups)
        if (kill(-g, 0) == 0) return true;
      return false;
    };
    while (alive() && t.elapsed() < 5000) {
      // An ended child remains a zombie until it is waited for, and its group still counts as
      // existing. Without reaping it here, the loop would run its full five seconds even after a
      // prompt exit.
      if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
      std::this_thread::sleep_for(50ms);
    }
    // Groups that are already gone make kill fail, which is ignored. After SIGKILL the blocking
    // waitpid ends soon; if the loop above has already reaped the child, it returns at once with
    // an error.
    for (pid_t g : groups) kill(-g, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ec;
    // The recorded group numbers are stale from here on. Left in place, a later stop() could
    // signal unrelated processes that had been given the same numbers.
    fs::remove(pidfile_, ec);
  }

 private:
  fs::path pidfile_;
  pid_t pid_ = -1;
};

// -- small helpers -----------------------------------------------------------

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Both keys and values are encoded, so a "&" or "=" inside a value cannot split a field. For
    // example, the buyer's address becomes email=finance%40buyer-e2e.cn, and an empty phone
    // becomes "phone=".
    out += QUrl::toPercentEncoding(QString::fromStdString(k)).toStdString() + '=' +
           QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
  }
  return out;
}

// A file that cannot be opened gives an empty string and no exception; the callers notice through
// their check for the %PDF prefix or their comparison of bytes.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a copy of the first match, so the result outlives the temporary reply that callers often
// pass in. A null value stands for "no match" and for "not a list" alike, and callers test it with
// is_null().
Json find_by(const Json& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list)
    if (item.is_object() && json_text(item, key) == value) return item;
  return nullptr;
}

std::string today_folder() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString(); }

// Records every box the client shows; a warning or error fails the stage.
class WatchingPrompter final : public ui::Prompter {
 public:
  struct Shown {
    std::string kind, title, text;
  };
  void warning(QWidget*, const QString& title, const QString& text) override { record("warning", title, text); }
  void error(QWidget*, const QString& title, const QString& text) override { record("error", title, text); }
  void info(QWidget*, const QString& title, const QString& text) override { record("info", title, text); }
  // Answers yes at once, so the client goes ahead with whatever it asked to have confirmed. The
  // input and file boxes below return no value instead, which means that a step relying on such a
  // box does not get its input.
  bool ask(QWidget*, const QString& title, const QString& text) override {
    record("ask", title, text);
    return true;
  }
  std::optional<QString> text(QWidget*, const QString& title, const QString& label, const QString&) override {
    record("text", title, label);
    return std::nullopt;
  }
  std::optional<int> integer(QWidget*, const QString& title, const QString& label, int, int) override {
    record("integer", title, label);
    return std::nullopt;
  }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString&, const QString&) override {
    record("save_file", title, {});
    return std::nullopt;
  }
  std::optional<QString> open_file(QWidget*, const QString& title, const QString&) override {
    record("open_file", title, {});
    return std::nullopt;
  }
  // The address is recorded and not opened, so the run starts no browser through this path.
  void launch_url(const QString& url) override { record("open_url", {}, url); }

  // Entries are appended and not removed, so the count works as a bookmark: with 3 boxes shown the
  // mark is 3, and the next box gets index 3, the first one that the *_since methods look at.
  size_t mark() const { return shown_.size(); }
  bool shown_since(size_t mark, const std::string& kind, const std::string& title) const {
    for (size_t i = mark; i < shown_.size(); ++i)
      if (shown_[i].kind == kind && shown_[i].title == title) return true;
    return false;
  }
  // The first warning or error box since the mark, as "title: text".
  std::optional<std::string> complaint_since(size_t mark) const {
    for (size_t i = mark; i < shown_.size(); ++i)
      if (shown_[i].kind == "warning" || shown_[i].kind == "error")
        return shown_[i].kind + " box \"" + shown_[i].title + "\": " + shown_[i].text;
    return std::nullopt;
  }

 private:
  void record(const char* kind, const QString& title, const QString& text) {
    // The list has no lock, so boxes have to be shown on the same thread that reads the list,
    // which is the GUI thread here.
    shown_.push_back({kind, title.toStdString(), text.toStdString()});
    std::fprintf(stderr, "e2e: client shows %s \"%s\": %s\n", kind, title.toUtf8().constData(),
                 text.toUtf8().constData());
  }
  std::vector<Shown> shown_;
};

// -- the run -----------------------------------------------------------------

class Run {
 public:
  // 16 is the number of stages that one full run begins. The delivery stage exists in two forms,
  // but a run goes through just one of them, so both channels have the same total. A stage added
  // or removed has to change this number.
  explicit Run(Options options)
      : options_(std::move(options)), stages_(16), shots_(options_.artifacts / "screenshots") {}

  int execute() {
    int code = 0;
    try {
      // The first exception leaves road(), so later stages do not run on a broken state.
      // diagnose() has to come before shutdown(), since it reads the client's widgets and asks the
      // sandbox, both of which shutdown() takes away.
      road();
    } catch (const StageFailed& e) {
      stages_.report_failure(e.what());
      diagnose();
      code = 1;
    } catch (const std::exception& e) {
      stages_.report_failure(std::string("unexpected error: ") + e.what());
      diagnose();
      code = 1;
    }
    shutdown();
    if (code == 0) std::printf("e2e: the invoice went the whole road; screenshots in %s\n", shots_.dir().c_str());
    std::fflush(stdout);
    return code;
  }

 private:
  // Turns seconds into scaled milliseconds: bound(30) is 30000 ms at scale 1.0 and 45000 ms at
  // scale 1.5.
  std::chrono::milliseconds bound(int seconds) const {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 * options_.wait_scale));
  }

  // Fails with the client's own complaint when it showed a box meanwhile.
  void check_no_complaint() {
    // Looks at the boxes shown since the current stage began, because begin() moves prompt_mark_;
    // a box from an earlier stage is not blamed on this one.
    if (auto c = prompter_->complaint_since(prompt_mark_)) fail("the client complained: " + *c);
  }
  void wait_or_fail(const std::function<bool()>& pred, int seconds, const std::string& what) {
    bool ok = wait_until(
        [&] {
          // A complaint ends the wait early, and the check after it then fails with the client's
          // own words instead of a timeout message. Since that check also runs after success, a
          // warning fails the stage even when the awaited state was reached.
          if (prompter_->complaint_since(prompt_mark_)) return true;
          return pred();
        },
        bound(seconds));
    check_no_complaint();
    if (!ok) fail(what + " (waited " + std::to_string(bound(seconds).count() / 1000) + " s)");
  }
  void begin(const std::string& name) {
    stages_.begin(name);
    // In the first two stages begin() runs before the prompter exists. The mark is then 0, which
    // also fits the prompter that the second stage creates, as its list starts empty.
    prompt_mark_ = prompter_ ? prompter_->mark() : 0;
  }

  // The key serves two lookups: "tasks" finds the sidebar button named nav_tasks and then the
  // section itself. The label is used in messages only. Opening the section matters for what
  // follows, because the text lookups see just the widgets on display.
  ui::ClientSection* section_or_fail(const std::string& key, const char* label) {
    QAbstractButton* nav = app_->findChild<QAbstractButton*>(QString::fromStdString("nav_" + key));
    if (!nav) fail(std::string("no sidebar button for ") + label);
    click(nav);
    ui::ClientSection* s = app_->section(key);
    if (!s || !s->isVisible()) fail(std::string("stage not available: the section ") + label + " is not built yet");
    return s;
  }

  void road() {
    // 1. Everything outside the client.
    begin("services");
    // Client data and sandbox state of an earlier run are removed, so that a leftover request,
    // task or invoice cannot satisfy a lookup in this one. Other contents of the artifacts
    // directory stay.
    fs::remove_all(options_.artifacts / "client");
    fs::remove_all(options_.artifacts / "sandbox");
    fs::create_directories(options_.artifacts);
    data_dir_ = options_.artifacts / "client";
    sandbox_ = std::make_unique<test::SandboxProcess>(
        test::SandboxOptions{.state_dir = options_.artifacts / "sandbox", .long_poll_seconds = 10, .extra_args = {}});
    smtp_server_ = std::make_unique<smtp_test::SmtpTestServer>(
        smtp_test::SmtpServerOptions{.mode = smtp_test::SmtpMode::smtps, .user = MAILBOX, .password = MAILBOX_CODE});
    // The environment has to be complete before the next stage builds the client and before
    // Chromium is started, because a child process inherits the values as they are at its start.
    setenv("CLIENT_API_BASE_URL", sandbox_->base_url().c_str(), 1);
    setenv("KAVORI_EXTRA_CA_BUNDLE", smtp_server_->certificates().ca_cert.c_str(), 1);
    setenv("CHROME_PATH", options_.chrome_wrapper.c_str(), 1);
    setenv("KAVORI_CHROME_HEADLESS", "1", 1);
    // The same path is passed to MerchantChromium later. The two must agree, or stop() would not
    // find the browsers that the wrapper recorded.
    setenv("KAVORI_CHROME_PIDFILE", (options_.artifacts / "chromium.pids").c_str(), 1);
    stages_.pass("sandbox " + sandbox_->base_url() + ", tax site " + sandbox_->tax_base_url() +
                 ", SMTPS 127.0.0.1:" + std::to_string(smtp_server_->port()));

    // 2. The client as its main builds it, on a fresh data directory.
    begin("client start");
    fs::create_directories(data_dir_);
    // The harness and the client share this one store object. Later stages use it to check what
    // was really saved, beside what the widgets show.
    auto store = std::make_shared<ClientStore>(data_dir_ / "client.db");
    // A free DevTools port: the developer's own browser may hold 9222.
    chrome_port_ = test::free_tcp_port();
    store->set_setting(CHROME_PORT_KEY, std::to_string(chrome_port_));
    prompter_ = std::make_shared<WatchingPrompter>();
    // Installed before the window is built, so that boxes shown during its construction are
    // recorded as well. A real modal box would wait for a person and stall the run.
    ui::set_prompter(prompter_);
    app_ = new ui::MerchantClientApp(store);
    app_->show();
    store_ = store;
    wait_or_fail([&] { return app_->findChild<QLineEdit*>(QStringLiteral("login_username")) != nullptr; }, 10,
                 "the login view did not appear");
    shots_.take(app_, "01-login");
    stages_.pass("login view shown; data dir " + data_dir_.string());

    // 3. The merchant logs in.
    begin("login");
    auto* user = app_->findChild<QLineEdit*>(QStringLiteral("login_username"));
    auto* password = app_->findChild<QLineEdit*>(QStringLiteral("login_password"));
    auto* login = app_->findChild<QPushButton*>(QStringLiteral("login_button"));
    if (!user || !password || !login) fail("the login view lacks its entries or button");
    user->clear();
    QTest::keyClicks(user, QString::fromLatin1(DEMO_USER));
    password->clear();
    QTest::keyClicks(password, QString::fromLatin1(DEMO_PASSWORD));
    click(login);
    wait_or_fail([&] { return app_->main_shell_shown(); }, 20, "the main shell did not appear after login");
    // The shell on screen shows that the login was accepted; this check shows in addition that the
    // session was written to the store.
    if (store_->load_session().device_token.empty()) fail("no device session stored after login");
    stages_.pass("main shell shown, section \"" + app_->current_section() + "\"");

    // 3b. In the settings the merchant fetches the subjects with their tax
    // sites and enters the own mailbox, as on a new computer.
    begin("settings");
    ui::ClientSection* settings = section_or_fail("settings", "设置");
    auto* basic_nav = settings->findChild<QAbstractButton*>(QStringLiteral("settings_nav_basic"));
    if (!basic_nav) fail("the settings section has no 基础设置 button");
    click(basic_nav);
    // A mark of its own, taken just before the click, ties the "已同步" box to this button and not to
    // something shown earlier in the stage.
    size_t mark = prompter_->mark();
    QAbstractButton* fetch = button_with_text(settings, QStringLiteral("从服务器同步开票主体和省份"));
    if (!fetch) fail("no button 从服务器同步开票主体和省份");
    click(fetch);
    // There is no wait here, so the client has to finish the fetch and show its box before click()
    // returns. If that work moved to the background, this check and the one after saving the
    // mailbox would need a wait.
    if (!prompter_->shown_since(mark, "info", "已同步")) fail("fetching the subjects did not end with 已同步");
    if (store_->get_cached_tax_url("安徽").empty()) fail("no tax-site address cached for 安徽 after the fetch");
    auto* provider = settings->findChild<QComboBox*>(QStringLiteral("email_provider"));
    if (!provider) fail("the e-mail group has no provider choice");
    provider->setFocus();
    if (options_.official) {
      QTest::keyClick(provider, Qt::Key_Home);  // the first choice: 官方邮件代发
      if (provider->currentText() != QStringLiteral("官方邮件代发"))
        fail("the provider choice did not reach 官方邮件代发");
    } else {
      // Home and End move a closed combo box to its first and last entry, so this depends on the
      // order of the choices. The text is checked right afterwards, so a reordered list fails here
      // and not later in the mail stage.
      QTest::keyClick(provider, Qt::Key_End);  // the last choice: 自定义
      if (provider->currentText() != QStringLiteral("自定义")) fail("the provider choice did not reach 自定义");
      const std::pair<const char*, std::string> fields[] = {{"email_smtp_server", smtp_server_->host()},
                                                            {"email_smtp_port", std::to_string(smtp_server_->port())},
                                                            {"email_address", MAILBOX},
                                                            {"email_password", MAILBOX_CODE}};
      for (const auto& [name, value] : fields) {
        auto* entry = settings->findChild<QLineEdit*>(QString::fromLatin1(name));
        // The fields are typed into after the provider has been chosen, and each has to be enabled
        // by then; key events sent to a disabled entry would not change it.
        if (!entry || !entry->isEnabled()) fail(std::string("the e-mail field ") + name + " cannot be typed into");
        entry->clear();
        QTest::keyClicks(entry, QString::fromStdString(value));
      }
    }
    mark = prompter_->mark();
    QAbstractButton* save_mail = button_with_text(settings, QStringLiteral("保存邮箱设置"));
    if (!save_mail) fail("no button 保存邮箱设置");
    click(save_mail);
    if (!prompter_->shown_since(mark, "info", "已保存")) fail("saving the mailbox did not end with 已保存");
    const EmailConfigRecord mail_config = store_->load_email_config();
    if (options_.official) {
      if (mail_config.email_provider != "official") fail("the saved configuration is not the official channel");
    } else if (mail_config.email_provider != "自定义" || mail_config.email_smtp_server != smtp_server_->host() ||
               mail_config.email_password != MAILBOX_CODE) {
      fail("the saved mailbox differs from what was typed");
    }
    shots_.take(app_, "01b-settings-mailbox");
    stages_.pass("subjects and tax regions fetched, " +
                 (options_.official ? std::string("official mail channel") : "mailbox " + std::string(MAILBOX)) +
                 " saved on 基础设置");

    // 4. A customer scans the QR code and submits the form.
    begin("customer request");
    // The review section is opened before the form is submitted, so the merchant is already
    // looking at the list when the request comes in.
    ui::ClientSection* review = section_or_fail("review", "待审核申请");
    QTreeView* review_tree = first_tree(review);
    if (!review_tree) fail("stage not available: the review section has no list");
    // Only the long poll may bring it: the periodic full refresh is refused
    // until the request is listed.
    sandbox_->add_fault("/api/client/requests/pending/", "http_500", 1000000);
    const std::string scan_path = std::string("/scan/") + QRCODE_ID;
    auto page = sandbox_->http("GET", scan_path);
    if (page.status != 200 || page.body.find("申请开具发票") == std::string::npos)
      fail("the scan page " + scan_path + " did not load (status " + std::to_string(page.status) + ")");
    auto submitted = sandbox_->http("POST", scan_path,
                                    form_encode({{"name", BUYER_NAME},
                                                 {"tax_id", BUYER_TAX_ID},
                                                 {"email", BUYER_EMAIL},
                                                 {"phone", ""},
                                                 {"total_amount", TOTAL_AMOUNT},
                                                 {"note", ""}}),
                                    "application/x-www-form-urlencoded");
    if (submitted.status != 200 || submitted.body.find("提交成功") == std::string::npos)
      fail("the scan form was refused (status " + std::to_string(submitted.status) + ")");
    // The first request with this QR code is the right one, because the sandbox started with empty
    // state and the form was submitted once.
    Json request = find_by(sandbox_->control("GET", "/sandbox/requests")["requests"], "qrcode_id", QRCODE_ID);
    request_id_ = json_text(request, "id");
    if (request_id_.empty()) fail("the sandbox holds no request from " + std::string(QRCODE_ID));
    stages_.pass("request " + request_id_ + " from " + BUYER_NAME + ", " + TOTAL_AMOUNT + " 元");

    // 5. It reaches the review list through the long poll, with a notification.
    begin("review list");
    QModelIndex row;
    wait_or_fail(
        [&] {
          // The predicate keeps its last result in row, and the next stage uses that index to aim
          // the mouse. Asking for the index on each poll also avoids holding one across a change
          // of the model.
          row = row_with_text(review_tree, QString::fromUtf8(BUYER_NAME));
          return row.isValid();
        },
        30, "the request did not appear in the review list");
    QWidget* toast = nullptr;
    // Uses wait_until and not wait_or_fail, so that a missing notification does not throw before
    // the faults below are cleared.
    wait_until(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (w != app_ && w->isVisible() && w->windowTitle() == QStringLiteral("新开票申请")) toast = w;
          return toast != nullptr;
        },
        bound(5));
    // Cleared only after the row and the notification have been waited for; ending the fault
    // earlier would let the full refresh bring the row, and the stage would no longer prove that
    // the long poll works.
    sandbox_->clear_faults();
    if (!toast) fail("no notification \"新开票申请\" was shown for the new request");
    shots_.take(toast, "02-notification");
    shots_.take(app_, "03-review-request");
    stages_.pass("row shown through the long poll (full refresh refused meanwhile), notification 新开票申请");

    // 6. The merchant ticks it and approves; the service answers with a task.
    begin("approval");
    QAbstractButton* approve = button_with_text(review, QStringLiteral("审核通过"));
    if (!approve) fail("no button 审核通过 in the review section");
    const QRect cell = review_tree->visualRect(row);
    // The tick box is in column 0, so the click aims at the middle of that column: with the column
    // starting at 0 and 40 pixels wide, x is 20. The height comes from the row's own cell.
    const int tick_x = review_tree->header()->sectionViewportPosition(0) + review_tree->header()->sectionSize(0) / 2;
    // An item view receives its mouse events on the viewport, and both coordinates above are
    // relative to it. A click sent to the tree widget itself would not reach the row.
    QTest::mouseClick(review_tree->viewport(), Qt::LeftButton, {}, QPoint(tick_x, cell.center().y()));
    wait_or_fail([&] { return approve->isEnabled(); }, 5, "ticking the row did not enable 审核通过");
    if (!label_containing(review, QStringLiteral("已选择 1 个订单"))) fail("the counter does not read 已选择 1 个订单");
    shots_.take(app_, "04-review-ticked");
    click(approve);
    wait_or_fail([&] { return label_containing(review, QStringLiteral("加入审核队列")) != nullptr; }, 5,
                 "no status line after 审核通过");
    Json service_task;
    wait_or_fail(
        [&] {
          // The link from request to task is the request id kept from the customer's form, not the
          // buyer's name.
          service_task = find_by(sandbox_->tasks(), "request_id", request_id_);
          return !service_task.is_null();
        },
        30, "the service did not create a task for the approved request");
    task_id_ = json_text(service_task, "task_id");
    // The record may carry its number under "id" instead of "task_id"; later stages look the task
    // up by this value, in the service and in the local store.
    if (task_id_.empty()) task_id_ = json_text(service_task, "id");
    wait_or_fail([&] { return !row_with_text(review_tree, QString::fromUtf8(BUYER_NAME)).isValid(); }, 30,
                 "the approved request stayed in the review list");
    stages_.pass("task " + task_id_ + " created by the service, request left the list");

    // 7. The task is waiting in the tasks section.
    begin("task listed");
    ui::ClientSection* tasks = section_or_fail("tasks", "开票任务");
    QTreeView* task_tree = first_tree(tasks);
    if (!task_tree) fail("stage not available: the tasks section has no task table");
    QModelIndex task_row;
    wait_or_fail(
        [&] {
          task_row = row_with_text(task_tree, QString::fromUtf8(BUYER_NAME));
          return task_row.isValid();
        },
        30, "the task did not appear in the task table");
    const int status_col = column_with_heading(task_tree, QStringLiteral("状态"));
    if (status_col < 0 || cell_text(task_row, status_col) != QStringLiteral("等待开票"))
      fail("the task row does not read 等待开票");
    shots_.take(app_, "05-tasks-pending");
    stages_.pass("row \"" + std::string(BUYER_NAME) + "\" 等待开票");

    // 8. The merchant's browser, logged in to the tax site, is attached.
    begin("tax browser");
    // The simulated tax site is told that the user is logged in before the browser opens it, so no
    // login has to be played through there.
    sandbox_->control("POST", "/tax-control/state", Json{{"logged_in", true}});
    // Returns once the DevTools port answers, so the button below meets a browser that is already
    // running. The port is the one stored in the client's settings in the second stage.
    chromium_ = std::make_unique<MerchantChromium>(options_.chrome_wrapper, data_dir_ / CHROME_PROFILE_DIR_NAME,
                                                   options_.artifacts / "chromium.pids", chrome_port_, bound(45));
    QAbstractButton* open_browser = button_with_text(tasks, QStringLiteral("打开税局浏览器"));
    if (!open_browser) fail("no button 打开税局浏览器");
    click(open_browser);
    wait_or_fail([&] { return label_containing(tasks, QStringLiteral("谷歌浏览器已打开")) != nullptr; }, 40,
                 "the browser status did not turn to 谷歌浏览器已打开");
    if (label_containing(tasks, QStringLiteral("浏览器启动失败"))) fail("the client reports 浏览器启动失败");
    stages_.pass("DevTools 127.0.0.1:" + std::to_string(chrome_port_) + " attached, tab on the tax site");

    // 9. Automatic invoicing issues it on the tax site.
    begin("issue");
    QAbstractButton* start = button_with_text(tasks, QStringLiteral("开始自动开票"));
    if (!start) fail("no button 开始自动开票");
    click(start);
    Json invoice;
    // The wait ends in two ways: the tax site holds the invoice, or the task has left "pending"
    // and "running" without one. The second way reports a failed run straight away with its
    // reason, instead of after the full 120 seconds.
    wait_or_fail(
        [&] {
          invoice = find_by(sandbox_->control("GET", "/tax-control/invoices")["invoices"], "buyer_name", BUYER_NAME);
          if (!invoice.is_null()) return true;
          auto t = store_->get_task(task_id_);
          return t && t->status != "pending" && t->status != "running";
        },
        120, "the tax site issued no invoice");
    if (invoice.is_null()) {
      auto t = store_->get_task(task_id_);
      fail("the run ended without an invoice: task " + (t ? t->status + " " + t->failure_reason : std::string("gone")));
    }
    invoice_number_ = json_text(invoice, "invoice_number");
    std::optional<TaskRecord> local;
    // The site has the invoice before the client has finished reading its number and storing the
    // PDF, so the local task gets a wait of its own.
    wait_or_fail(
        [&] {
          local = store_->get_task(task_id_);
          return local && local->status != "pending" && local->status != "running";
        },
        60, "the task did not finish in the client");
    if (local->status != "success") fail("task ended as " + local->status + ": " + local->failure_reason);
    if (local->invoice_number != invoice_number_)
      fail("the client read invoice number " + local->invoice_number + ", the tax site issued " + invoice_number_);
    if (json_text(invoice, "seller_name") != "合肥星河信息科技有限公司" ||
        json_text(invoice, "buyer_tax_id") != BUYER_TAX_ID)
      fail("the invoice carries the wrong parties: " + dump_json(invoice));
    // The result is not checked. The wait gives the run time to wind down before the window is
    // brought back and photographed.
    wait_until([&] { return start->isEnabled(); }, bound(20));
    // The run minimised the window; the merchant brings it back.
    app_->showNormal();
    shots_.take(app_, "06-tasks-issued");
    shots_.take_tab(chrome_port_, "localhost", "07-taxsite");
    stages_.pass("invoice " + invoice_number_ + ", amount " + json_text(invoice, "amount"));

    // 10. Its PDF is stored in the day's folder.
    begin("pdf stored");
    const fs::path pdf = path_from_utf8(local->local_pdf_path);
    if (local->local_pdf_path.empty() || !fs::exists(pdf)) fail("no local PDF for the task: " + local->local_pdf_path);
    if (pdf.parent_path().filename().string() != today_folder() ||
        pdf.parent_path().parent_path().filename().string() != "fapiao_pdf")
      fail("the PDF is not in fapiao_pdf/" + today_folder() + ": " + pdf.string());
    // Kept for the delivery stage, which compares what the buyer is sent with these bytes.
    pdf_bytes_ = read_bytes(pdf);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix. An
    // empty or unreadable file fails it as well.
    if (pdf_bytes_.rfind("%PDF", 0) != 0) fail("the stored file is no PDF: " + pdf.string());
    if (pdf.filename().string().find(invoice_number_) == std::string::npos)
      fail("the PDF's name does not carry the invoice number: " + pdf.filename().string());
    stages_.pass(pdf.lexically_relative(data_dir_).string() + ", " + std::to_string(pdf_bytes_.size()) + " bytes");

    // 11. The buyer gets it by mail.
    if (options_.official)
      official_delivery(tasks);
    else
      own_mailbox_delivery();

    // 12. The result reaches the service.
    begin("result reported");
    Json reported;
    wait_or_fail(
        [&] {
          reported = find_by(sandbox_->tasks(), "task_id", task_id_);
          return json_text(reported, "status") == "success";
        },
        60, "the service does not show the task successful");
    if (json_text(reported, "invoice_number") != invoice_number_)
      fail("the service holds invoice number " + json_text(reported, "invoice_number") + ", issued was " +
           invoice_number_);
    // The service can show success before the local row is marked, so the mark is awaited
    // separately. The row is then read again, so that a failure can name the status it really has.
    wait_until(
        [&] {
          auto t = store_->get_task(task_id_);
          return t && t->sync_status == "synced";
        },
        bound(20));
    auto after = store_->get_task(task_id_);
    if (!after || after->sync_status != "synced")
      fail("the local task is not marked synced (" + (after ? after->sync_status : std::string("gone")) + ")");
    // Gives the log line time to appear for the screenshot; its absence does not fail the stage.
    wait_until([&] { return log_text(tasks).contains(QStringLiteral("任务数据已同步到云端")); }, bound(10));
    shots_.take(app_, "08-tasks-reported");
    stages_.pass("service task " + task_id_ + " success, invoice " + invoice_number_);

    // Both roads reuse the tasks section and its table. The second also needs task_id_ from the
    // first invoice, whose items it copies.
    manual_entry_road(tasks, task_tree);
    maybe_issued(tasks, task_tree);
  }

  // 13-14. A task the merchant types in by hand takes the same road.
  void manual_entry_road(ui::ClientSection* tasks, QTreeView* task_tree) {
    begin("manual entry");
    ui::ClientSection* manual = section_or_fail("manual", "手动新增");
    auto* buyer = manual->findChild<QComboBox*>(QStringLiteral("buyer_name"));
    auto* tax_id = manual->findChild<QLineEdit*>(QStringLiteral("buyer_tax_id"));
    QTreeView* items = first_tree(manual);
    if (!buyer || !buyer->lineEdit() || !tax_id || !items)
      fail("the manual-entry form lacks its buyer fields or lines");
    // The form fills in its first product line by itself. Editing before that line exists would
    // find no row to select.
    wait_or_fail([&] { return items->model()->rowCount() == 1; }, 15, "the form got no first product line");
    type_text(buyer->lineEdit(), QString::fromUtf8(MANUAL_BUYER_NAME));
    type_text(tax_id, QString::fromUtf8(MANUAL_BUYER_TAX_ID));
    // Closes the combo box's list if it is open, so that the following clicks go to the form and
    // not to the list.
    buyer->hidePopup();
    // The default product has no price: the merchant enters it in the line editor.
    items->setCurrentIndex(items->model()->index(0, 0));
    QAbstractButton* edit = button_with_text(manual, QStringLiteral("修改选中行"));
    if (!edit) fail("no button 修改选中行");
    click(edit);
    QWidget* editor = nullptr;
    // This wait starts after click() has returned, so the editor has to open without a modal loop
    // of its own inside the click; otherwise the harness would be stuck there.
    wait_or_fail(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("修改商品明细")) editor = w;
          return editor != nullptr;
        },
        5, "the line editor 修改商品明细 did not open");
    auto* price = editor->findChild<QLineEdit*>(QStringLiteral("unit_price"));
    QAbstractButton* keep = button_with_text(editor, QStringLiteral("保存"));
    if (!price || !keep) fail("the line editor has no price field or no 保存");
    // Selecting the whole entry makes the first typed character replace the old content instead of
    // adding to it.
    price->selectAll();
    type_text(price, QString::fromUtf8(MANUAL_UNIT_PRICE));
    click(keep);
    QAbstractButton* save = button_with_text(manual, QStringLiteral("保存并审核"));
    if (!save) fail("no button 保存并审核");
    shots_.take(app_, "09-manual-entry");
    click(save);
    std::optional<TaskRecord> manual_task;
    wait_or_fail(
        [&] {
          for (const TaskRecord& t : store_->list_pending_tasks())
            if (t.buyer_name == MANUAL_BUYER_NAME) manual_task = t;
          return manual_task.has_value();
        },
        30, "the manual task was not stored as a waiting task");
    manual_task_id_ = manual_task->task_id;
    // The store is written before the answer reaches the form.
    wait_or_fail([&] { return buyer->currentText().isEmpty(); }, 10, "the form was not cleared after saving");
    stages_.pass("task " + manual_task_id_ + " for " + MANUAL_BUYER_NAME + ", " + manual_task->total_amount + " 元");

    begin("manual issue");
    // The manual-entry section was on display until now. The tasks section has to be opened again,
    // or the lookup of the start button by its text would find nothing.
    section_or_fail("tasks", "开票任务");
    wait_or_fail([&] { return row_with_text(task_tree, QString::fromUtf8(MANUAL_BUYER_NAME)).isValid(); }, 10,
                 "the manual task is not listed among the waiting tasks");
    QAbstractButton* start = button_with_text(tasks, QStringLiteral("开始自动开票"));
    if (!start) fail("no button 开始自动开票");
    click(start);
    std::optional<TaskRecord> done;
    wait_or_fail(
        [&] {
          done = store_->get_task(manual_task_id_);
          return done && done->status != "pending" && done->status != "running";
        },
        120, "the manual task did not finish in the client");
    if (done->status != "success") fail("manual task ended as " + done->status + ": " + done->failure_reason);
    Json invoice =
        find_by(sandbox_->control("GET", "/tax-control/invoices")["invoices"], "buyer_name", MANUAL_BUYER_NAME);
    if (invoice.is_null() || json_text(invoice, "invoice_number") != done->invoice_number)
      fail("the tax site holds no invoice " + done->invoice_number + " for " + MANUAL_BUYER_NAME);
    const fs::path pdf = path_from_utf8(done->local_pdf_path);
    if (done->local_pdf_path.empty() || !fs::exists(pdf) || read_bytes(pdf).rfind("%PDF", 0) != 0)
      fail("no PDF landed for the manual task: " + done->local_pdf_path);
    if (pdf.parent_path().filename().string() != today_folder())
      fail("the manual task's PDF is not in the day's folder: " + pdf.string());
    // The next stage starts another run with this same button, and click() refuses a disabled one.
    wait_until([&] { return start->isEnabled(); }, bound(20));
    app_->showNormal();
    stages_.pass("invoice " + done->invoice_number + ", " + pdf.filename().string());
  }

  // The own mailbox: the mail reached the SMTP server with the stored PDF.
  void own_mailbox_delivery() {
    begin("mail");
    std::optional<smtp_test::ReceivedMail> mail;
    wait_or_fail(
        [&] {
          // Goes by the envelope recipients that the server recorded, not by the mail's headers.
          // The match is copied into mail, because the list belongs to the loop.
          for (auto& m : smtp_server_->received())
            for (const auto& to : m.summary["rcpt_tos"])
              if (to.is_string() && to.get<std::string>() == BUYER_EMAIL) mail = m;
          return mail.has_value();
        },
        60, "no mail reached the SMTP server for " + std::string(BUYER_EMAIL));
    const Json& summary = mail->summary;
    if (!summary.value("tls", false)) fail("the mail was sent without TLS");
    if (json_text(summary, "login") != MAILBOX) fail("the mail was sent with login " + json_text(summary, "login"));
    Json attachment;
    for (const auto& part : summary["parts"])
      if (json_text(part, "content_type") == "application/pdf") attachment = part;
    if (attachment.is_null()) fail("the mail carries no PDF attachment");
    QByteArray attached = QByteArray::fromBase64(QByteArray::fromStdString(json_text(attachment, "data_base64")));
    // The comparison covers all bytes, so a mail carrying a different PDF or a damaged one fails
    // even if its name and type are right.
    if (attached.toStdString() != pdf_bytes_) fail("the attached PDF differs from the stored one");
    stages_.pass("to " + std::string(BUYER_EMAIL) + ", subject \"" + json_text(summary, "subject") + "\", attachment " +
                 json_text(attachment, "filename"));
  }

  // The official channel: the PDF reached the object storage byte for byte
  // and the service recorded one delivery to the buyer.
  void official_delivery(ui::ClientSection* tasks) {
    begin("official delivery");
    Json delivered;
    wait_or_fail(
        [&] {
          // Rebuilt on each poll. Adding to the old list would count the same delivery several
          // times and break the check for exactly one below.
          delivered = Json::array();
          const Json mail = sandbox_->mail();  // held: the loop must not run over a temporary's member
          for (const auto& d : mail["deliveries"])
            if (json_text(d, "task_id") == task_id_) delivered.push_back(d);
          return !delivered.empty();
        },
        60, "the service recorded no delivery of the task's PDF");
    if (delivered.size() != 1) fail("the service recorded " + std::to_string(delivered.size()) + " deliveries");
    if (json_text(delivered[0], "recipient") != BUYER_EMAIL)
      fail("the delivery goes to " + json_text(delivered[0], "recipient"));
    Json object;
    const Json uploads = sandbox_->uploads();
    for (const auto& o : uploads["objects"])
      if (json_text(o, "task_id") == task_id_) object = o;
    if (object.is_null()) fail("the object storage holds no PDF of the task");
    if (read_bytes(sandbox_->state_dir() / "storage" / json_text(object, "file")) != pdf_bytes_)
      fail("the stored object differs from the local PDF");
    // The client's own queue is checked too: the upload has to be marked as completed locally, not
    // just be present on the service's side.
    auto row = store_->get_official_pdf_upload(task_id_);
    if (!row || row->status != "completed")
      fail("the upload queue row is " + (row ? row->status : std::string("missing")));
    wait_or_fail(
        [&] {
          return log_text(tasks).contains(QStringLiteral("官方代发PDF已上传并进入邮件发送队列: ") +
                                          QString::fromStdString(task_id_)) &&
                 app_->official_email_label() && app_->official_email_label()->text().startsWith("官方代发：剩余");
        },
        20, "the tasks log or the status bar does not show the upload");
    shots_.take(app_, "08b-official-status");
    // The window's size is restored after the narrow picture, so the later stages work at the
    // normal layout.
    const QSize size = app_->size();
    app_->resize(app_->minimumSize());  // the long status bar must still fit
    shots_.take(app_, "08c-official-status-minimum");
    app_->resize(size);
    stages_.pass("to " + std::string(BUYER_EMAIL) + ", object " + json_text(object, "key") + ", " +
                 app_->official_email_label()->text().toStdString());
  }

  // The tax site issues the next invoice and then stops answering: the
  // task waits for the merchant's word, a second run issues nothing, and the
  // merchant's "已开具" with the site's number is reported to the service.
  void maybe_issued(ui::ClientSection* tasks, QTreeView* task_tree) {
    begin("invoice maybe issued");
    // Has to be switched on before the run starts, as it decides how the site treats the next
    // invoice.
    sandbox_->control("POST", "/tax-control/switches", Json{{"issue_no_answer", true}});
    const Json first = find_by(sandbox_->tasks(), "task_id", task_id_);
    const Json created = sandbox_->control("POST", "/sandbox/tasks",
                                           Json{{"buyer_name", SECOND_BUYER_NAME},
                                                {"buyer_tax_id", SECOND_BUYER_TAX_ID},
                                                {"total_amount", TOTAL_AMOUNT},
                                                {"items", first.is_object() ? first["items"] : Json::array()}})["task"];
    const std::string second_id = json_text(created, "task_id");
    if (second_id.empty()) fail("the sandbox did not create the second task");
    QAbstractButton* pull = button_with_text(tasks, QStringLiteral("同步任务"));
    if (!pull) fail("no button 同步任务");
    click(pull);
    wait_or_fail([&] { return row_with_text(task_tree, QString::fromUtf8(SECOND_BUYER_NAME)).isValid(); }, 30,
                 "the second task did not appear in the task table");
    // Asks the site anew on each call, so the count after the second run can be compared with the
    // count after the first.
    auto invoices_of = [&] {
      Json all = sandbox_->control("GET", "/tax-control/invoices")["invoices"];
      Json mine = Json::array();
      for (const auto& inv : all)
        if (json_text(inv, "buyer_name") == SECOND_BUYER_NAME) mine.push_back(inv);
      return mine;
    };
    QAbstractButton* start = button_with_text(tasks, QStringLiteral("开始自动开票"));
    click(start);
    wait_or_fail(
        [&] {
          auto t = store_->get_task(second_id);
          return t && t->issue_unconfirmed;
        },
        120, "the task was not marked as possibly issued");
    wait_or_fail([&] { return start->isEnabled(); }, 30, "the run did not end");
    const Json issued = invoices_of();
    // One invoice must exist although the client got no answer. With none, the mark on the task
    // would not describe the case this stage is meant to test.
    if (issued.size() != 1) fail("the tax site holds " + std::to_string(issued.size()) + " invoices, expected 1");
    app_->showNormal();
    QModelIndex row = row_with_text(task_tree, QString::fromUtf8(SECOND_BUYER_NAME));
    const int status_col = column_with_heading(task_tree, QStringLiteral("状态"));
    if (!row.isValid() || cell_text(row, status_col) != QStringLiteral("待确认开具"))
      fail("the task row does not read 待确认开具");
    if (!label_containing(tasks, QStringLiteral("待确认开具 1 个")))
      fail("no count 待确认开具 1 个 beside the buttons");
    shots_.take(app_, "tasks-awaiting-confirmation");

    // A second run leaves it alone.
    sandbox_->control("POST", "/tax-control/switches", Json{{"issue_no_answer", false}});
    click(start);
    wait_or_fail([&] { return log_text(tasks).contains(QStringLiteral("等待确认是否已开具，已跳过")); }, 60,
                 "the second run did not skip the marked task");
    wait_or_fail([&] { return start->isEnabled(); }, 30, "the second run did not end");
    if (invoices_of().size() != 1) fail("the second run issued the marked task again");
    app_->showNormal();

    // The merchant finds the invoice on the site and answers "已开具".
    wait_or_fail([&] { return task_tree->isVisible() && task_tree->viewport()->height() > 0; }, 10,
                 "the task table did not come back after the run");
    // Looked up again, because the runs in between may have changed the model and left the earlier
    // index stale.
    row = row_with_text(task_tree, QString::fromUtf8(SECOND_BUYER_NAME));
    task_tree->setCurrentIndex(row);
    emit task_tree->doubleClicked(row);  // as a double click on the row does
    QWidget* editor = nullptr;
    wait_or_fail(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QStringLiteral("编辑任务")) editor = w;
          return editor != nullptr;
        },
        5, "double-clicking the row did not open the task editor");
    auto* number = editor->findChild<QLineEdit*>(QStringLiteral("issue_confirm_number"));
    auto* issued_button = editor->findChild<QPushButton*>(QStringLiteral("issue_confirm_issued"));
    if (!number || !issued_button || !editor->findChild<QPushButton*>(QStringLiteral("issue_confirm_not_issued")))
      fail("the task editor does not offer the two answers");
    // The number is read from the tax site's record, as the merchant would read it there; the
    // client itself did not receive it.
    const std::string site_number = json_text(issued[0], "invoice_number");
    number->clear();
    QTest::keyClicks(number, QString::fromStdString(site_number));
    shots_.take(editor, "task-editor-answers");
    click(issued_button);
    Json reported;
    wait_or_fail(
        [&] {
          reported = find_by(sandbox_->tasks(), "task_id", second_id);
          return json_text(reported, "status") == "success";
        },
        60, "the service does not show the confirmed task successful");
    if (json_text(reported, "invoice_number") != site_number)
      fail("the service holds invoice number " + json_text(reported, "invoice_number") + ", the site issued " +
           site_number);
    stages_.pass("task " + second_id + " marked after the site stopped answering, skipped by the next run, " +
                 "confirmed with " + site_number);
  }

  void diagnose() {
    // The run can fail at any stage, so the client and the sandbox are used only if they have been
    // created.
    if (app_) {
      shots_.take(app_, "failure");
      if (auto* t = app_->section("tasks")) {
        QString log = log_text(t);
        if (!log.isEmpty()) std::fprintf(stderr, "e2e: tasks log:\n%s\n", log.toUtf8().constData());
      }
      if (auto* r = app_->section("review")) {
        for (auto* l : visible_children<QLabel>(r))
          if (!l->text().isEmpty()) std::fprintf(stderr, "e2e: review label: %s\n", l->text().toUtf8().constData());
      }
    }
    if (sandbox_) {
      // The sandbox may be what failed. The exception has to stay inside, because this method runs
      // in a catch block of execute(), and leaving it would skip shutdown().
      try {
        // What the client asked of the service, by path (the sandbox keeps the latest calls).
        Json calls = sandbox_->calls();
        std::map<std::string, int> by_path;
        long long last_seq = 0;
        for (const auto& c : calls) {
          ++by_path[json_text(c, "method") + " " + json_text(c, "path")];
          // The highest sequence number stands for all calls made, while the list holds just the
          // latest ones: with numbers up to 900 and 500 entries kept, the line reads 900 in all
          // and 500 by path.
          last_seq = std::max(last_seq, c.value("seq", 0LL));
        }
        std::fprintf(stderr, "e2e: %lld service calls in all; the latest %zu by path:\n", last_seq, calls.size());
        for (const auto& [path, n] : by_path) std::fprintf(stderr, "e2e:   %5d %s\n", n, path.c_str());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e: no call record from the sandbox: %s\n", e.what());
      }
    }
    std::fprintf(stderr, "e2e: artifacts (client data, sandbox state, logs) in %s\n", options_.artifacts.c_str());
  }

  // The client goes first, while the services it talks to are still up; then the browser, the mail
  // server and the sandbox. Members that were not created are simply skipped.
  void shutdown() {
    if (app_) {
      app_->close();  // deletes itself
      QCoreApplication::processEvents();
      // No event loop is running at this point, and processEvents() alone does not carry out
      // deferred deletions. Sending them here destroys the window before the services go.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      app_ = nullptr;
    }
    chromium_.reset();
    smtp_server_.reset();
    sandbox_.reset();
  }

  Options options_;
  Stages stages_;
  Screenshots shots_;
  fs::path data_dir_;
  std::unique_ptr<test::SandboxProcess> sandbox_;
  std::unique_ptr<smtp_test::SmtpTestServer> smtp_server_;
  std::unique_ptr<MerchantChromium> chromium_;
  // Holds the default until the client-start stage puts a free port in its place.
  int chrome_port_ = DEFAULT_CHROME_PORT;
  std::shared_ptr<WatchingPrompter> prompter_;
  size_t prompt_mark_ = 0;
  std::shared_ptr<ClientStore> store_;
  // Not owned here: the window deletes itself when it is closed, and shutdown() sets the pointer
  // to null. Null also means that the client has not been built yet.
  ui::MerchantClientApp* app_ = nullptr;
  // Filled stage by stage and read by later ones, so a stage moved ahead of the one that sets its
  // value would compare with an empty string.
  std::string request_id_, task_id_, invoice_number_, pdf_bytes_, manual_task_id_;
};

int usage() {
  std::fprintf(
      stderr,
      "usage: kavori-e2e-harness --artifacts DIR --chrome-wrapper FILE [--channel smtp|official] [--wait-scale X]\n"
      "  Runs the road of one invoice; needs KAVORI_BIN_DIR (or the build's bin dir) for kavori-sandbox.\n");
  return 2;
}

}  // namespace
}  // namespace kavori::e2e

int main(int argc, char** argv) {
  using namespace kavori::e2e;
  Options options;
  // An option given as the last argument without its value fails the i + 1 < argc test and ends in
  // usage(), as does an unknown channel name.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--artifacts" && i + 1 < argc)
      options.artifacts = fs::absolute(argv[++i]);
    else if (arg == "--chrome-wrapper" && i + 1 < argc)
      options.chrome_wrapper = fs::absolute(argv[++i]);
    else if (arg == "--channel" && i + 1 < argc &&
             (std::string(argv[i + 1]) == "official" || std::string(argv[i + 1]) == "smtp"))
      options.official = std::string(argv[++i]) == "official";
    else if (arg == "--wait-scale" && i + 1 < argc)
      options.wait_scale = std::max(1.0, std::atof(argv[++i]));
    else
      return usage();
  }
  if (options.artifacts.empty() || options.chrome_wrapper.empty()) return usage();
  if (!fs::exists(options.chrome_wrapper)) {
    std::fprintf(stderr, "e2e: no Chromium wrapper at %s\n", options.chrome_wrapper.c_str());
    return 2;
  }
  // Offscreen widgets and human pauses cut to a hundredth, unless the caller
  // chose otherwise (see scripts/e2e for why not zero).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The last argument 0 keeps a value the caller has already set. The Qt platform has to be set
  // before QApplication is constructed, since that is when it is chosen.
  setenv("KAVORI_PACE_SCALE", "0.01", 0);
  // Writing to a connection whose other end has closed would otherwise end the process by signal;
  // now the write returns an error that can be handled.
  signal(SIGPIPE, SIG_IGN);

  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kavori-client"));
  // The Run object is a temporary, so its members are destroyed at the end of this statement,
  // while QApplication still exists.
  int code = Run(options).execute();
  // Detached worker threads of the client may still be inside a call: end
  // without running static destructors under them.
  std::fflush(stdout);
  // _Exit does not flush the C streams, so anything still buffered would be lost without these two
  // calls.
  std::fflush(stderr);
  std::_Exit(code);
}
