// The start-up update check and its decision inside the window, against the
// real sandbox: the gate in front of the workers, the three dialogs, the
// hand-over to the wizard with its progress window, the download page, the
// forced repair, a local test release, and the full verification.
#include "ui/app_update.hpp"

#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"
#include "support/sandbox_session.hpp"
#include "ui/app_sync.hpp"
#include "ui/palette.hpp"
#include "update/release_publisher.hpp"
#include "update_check/update_state.hpp"

#include <QLabel>

#include <fstream>
#include <future>

using namespace kavori;
using namespace kavori::ui;
namespace uc = kavori::update_check;
namespace fs = std::filesystem;

namespace {

const fs::path SIGNING_KEY = fs::path(KAVORI_TEST_SOURCE_DIR) / "sandbox/update-signing/development-key.pem";

// Overwrites an existing file. The temporary stream closes at the end of the statement, so the
// content is on disk when the function returns.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class AppUpdateTest : public kavori::test::GuiTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because data_dir_ and store_ are used right after it.
    GuiTest::SetUp();
    install_dir_ = data_dir_.parent_path() / "install";
    fs::create_directories(install_dir_);
    // With a saved session the window opens without a login.
    save_session();
  }
  void TearDown() override {
    GuiTest::TearDown();
    set_update_site(current_update_site());
  }

  // Runs as the installed program in install_dir_; the wizard start is recorded.
  void act_installed(std::function<void(const update::WizardStartOptions&)> on_start = {}) {
    // Call this before open_app(), because the window already acts on being installed while it is
    // constructed. Tests that leave it out run as a development copy.
    UpdateSite site;
    site.installed = true;
    site.install_dir = install_dir_;
    // The site holds a plain pointer, so the clock is a fixture member that lives as long as the
    // test.
    site.clock = &clock_;
    // Stands in for starting the wizard process. It can run away from the test's thread: one test
    // blocks it until its own polling loop has seen a message, so the record is made under mutex_.
    site.start_wizard = [this, on_start](const update::WizardStartOptions& o) {
      {
        std::lock_guard lock(mutex_);
        wizard_starts_.push_back(o.wizard);
      }
      // The record is made and the lock released before this point, so on_start may block, and a
      // start that throws is still counted.
      if (o.progress) o.progress("正在准备更新程序...");
      if (on_start) on_start(o);
      // Invented values; no process is started.
      return update::WizardStart{install_dir_ / "KavoriUpdater", {}, 4242};
    };
    site.maintain_runtime = [this](const fs::path&, const fs::path& staging, const std::string& version) {
      std::lock_guard lock(mutex_);
      // Joins both arguments into one string, such as "<staging>@<version>", so a test can compare
      // the whole list at once.
      maintained_.push_back(staging.string() + "@" + version);
    };
    set_update_site(site);
  }

  void save_session() { kavori::test::save_sandbox_session(*store_, sandbox_); }
  // The control path does not begin with "/api/client/", so worker_calls() does not count it.
  void announce(const Json& members) const { sandbox_.control("POST", "/sandbox/updates/latest", members); }

  MerchantClientApp* open_app() {
    AppHooks hooks;
    install_sync_hooks(hooks);
    install_update_hooks(hooks);
    // app_ is a QPointer and turns null when the window is deleted, which is how the tests notice
    // that it has gone.
    app_ = new MerchantClientApp(store_, hooks);
    register_sync_reactions(*app_);
    register_update_reactions(*app_);
    app_->show();
    kavori::test::pump_events();
    return app_;
  }

  bool run_until(const std::function<bool()>& pred, int timeout_ms = 15000) {
    return kavori::test::wait_until(
        [&] {
          // Moves the timers by 100 for each check, finer than the steps used after a window has
          // closed.
          timers_->advance(100);
          return pred();
        },
        timeout_ms);
  }
  // Lets the check run and its answer be handled.
  bool run_until_asked() {
    // An error box ends the wait as well as a question, so callers still check which of them
    // appeared.
    return run_until([&] { return !prompts("ask").empty() || !prompts("error").empty(); });
  }

  std::vector<ScriptedPrompter::Shown> prompts(const QString& kind) const {
    std::vector<ScriptedPrompter::Shown> found;
    for (const auto& s : prompter_->shown)
      if (s.kind == kind) found.push_back(s);
    return found;
  }
  // Counts paths below "/api/client/", the workers' traffic. "/updates/latest.json" from the
  // update check does not count, so zero means that the gate still holds.
  int worker_calls() const {
    int n = 0;
    for (const Json& call : sandbox_.calls())
      if (json_text(call, "path").rfind("/api/client/", 0) == 0) ++n;
    return n;
  }
  bool workers_started() {
    return run_until([&] { return worker_calls() > 0; });
  }
  // The window is gone and nothing of the service was asked meanwhile.
  void expect_closed_without_workers() {
    ASSERT_TRUE(run_until([&] { return app_.isNull(); }));
    // Gives a wrongly started worker time to show itself: ten steps of 300 move the timers by 3000
    // after the window has gone.
    for (int i = 0; i < 10; ++i) timers_->advance(300);
    kavori::test::pump_events();
    EXPECT_EQ(worker_calls(), 0);
  }

  kavori::test::SandboxProcess sandbox_;
  fs::path install_dir_;
  ScaledClock clock_{0};
  QPointer<MerchantClientApp> app_;
  // Protects wizard_starts_ and maintained_, which the site's callbacks fill.
  std::mutex mutex_;
  std::vector<update::WizardOptions> wizard_starts_;
  std::vector<std::string> maintained_;
};

