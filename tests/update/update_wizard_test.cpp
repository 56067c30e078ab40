// The update wizard driven offscreen against the sandbox's update host:
// steps, progress and texts of a routed update, a failure and its retry, an
// installation that is already current, a client that does not end, and the
// close box while the worker runs.
#include "gui/gui_test_support.hpp"
#include "support/sandbox_process.hpp"
#include "update/install_layout.hpp"
#include "update/release_publisher.hpp"
#include "update_fixture.hpp"
#include "update_wizard/update_wizard_window.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sstream>

namespace kavori::update {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;

const fs::path SIGNING_KEY = fs::path(KAVORI_TEST_SOURCE_DIR) / "sandbox/update-signing/development-key.pem";

// old_build and install start as the same release 1, new_build is release 2, and staging_root is
// empty. SetUp publishes only 0.2.45, so each test decides when 0.2.46 appears on the host and
// which build it holds.
class WizardTest : public ::testing::Test {
 protected:
  // gui_app() comes before everything else because Qt widgets need a QApplication before they are
  // constructed.
  void SetUp() override {
    ::kavori::test::gui_app();
    write_release(old_build.path(), "1");
    write_release(install.path(), "1");
    write_release(new_build.path(), "2");
    // Replaces the plugin, which write_release makes the same for every tag. Release 2 then
    // differs from release 1 in three files: client, readme and plugin.
    write_file(new_build / "_internal/platforms/libqoffscreen.so", "plugin 2");
    publish(old_build.path(), "0.2.45", {});
  }
  // Only the client and the readme carry the tag. The updater and the plugin have the same bytes
  // in every release, which gives a routed update something to leave out.
  static void write_release(const fs::path& dir, const std::string& tag) {
    write_file(dir / std::string(CLIENT_EXE_NAME), "client " + tag);
    write_file(dir / std::string(UPDATER_EXE_NAME), "wizard");
    write_file(dir / "_internal/platforms/libqoffscreen.so", "plugin");
    write_file(dir / "_internal/assets/readme.txt", "readme " + tag);
  }
  // Each entry of from pairs an earlier version with the folder of its build; an empty list
  // publishes the release without a previous one.
  PublishedRelease publish(const fs::path& build, const std::string& version, std::vector<PreviousRelease> from) {
    PublishOptions o;
    o.update_dir = sandbox.state_dir() / "updates";
    o.base_url = sandbox.base_url() + "/updates";
    o.version = version;
    o.build_dir = build;
    o.previous = std::move(from);
    o.signing_key = SIGNING_KEY;
    return publish_release(o);
  }
  // Both URLs name 0.2.46 whether or not it has been published. A test picks failure or success by
  // publishing after or before the window's run.
  WizardOptions options() const {
    WizardOptions o;
    o.install_dir = install.path();
    o.staging_root = staging_root.path();
    o.manifest_url = sandbox.base_url() + "/updates/" + manifest_key("0.2.46");
    o.routes_url = sandbox.base_url() + "/updates/" + routes_key("0.2.46");
    o.current_version = "0.2.45";
    o.target_version = "0.2.46";
    return o;
  }
  // A stopped worker alone is not enough: the close button must be enabled again too, so texts and
  // buttons are read only once the window has left its running state.
  static bool finished(const UpdateWizardWindow& w) { return !w.running() && w.close_button()->isEnabled(); }