// Taken from the program's own function, so the expected dialog texts follow it.
const QString SUPPORT = QString::fromStdString(uc::force_update_support_text());

TEST_F(AppUpdateTest, DecliningAnOptionalUpdateStartsTheWaitingWorkers) {
  announce({{"latest_version", "0.2.47"}, {"message", ""}});
  sandbox_.clear_calls();
  // Starts at -1 so that a callback that never ran cannot pass for zero calls.
  int calls_while_asked = -1;
  bool pending_while_asked = false;
  // Samples the gate while the question is on display; once it is answered, the pending flag is
  // already cleared.
  prompter_->on_shown = [&](const ScriptedPrompter::Shown&) {
    calls_while_asked = worker_calls();
    pending_while_asked = app_->_update_gate._start_workers_pending;
  };
  open_app();
  ASSERT_TRUE(run_until_asked());
  const auto asked = prompts("ask");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "发现新版本");
  // The announced message is empty, so a generated sentence with the new version opens the text.
  // In the forced test the message "重要更新" takes its place.
  EXPECT_EQ(asked[0].text, "发现新版本 0.2.47。\n\n当前版本：0.2.46\n最新版本：0.2.47\n\n是否立即更新？");
  EXPECT_EQ(calls_while_asked, 0);  // held by the gate while the question is open
  EXPECT_TRUE(pending_while_asked);
  // No answer is scripted, and the test expects that to count as a no.
  ASSERT_TRUE(workers_started());
  EXPECT_TRUE(app_->_update_gate._update_check_complete);
  EXPECT_FALSE(app_->_update_gate._start_workers_pending);
}