  ::kavori::test::SandboxProcess sandbox;
  TempFolder old_build, new_build, install, staging_root;
  // With scale 0, waits on this clock take no real time.
  ScaledClock clock{0.0};
};

TEST_F(WizardTest, ARoutedUpdateWalksEveryStepAndAFailureCanBeRetried) {
  // Nothing is published for 0.2.46 yet: the first run fails at step 1.
  UpdateWizardWindow window(options(), clock);
  window.show();
  ASSERT_TRUE(::kavori::test::wait_until([&] { return finished(window); }));
  EXPECT_TRUE(window.status_text().startsWith(QString(FAILURE_MESSAGE) + "\n\n错误：更新元数据下载失败：HTTP 404"))
      << window.status_text().toStdString();
  // The failed step keeps its "in progress" suffix, which shows where the run stopped. Step 2 was
  // never started and has the bare label.
  EXPECT_EQ(window.step_text(0).toStdString(), "1. 获取更新信息：进行中");
  // The long failure text gets the lines it needs: the window grows, nothing is cut off.
  const int failure_height = window.height();
  EXPECT_EQ(window.width(), 560);
  EXPECT_GE(failure_height, window.layout()->totalHeightForWidth(560));
  EXPECT_EQ(window.step_text(1).toStdString(), "2. 下载更新文件");
  EXPECT_TRUE(window.retry_button()->isEnabled());
  EXPECT_EQ(read_file(install / std::string(CLIENT_EXE_NAME)), "client 1");

  // The options still hold the same URLs, so publishing now is all it takes for the retry in the
  // same window to find its manifest.
  publish(new_build.path(), "0.2.46", {{"0.2.45", old_build.path()}});
  window.retry_button()->click();
  // The click must put the window into its running state before it returns. Otherwise the next
  // wait for finished() could be met by what the first run left behind.
  EXPECT_TRUE(window.running());
  EXPECT_FALSE(window.close_button()->isEnabled());
  ASSERT_TRUE(::kavori::test::wait_until([&] { return finished(window); }));
  EXPECT_EQ(window.status_text().toStdString(), SUCCESS_MESSAGE);
  EXPECT_EQ(window.width(), 560);
  // The short success text lets the window shrink again, below the height of the failure but not
  // under 360.
  EXPECT_GE(window.height(), 360);
  EXPECT_LT(window.height(), failure_height);
  EXPECT_EQ(window.progress(), 100);
  // The three files are the client, the readme and the plugin. The updater is the same in both
  // builds and is not counted.
  EXPECT_EQ(window.detail_text().toStdString(), "已更新 3 个文件。");
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(window.step_text(i).endsWith("：完成")) << i;
  EXPECT_FALSE(window.retry_button()->isEnabled());
  EXPECT_EQ(read_file(install / std::string(CLIENT_EXE_NAME)), "client 2");
  EXPECT_EQ(read_file(install / "_internal/platforms/libqoffscreen.so"), "plugin 2");
  // The staging folder is named after the target version. Its manifest lists only the three
  // changed files, and removed_files is empty because both builds contain the same four paths.
  const Json staged = load_manifest(staging_root / "update-0.2.46/manifest.json");
  EXPECT_EQ(staged["files"].size(), 3u);
  EXPECT_EQ(staged["removed_files"], Json::array());
}

TEST_F(WizardTest, AnInstallationThatIsCurrentFinishesWithoutStaging) {
  // The installation itself is published as 0.2.46, so each file on disk matches the manifest and
  // there is nothing to download.
  publish(install.path(), "0.2.46", {});
  WizardOptions o = options();
  o.routes_url.clear();  // full mode: compare the installation with the manifest
  UpdateWizardWindow window(o, clock);
  window.show();
  ASSERT_TRUE(::kavori::test::wait_until([&] { return finished(window); }));
  EXPECT_EQ(window.status_text().toStdString(), NO_UPDATE_MESSAGE);
  EXPECT_EQ(window.progress(), 100);
  // All six steps end as done even though none of them had files to work on, so the window looks
  // the same as after a real update.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(window.step_text(i).toStdString(), step_label(static_cast<std::size_t>(i), STEP_DONE));
  EXPECT_FALSE(fs::exists(staging_root / "update-0.2.46"));
}

TEST_F(WizardTest, AClientThatDoesNotEndFailsBeforeAnyFileChangesAndTheCloseBoxWaitsForTheWorker) {
  publish(new_build.path(), "0.2.46", {{"0.2.45", old_build.path()}});
  // The 90 s wait for the client passes in under half a second, long enough
  // to use the close box while the worker runs.
  ScaledClock short_waits(0.005);
  WizardOptions o = options();
  // The test's own process cannot end while the test runs, so the wait for the client is certain
  // to run out.
  o.wait_pid = own_process_id();
  UpdateWizardWindow window(o, short_waits);
  window.show();
  // Index 3 is the fourth step, the wait for the client. Reaching it means that the worker is busy
  // when close() is called.
  ASSERT_TRUE(::kavori::test::wait_until([&] { return window.step_text(3).endsWith("：进行中"); }));
  window.close();
  // Handles events still in the queue before the check, so a close that was only postponed would
  // show up here.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.close_button()->isEnabled());
  ASSERT_TRUE(::kavori::test::wait_until([&] { return finished(window); }));
  EXPECT_TRUE(window.status_text().endsWith("错误：客户端仍在运行，请先关闭客户端后点击“重新尝试”。"))
      << window.status_text().toStdString();
  EXPECT_EQ(window.step_text(3).toStdString(), "4. 等待客户端退出：进行中");
  // The wait for the client comes before the apply, so running out of time leaves the installed
  // client as it was.
  EXPECT_EQ(read_file(install / std::string(CLIENT_EXE_NAME)), "client 1");
  // The same call that was ignored during the run closes the window now that the worker has ended.
  window.close();
  EXPECT_FALSE(window.isVisible());
}

TEST(WizardCommandLine, RequiresItsThreeOptionsAndRefusesUnknownOnes) {
  std::ostringstream out, err;
  // An empty value after --target-version is accepted as a value and not taken for a missing one.
  // --current-version is left out and also reads as empty.
  auto parsed = parse_wizard_command_line({"--install-dir", "/i", "--staging-root", "/s", "--manifest-url", "http://m",
                                           "--force-full-repair", "--wait-pid", "42", "--target-version", ""},
                                          out, err);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->wait_pid, 42);
  EXPECT_TRUE(parsed->force_full_repair);
  EXPECT_EQ(parsed->target_version, "");
  EXPECT_EQ(parsed->current_version, "");
  // The three lines fail for different reasons: --manifest-url is missing, --staging-dir is not a
  // known option, and the process id is not a number.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--install-dir", "/i", "--staging-root", "/s"},
           {"--install-dir", "/i", "--staging-root", "/s", "--manifest-url", "m", "--staging-dir", "/x"},
           {"--install-dir", "/i", "--staging-root", "/s", "--manifest-url", "m", "--wait-pid", "abc"}}) {
    // A stream for each case, so the usage text of one failure cannot satisfy the check of the
    // next.
    std::ostringstream e;
    EXPECT_FALSE(parse_wizard_command_line(bad, out, e));
    EXPECT_NE(e.str().find("usage: KavoriUpdater"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavori::update