TEST_F(AppUpdateTest, AcceptedInADevelopmentRunOpensTheDownloadPageAndRunsOn) {
  // One announcement and the address that should open for it.
  struct Case {
    Json members;
    QString opened;  // empty: the missing-address warning
  };
  // The cases follow the order of choice: the download address, then the release notes, then a
  // warning when both are empty.
  const Case cases[] = {
      {{{"download_url", "https://dl.example.cn/setup.exe"}, {"release_notes_url", "https://example.cn/n"}},
       "https://dl.example.cn/setup.exe"},
      {{{"download_url", ""}, {"release_notes_url", "https://example.cn/notes"}}, "https://example.cn/notes"},
      {{{"download_url", ""}, {"release_notes_url", ""}}, ""},
  };
  for (const Case& c : cases) {
    Json members = c.members;
    members["latest_version"] = "0.2.47";
    // A manifest is announced as well, yet a development run must still go to the download page
    // and show no progress window.
    members["manifest_url"] = sandbox_.base_url() + "/updates/releases/0.2.47/manifest.json";
    announce(members);
    // The counts below are for one round, so the prompts of the previous one are dropped.
    prompter_->shown.clear();
    prompter_->ask_answers = {true};
    sandbox_.clear_calls();
    open_app();
    ASSERT_TRUE(run_until_asked());
    if (c.opened.isEmpty()) {
      ASSERT_EQ(prompts("warning").size(), 1u);
      EXPECT_EQ(prompts("warning")[0].title, "缺少下载地址");
      EXPECT_EQ(prompts("warning")[0].text, "服务器尚未配置客户端下载地址，请联系管理员。");
      EXPECT_TRUE(prompts("open_url").empty());
    } else {
      ASSERT_EQ(prompts("open_url").size(), 1u);
      EXPECT_EQ(prompts("open_url")[0].text, c.opened);
    }
    EXPECT_EQ(update_progress_window(*app_), nullptr);
    EXPECT_TRUE(workers_started());
    // Closes this round's window before the next one is opened.
    app_->close();
    kavori::test::pump_events();
  }
}

TEST_F(AppUpdateTest, AForcedUpdateAnsweredNoClosesTheWindowWithTheWorkersNeverStarted) {
  // The running version is 0.2.46. A minimum of 0.2.47 lies above it, which turns the offer into a
  // forced update.
  announce({{"latest_version", "0.2.47"}, {"minimum_supported_version", "0.2.47"}, {"message", "重要更新"}});
  sandbox_.clear_calls();
  open_app();
  ASSERT_TRUE(run_until_asked());
  const auto asked = prompts("ask");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "必须更新客户端");
  EXPECT_EQ(asked[0].text,
            "重要更新\n\n当前版本：0.2.46\n最新版本：0.2.47\n\n当前客户端必须更新后才能继续使用。\n\n" + SUPPORT);
  EXPECT_TRUE(app_->_update_gate._force_update_active);
  // The check is never marked complete after a refusal, so the gate does not release the workers
  // while the window closes.
  EXPECT_FALSE(app_->_update_gate._update_check_complete);
  expect_closed_without_workers();
}

TEST_F(AppUpdateTest, AcceptedInstalledUpdateHandsOverToTheWizardAndCloses) {
  // The preparation goes on once the test has seen its progress message.
  std::promise<void> seen;
  // std::function needs a copyable callable. A shared_future can be copied into the lambda, a
  // plain future cannot.
  std::shared_future<void> seen_future = seen.get_future().share();
  bool seen_set = false;
  act_installed([seen_future](const update::WizardStartOptions&) {
    // Holds the preparation back until the loop below has read the message; otherwise the next
    // text could replace it between two samples. The ten seconds keep a failing test from hanging.
    EXPECT_EQ(seen_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  });
  const std::string manifest = sandbox_.base_url() + "/updates/releases/0.2.47/manifest.json";
  announce({{"latest_version", "0.2.47"},
            {"manifest_url", manifest},
            {"routes_url", sandbox_.base_url() + "/updates/releases/0.2.47/routes.json"},
            {"download_url", "https://dl.example.cn/setup.exe"}});
  prompter_->ask_answers = {true};
  QStringList progress_texts;
  sandbox_.clear_calls();
  open_app();
  QPointer<QWidget> progress;
  // The predicate does the observing: it samples the progress window at each step and returns true
  // only once the main window is gone.
  ASSERT_TRUE(run_until([&] {
    if (app_.isNull()) return true;
    QWidget* w = update_progress_window(*app_);
    if (!w) return false;
    const QString text = w->findChild<QLabel*>("UpdateProgressMessage")->text();
    // Only a changed text is stored, so a message seen in twenty samples gives one entry.
    if (!progress_texts.isEmpty() && progress_texts.back() == text) return false;
    progress_texts << text;
    // A second set_value would throw, hence the flag.
    if (text == "正在准备更新程序..." && !seen_set) {
      seen_set = true;
      seen.set_value();
    }
    // These checks run once, the first time the progress window is seen.
    if (progress.isNull()) {
      progress = w;
      EXPECT_EQ(w->windowTitle(), "准备更新");
      EXPECT_EQ(w->findChild<QLabel*>("UpdateProgressTitle")->text(), "准备更新");
      EXPECT_EQ(w->size(), QSize(400, 150));
      EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
      w->close();  // the close box is ignored
      EXPECT_TRUE(w->isVisible());
      kavori::test::save_screenshot(w, "update_progress");
    }
    return false;
  }));
  // The middle text comes from the fixture's start_wizard, the outer two from the program itself.
  EXPECT_EQ(progress_texts, (QStringList{"正在检查更新信息...", "正在准备更新程序...", "正在启动更新程序..."}));
  EXPECT_TRUE(progress.isNull());  // closed with the window
  expect_closed_without_workers();
  // Held to the end of the test because w refers into the guarded vector.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(wizard_starts_.size(), 1u);
  const update::WizardOptions& w = wizard_starts_[0];
  EXPECT_EQ(w.install_dir, install_dir_);
  EXPECT_EQ(w.staging_root, data_dir_ / "updates");
  EXPECT_EQ(w.manifest_url, manifest);
  // One manifest address was announced, and both fields have to carry it.
  EXPECT_EQ(w.full_manifest_url, manifest);
  EXPECT_EQ(w.routes_url, sandbox_.base_url() + "/updates/releases/0.2.47/routes.json");
  EXPECT_EQ(w.download_url, "https://dl.example.cn/setup.exe");
  EXPECT_EQ(w.current_version, "0.2.46");
  EXPECT_EQ(w.target_version, "0.2.47");
  EXPECT_FALSE(w.force_full_repair);
}

TEST_F(AppUpdateTest, AFailedPreparationWarnsOpensTheDownloadPageAndFollowsTheDecision) {
  // The forced case first: the optional one leaves workers behind.
  for (bool required : {true, false}) {
    // Replaces the site for each round with a wizard start that throws. The exception's text must
    // then open the warning.
    act_installed([](const update::WizardStartOptions&) {
      throw update::UpdatePreparationError("更新元数据签名校验失败：http://u/m.json");
    });
    // The running version is 0.2.46, so a minimum of 0.2.47 forces the update and 0.1.0 leaves it
    // optional.
    announce({{"latest_version", "0.2.47"},
              {"minimum_supported_version", required ? "0.2.47" : "0.1.0"},
              {"manifest_url", sandbox_.base_url() + "/updates/releases/0.2.47/manifest.json"},
              {"download_url", "https://dl.example.cn/setup.exe"}});
    prompter_->shown.clear();
    prompter_->ask_answers = {true};
    sandbox_.clear_calls();
    open_app();
    ASSERT_TRUE(run_until([&] { return !prompts("warning").empty(); })) << required;
    EXPECT_EQ(prompts("warning")[0].title, "启动更新程序失败");
    EXPECT_EQ(prompts("warning")[0].text, "更新元数据签名校验失败：http://u/m.json\n\n将打开完整安装包下载地址。");
    ASSERT_EQ(prompts("open_url").size(), 1u);
    EXPECT_EQ(prompts("open_url")[0].text, "https://dl.example.cn/setup.exe");
    EXPECT_EQ(update_progress_window(*app_), nullptr);
    // The failed start does not change the decision: a forced update still closes the window, an
    // optional one lets the workers begin.
    if (required) {
      expect_closed_without_workers();
    } else {
      EXPECT_TRUE(workers_started());
      app_->close();
      kavori::test::pump_events();
    }
  }
}

TEST_F(AppUpdateTest, AFailedCheckWithAnAbnormalResultForcesTheRepair) {
  act_installed();
  // The stored result is abnormal and belongs to the running version. The addresses saved with it
  // are needed because the failed check supplies none.
  store_->set_setting(uc::VERIFY_STATUS_KEY, uc::STATUS_ABNORMAL);
  store_->set_setting(uc::VERIFY_VERSION_KEY, VERSION);
  store_->set_setting(uc::MANIFEST_URL_KEY, "http://u.example.cn/0.2.46/manifest.json");
  store_->set_setting(uc::ROUTES_URL_KEY, "http://u.example.cn/0.2.46/routes.json");
  // The refusal comes first because it leaves the abnormal status in place; accepting replaces it,
  // so the rounds cannot be swapped.
  for (bool accept : {false, true}) {
    // Set again for each start, so the check fails in both rounds.
    sandbox_.add_fault("/updates/latest.json", "http_500");
    prompter_->shown.clear();
    prompter_->ask_answers = {accept};
    sandbox_.clear_calls();
    open_app();
    ASSERT_TRUE(run_until_asked());
    ASSERT_EQ(prompts("ask").size(), 1u);
    EXPECT_EQ(prompts("ask")[0].title, "必须修复客户端");
    EXPECT_EQ(prompts("ask")[0].text,
              "检测到客户端文件存在异常变动，为保证开票和数据安全，必须重新更新客户端后才能继续使用。\n\n" + SUPPORT);
    // The error box belongs to the refusal; accepting goes on to the wizard.
    if (!accept) {
      ASSERT_EQ(prompts("error").size(), 1u);
      EXPECT_EQ(prompts("error")[0].title, "客户端暂时不能使用");
      EXPECT_EQ(prompts("error")[0].text, "当前客户端暂时不能继续使用，请先完成更新。\n\n" + SUPPORT);
    }
    expect_closed_without_workers();
  }
  std::lock_guard lock(mutex_);
  // Two rounds but one record: the refused repair never reached the wizard.
  ASSERT_EQ(wizard_starts_.size(), 1u);
  EXPECT_TRUE(wizard_starts_[0].force_full_repair);
  EXPECT_EQ(wizard_starts_[0].manifest_url, "http://u.example.cn/0.2.46/manifest.json");
  EXPECT_EQ(wizard_starts_[0].full_manifest_url, "http://u.example.cn/0.2.46/manifest.json");
  // A repair installs the running version again, so the target equals VERSION.
  EXPECT_EQ(wizard_starts_[0].target_version, VERSION);
  EXPECT_EQ(wizard_starts_[0].download_url, "");
  // The hand-over is recorded, so the next start verifies instead of repairing again.
  EXPECT_EQ(store_->get_setting(uc::VERIFY_STATUS_KEY), uc::STATUS_REPAIR_COMPLETED);
}

TEST_F(AppUpdateTest, AnAbnormalResultTurnsEvenANormalAnswerIntoTheRepair) {
  act_installed();
  // No addresses are stored this time, and the check itself succeeds, so the repair question can
  // come only from the saved status.
  store_->set_setting(uc::VERIFY_STATUS_KEY, uc::STATUS_ABNORMAL);
  store_->set_setting(uc::VERIFY_VERSION_KEY, VERSION);
  sandbox_.clear_calls();
  open_app();
  ASSERT_TRUE(run_until_asked());
  EXPECT_EQ(prompts("ask")[0].title, "必须修复客户端");
  expect_closed_without_workers();
  // The repair uses the answer's addresses (the sandbox announces no update).
  EXPECT_TRUE(wizard_starts_.empty());
}

TEST_F(AppUpdateTest, ALocalTestReleaseSkipsTheCheckAndIgnoresAnAbnormalResult) {
  act_installed();
  // The marker file is empty; its presence is what counts.
  write_file(install_dir_ / ".local_test_release", "");
  store_->set_setting(uc::VERIFY_STATUS_KEY, uc::STATUS_ABNORMAL);
  store_->set_setting(uc::VERIFY_VERSION_KEY, VERSION);
  // Both this forced update and the abnormal status above would bring up a dialog, so an empty
  // prompt list shows that neither was considered.
  announce({{"latest_version", "0.2.47"}, {"minimum_supported_version", "0.2.47"}});
  sandbox_.clear_calls();
  open_app();
  ASSERT_TRUE(workers_started());
  EXPECT_TRUE(prompter_->shown.empty());
  for (const Json& call : sandbox_.calls()) EXPECT_NE(json_text(call, "path"), "/updates/latest.json");
  // Skipping the check must still mark it complete, or the workers would wait at the gate.
  EXPECT_TRUE(app_->_update_gate._update_check_complete);
}

TEST_F(AppUpdateTest, FullVerificationRunsAfterTheGateOpensAndMaintenanceAfterFiveSeconds) {
  act_installed();
  // These two files are the build that is published below, and the same directory is then verified
  // as the installation.
  write_file(install_dir_ / "kavori-client", "client");
  write_file(install_dir_ / "_internal/libQt6Core.so.6", "qt core");
  update::PublishOptions o;
  // Publishes into the sandbox's own state directory, which matches the "/updates" address given
  // as base_url.
  o.update_dir = sandbox_.state_dir() / "updates";
  o.base_url = sandbox_.base_url() + "/updates";
  o.version = VERSION;
  o.build_dir = install_dir_;
  o.signing_key = SIGNING_KEY;
  const update::PublishedRelease release = update::publish_release(o);
  // Announces the running version, so no update is offered but the check still learns which
  // manifest to verify against.
  announce({{"latest_version", VERSION}, {"manifest_url", release.manifest_url}});
  // Has to follow publish_release: the manifest describes the earlier content, so this one file no
  // longer matches it.
  write_file(install_dir_ / "_internal/libQt6Core.so.6", "qt core changed");

  open_app();
  // The launch state is recorded at construction.
  EXPECT_EQ(store_->get_setting(uc::VERIFY_STATUS_KEY), uc::STATUS_NOT_VERIFIED);
  EXPECT_EQ(store_->get_setting(uc::VERIFY_VERSION_KEY), VERSION);
  // The status moves from not verified to abnormal once the check has found the changed file.
  ASSERT_TRUE(run_until([&] { return store_->get_setting(uc::VERIFY_STATUS_KEY) == uc::STATUS_ABNORMAL; }));
  EXPECT_NE(store_->get_setting(uc::VERIFY_ABNORMAL_FILES_KEY).find("_internal/libQt6Core.so.6"), std::string::npos);
  EXPECT_TRUE(workers_started());  // nothing is shown while it runs
  EXPECT_TRUE(prompter_->shown.empty());

  // Moves the test timers by the whole delay instead of waiting for it.
  timers_->advance(UPDATER_RUNTIME_MAINTENANCE_DELAY_MS);
  ASSERT_TRUE(run_until([&] {
    // Locks for each test of the condition only. Holding the mutex across run_until would block
    // the callback that fills the list.
    std::lock_guard lock(mutex_);
    return !maintained_.empty();
  }));
  std::lock_guard lock(mutex_);
  // Comparing the whole list also proves that maintenance ran once and not repeatedly.
  EXPECT_EQ(maintained_, std::vector<std::string>{(data_dir_ / "updates").string() + "@" + VERSION});
}

TEST_F(AppUpdateTest, ADevelopmentRunRecordsNoLaunchStateAndKeepsNoRuntime) {
  open_app();
  ASSERT_TRUE(workers_started());
  // Passes the same delay as in the installed case, so maintenance would have had its chance to
  // run.
  timers_->advance(UPDATER_RUNTIME_MAINTENANCE_DELAY_MS);
  kavori::test::pump_events();
  // An empty string means that no launch state was written, unlike the installed run, which
  // records it at construction.
  EXPECT_EQ(store_->get_setting(uc::VERIFY_STATUS_KEY), "");
  EXPECT_TRUE(maintained_.empty());
  EXPECT_FALSE(fs::exists(data_dir_ / "updates"));
}

}  // namespace
