// The preparation side against the sandbox's update host: signed metadata,
// downloads with digest checks, routes, throttled verification, the updater
// runtime and the wizard's command line, on releases published from real
// folders.
#include "update/update_client.hpp"
#include "support/sandbox_process.hpp"
#include "update/install_layout.hpp"
#include "update/metadata_signature.hpp"
#include "update/release_publisher.hpp"
#include "update/updater_core.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace kavori::update {
namespace {

using test::read_file;
using test::release_file;
using test::TempFolder;
using test::write_file;

// Documents signed with this key verify under the key from metadata_public_key_default(); the two
// must be changed together.
const fs::path SIGNING_KEY = fs::path(KAVORI_TEST_SOURCE_DIR) / "sandbox/update-signing/development-key.pem";

// Runs the work and returns the message of what it threw, or "" when it threw nothing, so a
// missing error shows up as a failed comparison.
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A packaged folder with the two programs and a runtime folder.
void write_installation(const fs::path& dir, const std::string& tag) {
  // The tag goes into the client alone, so two installations with different tags differ in exactly
  // this file until a test changes more.
  write_file(dir / std::string(CLIENT_EXE_NAME), "client " + tag);
  write_file(dir / std::string(UPDATER_EXE_NAME), "wizard");
  for (std::string_view name : UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES)
    write_file(dir / (std::string(INTERNAL_DIR_NAME) + "/" + std::string(name)), "lib " + std::string(name));
  write_file(dir / "_internal/platforms/libqoffscreen.so", "plugin");
  write_file(dir / "_internal/assets/brand/logo.png", "logo");
}

// Gives a test a running sandbox host and helpers that publish into the folder this host serves.
// Signature checking is switched off at the start, so a test that needs it sets the key itself,
// and the key is put back afterwards because it outlives the fixture.
class UpdateHostTest : public ::testing::Test {
 protected:
  void SetUp() override { set_metadata_public_key_for_testing(""); }
  void TearDown() override { set_metadata_public_key_for_testing(metadata_public_key_default()); }
  static std::string metadata_public_key_default() { return "ybLinuUYiOXNrvHwhRv1M9w4HJYuf65rWGLq0Tg1kxo="; }

  fs::path updates() const { return sandbox.state_dir() / "updates"; }
  std::string url(const std::string& key) const { return sandbox.base_url() + "/updates/" + key; }
  // Publishes a build folder straight into the host's update folder. Releases listed in from get a
  // route to the new version; with sign set to false the signing key stays unset.
  PublishedRelease publish(const fs::path& build, const std::string& version, std::vector<PreviousRelease> from = {},
                           bool sign = true) {
    PublishOptions o;
    o.update_dir = updates();
    o.base_url = sandbox.base_url() + "/updates";
    o.version = version;
    o.build_dir = build;
    o.previous = std::move(from);
    if (sign) o.signing_key = SIGNING_KEY;
    return publish_release(o);
  }
  // Counts the file downloads in the sandbox's call log by their path. The log covers everything
  // since the last clear_calls().
  int blob_requests() const {
    int n = 0;
    for (const Json& call : sandbox.calls())
      if (call.value("path", "").find("/blobs/") != std::string::npos) ++n;
    return n;
  }

  ::kavori::test::SandboxProcess sandbox;
};

TEST_F(UpdateHostTest, SignedMetadataIsCheckedBeforeItsContentIsUsed) {
  write_document(updates() / "signed.json", Json{{"a", 1}}, SIGNING_KEY);
  write_document(updates() / "unsigned.json", Json{{"a", 1}}, std::nullopt);
  write_document(updates() / "tampered.json", Json{{"a", 1}}, SIGNING_KEY);
  // Replaces the document after signing and leaves its signature file alone, so the signature no
  // longer fits the content.
  write_file(updates() / "tampered.json", document_text(Json{{"a", 2}}));
  write_file(updates() / "broken.json", "{not json");
  // This signature is valid for text that is not JSON, so the document passes the signature check
  // and fails at parsing.
  write_file(updates() / "broken.json.sig", sign_document(SIGNING_KEY, "{not json"));

  set_metadata_public_key_for_testing(metadata_public_key_default());
  EXPECT_EQ(fetch_json(url("signed.json")), (Json{{"a", 1}}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"unsigned.json", "更新元数据缺少签名：" + url("unsigned.json")},
      {"tampered.json", "更新元数据签名校验失败：" + url("tampered.json")},
  };
  for (const auto& [key, message] : refused) EXPECT_EQ(error_of([&] { fetch_json(url(key)); }), message);
  // rfind with position 0 tests for a prefix: it returns 0 when the message starts with the text.
  // The rest of the message is left open, as it carries the parser's own details.
  EXPECT_EQ(error_of([&] { fetch_json(url("broken.json")); }).rfind("更新元数据下载失败：", 0), 0u);
  EXPECT_EQ(error_of([&] { fetch_json(url("missing.json")); }).rfind("更新元数据下载失败：HTTP 404", 0), 0u);

  // Without a configured key the documents are taken as they are.
  set_metadata_public_key_for_testing("");
  EXPECT_EQ(fetch_json(url("unsigned.json")), (Json{{"a", 1}}));
  // The changed content is returned although a signature that does not fit still lies beside it.
  EXPECT_EQ(fetch_json(url("tampered.json")), (Json{{"a", 2}}));
}

TEST_F(UpdateHostTest, DownloadsAreCheckedAndReplaceTheDestinationOnlyWhenRight) {
  write_file(updates() / "file.bin", "payload");
  TempFolder dir;
  const fs::path destination = dir / "sub/kavori-client.exe";
  // The folder "sub" does not exist yet, so the download has to create it.
  download_file(url("file.bin"), destination, sha256_hex("payload"));
  EXPECT_EQ(read_file(destination), "payload");

  write_file(destination, "existing");
  // The host serves the file properly but the expected digest is a different one, so the failure
  // comes after the transfer and not from it.
  EXPECT_EQ(error_of([&] { download_file(url("file.bin"), destination, std::string(64, '0')); }),
            "更新文件校验失败：" + url("file.bin"));
  EXPECT_EQ(read_file(destination), "existing");
  // A refused download must leave no partial file beside the destination.
  EXPECT_FALSE(fs::exists(dir / "sub/kavori-client.exe.download"));
  // The host has no such file. No digest is passed here, and the existing destination must survive
  // this kind of failure as well.
  EXPECT_EQ(error_of([&] { download_file(url("nothing.bin"), destination); }),
            "更新文件下载失败：" + url("nothing.bin"));
  EXPECT_EQ(read_file(destination), "existing");
}

TEST_F(UpdateHostTest, ARouteCarriesAnInstallationToTheNewReleaseAndOnlyRemovesWhatWent) {
  // Two builds are published, and the installation starts as a copy of the old one. Between them
  // the client, one library directly in _internal and one plugin change, while one plugin and one
  // root file disappear, so the route needs normal files, both kinds of component and removals.
  TempFolder old_build, new_build, install, staging_root;
  write_installation(old_build.path(), "1");
  write_file(old_build / "_internal/platforms/libold.so", "gone");
  write_file(old_build / "obsolete.txt", "gone");
  write_installation(new_build.path(), "2");
  write_file(new_build / "_internal/platforms/libqoffscreen.so", "plugin 2");
  write_file(new_build / "_internal/libQt6Core.so.6", "core 2");
  write_installation(install.path(), "1");
  write_file(install / "_internal/platforms/libold.so", "gone");
  write_file(install / "obsolete.txt", "gone");

  publish(old_build.path(), "0.2.45");
  // Naming 0.2.45 with its build folder makes the publisher write a route from that version.
  PublishedRelease release = publish(new_build.path(), "0.2.46", {{"0.2.45", old_build.path()}});
  // Publishing is done; from here on the metadata has to carry a valid signature.
  set_metadata_public_key_for_testing(metadata_public_key_default());

  const Json route = route_for_current_version(fetch_json(release.routes_url), "0.2.45");
  EXPECT_EQ(route["to_version"], "0.2.46");
  // Files below _internal changed, which the publisher records in this flag.
  EXPECT_TRUE(route["requires_component_update"].get<bool>());
  // Fetches the delta document of the changed plugin folder and merges it with the files the route
  // lists itself.
  RouteExpansion expansion = expand_route_files(route);
  std::vector<std::string> paths;
  for (const ReleaseFile& f : expansion.files) paths.push_back(f.path);
  // Just the three changed files appear. The wizard and the logo are the same in both builds and
  // are not listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"_internal/libQt6Core.so.6", "_internal/platforms/libqoffscreen.so",
                                             std::string(CLIENT_EXE_NAME)}));
  // The plugin and the root file come out in one sorted list.
  EXPECT_EQ(expansion.removed, (std::vector<std::string>{"_internal/platforms/libold.so", "obsolete.txt"}));

  StagedUpdate staged = prepare_route_update(staging_root.path(), release.routes_url, "0.2.45", "");
  // The staging folder is named after the version the route leads to, not the current one.
  EXPECT_EQ(staged.staging_dir, staging_root / "update-0.2.46");
  EXPECT_EQ(staged.file_count, 3);
  EXPECT_EQ(load_manifest(staged.staging_dir / "manifest.json")["update_mode"], "route");
  // Applies the staged files for real, so the checks below look at a complete update and not at
  // its plan.
  apply_update_from_staging(install.path(), staged.staging_dir, staged.staging_dir / "manifest.json");
  // Comparing with the full manifest of the new release shows that the shorter path through the
  // route ends in the same state.
  EXPECT_TRUE(files_needing_update(install.path(), fetch_json(release.manifest_url)).empty());
  EXPECT_FALSE(fs::exists(install / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(install / "_internal/platforms/libold.so"));

  // Published again from the same folder: nothing is left to do.
  EXPECT_EQ(error_of([&] {
              prepare_incremental_update(install.path(), staging_root.path(), release.manifest_url, "0.2.46");
            }),
            "本地文件已是最新版本。");
}

// Changes a digest in the published manifest while its signature stays, then checks that the
// update stops before it fetches or stages a file.
TEST_F(UpdateHostTest, ATamperedManifestIsRefusedBeforeAnyDownload) {
  TempFolder build, install, staging_root;
  write_installation(build.path(), "2");
  PublishedRelease release = publish(build.path(), "0.2.46");
  const fs::path manifest_file = updates() / manifest_key("0.2.46");
  Json manifest = load_manifest(manifest_file);
  manifest["files"][0]["sha256"] = sha256_hex("something else");
  write_file(manifest_file, document_text(manifest));  // the signature file stays

  set_metadata_public_key_for_testing(metadata_public_key_default());
  // Drops the calls logged so far, so the count below covers this attempt alone.
  sandbox.clear_calls();
  EXPECT_EQ(error_of([&] {
              prepare_incremental_update(install.path(), staging_root.path(), release.manifest_url, "0.2.46");
            }),
            "更新元数据签名校验失败：" + release.manifest_url);
  EXPECT_EQ(blob_requests(), 0);
  // The staging folder would be the first trace on disk; it must not exist either.
  EXPECT_FALSE(fs::exists(staging_root / "update-0.2.46"));
}

TEST(RouteSelection, ReportsAMalformedIndexAVersionWithoutRouteAndAMissingAddress) {
  // Throws if it is called, so a case that tried to reach the network would show up by its
  // different message.
  const FetchJson no_fetch = [](const std::string& u) -> Json { throw std::runtime_error("unexpected fetch " + u); };
  // The version asked for is 0.2.45. An index with a route from 0.2.44 alone, one without routes
  // and one whose route is not an object are all treated as having no route; the message names the
  // index's own support address if it has one and support_host() otherwise. Routes given as a list
  // count as a malformed index, and an address made of spaces as missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"routes", Json::array()}}, "更新路线表格式不正确"},
      {Json{{"routes", {{"0.2.44", {{"route_url", "x"}}}}}, {"support_url", "https://help.example/"}},
       "当前客户端版本过旧，无法在线升级。请到 https://help.example/ 下载最新版或联系客服。"},
      {Json{{"routes", Json::object()}},
       "当前客户端版本过旧，无法在线升级。请到 " + support_host() + " 下载最新版或联系客服。"},
      {Json{{"routes", {{"0.2.45", "not an object"}}}},
       "当前客户端版本过旧，无法在线升级。请到 " + support_host() + " 下载最新版或联系客服。"},
      {Json{{"routes", {{"0.2.45", {{"route_url", "  "}}}}}}, "更新路线缺少下载地址"},
  };
  for (const auto& [index, message] : cases)
    EXPECT_EQ(error_of([&] { route_for_current_version(index, "0.2.45", no_fetch); }), message) << index.dump();
}

TEST(RouteExpansion, TheLastEntryForAPathWinsAndRemovalsAreSortedOnce) {
  // Both entries have the same path but different content and address, so the result shows which
  // one was kept.
  const ReleaseFile first = release_file("_internal/x/a.so", "1", "u1");
  const ReleaseFile second = release_file("_internal/x/a.so", "2", "u2");
  Json component = release_file("KavoriUpdater.exe", "w", "uw").to_json();
  component["type"] = "file";
  // The normal files are merged before the folder's delta, so the delta's entry for a.so replaces
  // the earlier one. c.txt is listed as removed here and in the delta too.
  Json route = {{"normal_files", Json::array({first.to_json(), release_file("b.txt", "b", "ub").to_json()})},
                {"component_updates",
                 Json::array({component, Json{{"type", "dir"}, {"path", "_internal/x"}, {"delta_url", "delta"}}})},
                {"removed_files", Json::array({"z.txt", "c.txt"})}};
  std::vector<std::string> fetched;
  // Stands in for the network and records each address. It returns the same delta for whatever
  // address it is given.
  auto fetch = [&](const std::string& u) {
    fetched.push_back(u);
    return Json{{"files", Json::array({second.to_json()})}, {"removed_files", Json::array({"c.txt", "_internal/x/o"})}};
  };
  RouteExpansion e = expand_route_files(route, fetch);
  // The normal files and the single-file component are complete in the route itself; the folder is
  // the one entry that needs a fetch.
  EXPECT_EQ(fetched, std::vector<std::string>{"delta"});
  ASSERT_EQ(e.files.size(), 3u);
  // The order is by bytes, where "K" comes before "_" and "_" before "b".
  EXPECT_EQ(e.files[0], release_file("KavoriUpdater.exe", "w", "uw"));
  EXPECT_EQ(e.files[1], second);
  EXPECT_EQ(e.files[2].path, "b.txt");
  // c.txt was named twice and appears once.
  EXPECT_EQ(e.removed, (std::vector<std::string>{"_internal/x/o", "c.txt", "z.txt"}));
}

TEST(Verification, FindsEachKindOfAnomalyAndExaminesTheKeyFilesFirst) {
  TempFolder install;
  // Takes one of the required runtime libraries, so the test has a key file that lies in the
  // runtime folder.
  const std::string gui_key_file = "_internal/" + std::string(UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES[2]);
  // The client is listed but not written below. As the entries stand here, ordinary files come
  // first, so finding the key files at the front of the result proves that they are moved there.
  std::vector<ReleaseFile> files = {release_file("a/intact.txt", "intact"),
                                    release_file("b/changed.txt", "abc"),
                                    release_file("c/truncated.txt", "abcdef"),
                                    release_file("d/missing.txt", "m"),
                                    release_file(std::string(CLIENT_EXE_NAME), "client"),
                                    release_file(gui_key_file, "gui")};
  write_file(install / "a/intact.txt", "intact");
  // "abd" has the length of "abc", so the size check passes and the digest has to find the change.
  // The file below has 3 of 6 bytes and is caught by size.
  write_file(install / "b/changed.txt", "abd");
  write_file(install / "c/truncated.txt", "abc");
  write_file(install / gui_key_file, "GUI");
  // With scale zero the waits count on this clock but take no real time.
  ScaledClock clock(0.0);
  auto anomalies = verify_manifest_files(install.path(), manifest_to_dict("1", files), {}, VERIFY_BYTES_PER_SECOND,
                                         VERIFY_CHUNK_SIZE, clock);
  // The key files first (the runtime folder sorts before the client), then by path.
  const std::vector<Anomaly> expected = {{gui_key_file, "sha256_mismatch"},
                                         {std::string(CLIENT_EXE_NAME), "missing"},
                                         {"b/changed.txt", "sha256_mismatch"},
                                         {"c/truncated.txt", "size_mismatch"},
                                         {"d/missing.txt", "missing"}};
  EXPECT_EQ(anomalies, expected);
  // The file is repaired and checked again with a chunk size of one byte, so a digest put together
  // from many small reads must still match.
  write_file(install / "b/changed.txt", "abc");
  EXPECT_EQ(verify_manifest_files(install.path(), manifest_to_dict("1", {files[0], files[1]}), {}, 1000, 1, clock),
            std::vector<Anomaly>{});
}

TEST(Verification, PausesWhileAskedAndHoldsTheAverageRate) {
  TempFolder install;
  const std::string content(4 * 1024 * 1024, 'x');
  write_file(install / "big.bin", content);
  write_file(install / "small.bin", "s");
  const Json manifest = manifest_to_dict("1", {release_file("big.bin", content), release_file("small.bin", "s")});
  ScaledClock clock(0.0);

  // The counter goes up with every question. The first three answers ask for a pause, and from the
  // fourth on the check may go ahead.
  int asked = 0;
  auto pause = [&] { return ++asked <= 3; };  // paused for the first three questions
  const auto before = clock.now();
  // At 2^30 bytes per second, 4 MiB takes about 0.004 seconds, so nearly all the measured time
  // comes from the three pauses of about one second.
  EXPECT_TRUE(verify_manifest_files(install.path(), manifest, pause, 1 << 30, VERIFY_CHUNK_SIZE, clock).empty());
  EXPECT_GE(clock.now() - before, std::chrono::seconds(3));
  EXPECT_LT(clock.now() - before, std::chrono::seconds(4));
  EXPECT_GT(asked, 4);  // asked again before the chunks and the next file

  // 4 MiB at 1 MiB/s: about four seconds of (scaled) waiting.
  const auto start = clock.now();
  // The 4 MiB are read in 64 chunks of 64 KiB; one byte of small.bin adds nothing noticeable. The
  // bounds below leave room on both sides of four seconds.
  EXPECT_TRUE(verify_manifest_files(install.path(), manifest, {}, 1024 * 1024, 65536, clock).empty());
  const double seconds = std::chrono::duration<double>(clock.now() - start).count();
  EXPECT_GT(seconds, 3.0);
  EXPECT_LT(seconds, 4.5);
}

// Holds a complete installation as the source and an empty root folder, below which the updater's
// own runtime copy is built.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { write_installation(install.path(), "1"); }
  fs::path runtime() const { return updater_runtime_dir(root.path()); }
  TempFolder install;
  TempFolder root;
};

TEST_F(RuntimeTest, RebuildCopiesTheWizardAndRuntimeAndValidityFollowsTheMetadata) {
  // A runtime that has not been built yet counts as invalid and raises no error.
  EXPECT_FALSE(is_updater_runtime_valid(runtime()));
  std::vector<std::string> progress;
  rebuild_updater_runtime(install.path(), runtime(), "0.2.46", [&](const std::string& m) { progress.push_back(m); });
  EXPECT_EQ(progress, std::vector<std::string>{"正在重建更新组件运行环境..."});
  // The .rebuild folder beside the runtime belongs to the rebuild and must be gone once it
  // succeeds.
  EXPECT_FALSE(fs::exists(fs::path(runtime()) += ".rebuild"));
  EXPECT_EQ(read_file(runtime() / "_internal/platforms/libqoffscreen.so"), "plugin");
  // The copy keeps the modification time of the source file, not just its content.
  EXPECT_EQ(fs::last_write_time(runtime() / "_internal/assets/brand/logo.png"),
            fs::last_write_time(install / "_internal/assets/brand/logo.png"));
  const Json metadata = load_manifest(updater_runtime_metadata_path(runtime()));
  EXPECT_EQ(metadata["format"], 1);
  EXPECT_EQ(metadata["updater_sha256"], sha256_hex("wizard"));
  EXPECT_EQ(metadata["created_at"].get<std::string>().size(), std::string("2026-01-01T00:00:00.000000+00:00").size());
  // The date and time take 19 characters and the fraction 7 with its dot, so the zone starts at
  // position 26.
  EXPECT_EQ(metadata["created_at"].get<std::string>().substr(26), "+00:00");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string version;
    bool valid;
  };
  // The cases run in order on one runtime and their changes stay, so the digest is still absent
  // when the key file is removed. An empty version skips the version check, and metadata without a
  // digest is accepted; a missing key file is refused even though the version fits.
  const std::vector<Case> cases = {
      {"as built", [] {}, "0.2.46", true},
      {"no version asked", [] {}, "", true},
      {"another version", [] {}, "0.2.47", false},
      {"no digest recorded",
       [&] {
         Json m = load_manifest(updater_runtime_metadata_path(runtime()));
         m.erase("updater_sha256");
         save_manifest(updater_runtime_metadata_path(runtime()), m);
       },
       "0.2.46", true},
      {"a key file missing", [&] { fs::remove(runtime() / "_internal/libQt6Widgets.so.6"); }, "0.2.46", false},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(is_updater_runtime_valid(runtime(), c.version), c.valid) << c.name;
  }
  // The rebuild brings back the missing library and the recorded digest. Altering the program
  // afterwards leaves the version right and the digest wrong.
  rebuild_updater_runtime(install.path(), runtime(), "0.2.46");
  write_file(runtime() / std::string(UPDATER_EXE_NAME), "altered");
  EXPECT_FALSE(is_updater_runtime_valid(runtime(), "0.2.46"));
}

TEST_F(RuntimeTest, MaintenanceLogsEachOutcomeAndNeverThrows) {
  // The first call finds no runtime and builds it; the second finds it valid for the same version
  // and leaves it.
  EXPECT_EQ(maintain_updater_runtime(install.path(), root.path(), "0.2.46"), "updater-runtime rebuilt");
  EXPECT_EQ(maintain_updater_runtime(install.path(), root.path(), "0.2.46"), "updater-runtime valid");
  TempFolder empty;
  // The other version makes the existing runtime invalid, which forces a rebuild, and that fails
  // because the source folder holds no updater. The error comes back as the returned text instead
  // of as an exception.
  const std::string failed = maintain_updater_runtime(empty.path(), root.path(), "0.2.47");
  EXPECT_EQ(failed, "updater-runtime maintenance failed: 缺少可视化更新程序：" +
                        path_to_text(empty / std::string(UPDATER_EXE_NAME)));
  const std::string log = read_file(root / UPDATER_RUNTIME_LOG);
  EXPECT_NE(log.find("] updater-runtime rebuilt\n"), std::string::npos);
  EXPECT_NE(log.find("] updater-runtime valid\n"), std::string::npos);
  EXPECT_NE(log.find("] " + failed + "\n"), std::string::npos);
  EXPECT_EQ(log.front(), '[');
  // The opening bracket and the 19 characters of the time fill positions 0 to 19.
  EXPECT_EQ(log.substr(20, 2), "] ");  // [YYYY-MM-DD HH:MM:SS]
}

// Starts the wizard against the fixture's host with a starter that records the call, so no real
// process is launched.
class WizardStartTest : public UpdateHostTest {
 protected:
  struct Started {
    fs::path program;
    std::vector<std::string> arguments;
    bool hidden = true;
  };
  // Fills in the folders shared by the tests and installs the recording starter, which reports
  // success with process id 4242. The starter refers to the caller's list, so the list must
  // outlive the call.
  WizardStart start(std::vector<Started>& started, WizardStartOptions o) {
    o.wizard.install_dir = install.path();
    o.wizard.staging_root = root.path();
    o.starter = [&started](const fs::path& p, const std::vector<std::string>& a, bool hidden) {
      started.push_back({p, a, hidden});
      return ProcessStart{true, 4242, {}};
    };
    return start_update_wizard(o);
  }
  TempFolder install, root, build;
};

TEST_F(WizardStartTest, TheProgramStartedDependsOnWhatTheUpdateTouches) {
  write_installation(install.path(), "1");
  write_installation(build.path(), "1");
  struct Case {
    std::string name;
    std::function<void()> change;
    bool from_runtime;
  };
  // Changes to the build folder add up from case to case. A change to the client or the wizard
  // itself still starts the installed wizard; a change below _internal starts the copy in the
  // runtime folder instead.
  const std::vector<Case> cases = {
      {"client only", [&] { write_file(build / std::string(CLIENT_EXE_NAME), "client 2"); }, false},
      {"wizard too", [&] { write_file(build / std::string(UPDATER_EXE_NAME), "wizard 2"); }, false},
      {"runtime file", [&] { write_file(build / "_internal/platforms/libqoffscreen.so", "plugin 2"); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    c.change();
    const std::string version = "0.3." + std::to_string(n++);
    // Unsigned metadata is enough here, because the fixture leaves signature checking off.
    PublishedRelease release = publish(build.path(), version, {}, false);
    std::vector<Started> started;
    std::vector<std::string> progress;
    WizardStartOptions o;
    o.wizard.manifest_url = release.manifest_url;
    o.wizard.current_version = "0.2.46";
    o.progress = [&](const std::string& m) { progress.push_back(m); };
    WizardStart s = start(started, o);
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_FALSE(started[0].hidden);
    EXPECT_EQ(s.pid, 4242);
    EXPECT_EQ(started[0].program, c.from_runtime ? updater_runtime_dir(root.path()) / std::string(UPDATER_EXE_NAME)
                                                 : install / std::string(UPDATER_EXE_NAME))
        << c.name;
    EXPECT_EQ(progress.front(), "正在获取更新信息...");
    EXPECT_EQ(progress.back(), "正在启动更新程序...");
    if (c.name == "wizard too") {
      // The new wizard has to be in the installation already when it is started, so that the
      // update is carried out by the new program.
      EXPECT_EQ(read_file(install / std::string(UPDATER_EXE_NAME)), "wizard 2");
    }
    if (c.from_runtime) {
      // The runtime folder is built with the new plugin, not with the one still installed, and is
      // recorded under the new version.
      EXPECT_EQ(read_file(updater_runtime_dir(root.path()) / "_internal/platforms/libqoffscreen.so"), "plugin 2");
      EXPECT_TRUE(is_updater_runtime_valid(updater_runtime_dir(root.path()), version));
      EXPECT_NE(std::find(progress.begin(), progress.end(), "正在准备安全更新环境..."), progress.end());
    }
  }
}

TEST_F(WizardStartTest, TheCommandLineCarriesOnlyTheOptionsThatApply) {
  write_installation(install.path(), "1");
  // Publishes the installation as it stands, with itself as the previous release, to get both a
  // manifest and a routes address without any change to files.
  PublishedRelease release = publish(install.path(), "0.2.46", {{"0.2.46", install.path()}}, false);
  const std::string pid = std::to_string(own_process_id());
  // These options are expected in every case, in this order. The process to wait for is the one
  // that starts the wizard.
  const std::vector<std::string> base = {
      "--install-dir",  path_to_text(install.path()), "--staging-root", path_to_text(root.path()),
      "--manifest-url", release.manifest_url,         "--wait-pid",     pid};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    WizardStartOptions options;
    std::vector<std::string> arguments;
  };
  // One set of options has a manifest alone, one follows a route and one asks for a forced full
  // repair.
  WizardStartOptions plain, routed, repair;
  plain.wizard.manifest_url = routed.wizard.manifest_url = repair.wizard.manifest_url = release.manifest_url;
  routed.wizard.routes_url = repair.wizard.routes_url = release.routes_url;
  routed.wizard.current_version = repair.wizard.current_version = "0.2.46";
  routed.wizard.target_version = "0.2.47";
  repair.wizard.force_full_repair = true;
  repair.wizard.full_manifest_url = release.manifest_url;
  repair.wizard.download_url = "https://download.example/full.exe";
  // Without a current version the option is left out instead of being passed empty. The repair
  // case has a routes address set, yet --routes-url is not expected: a forced full repair takes
  // the place of the route.
  const std::vector<Case> cases = {
      {plain, base},
      {routed, with({"--routes-url", release.routes_url, "--current-version", "0.2.46", "--target-version", "0.2.47"})},
      {repair, with({"--full-manifest-url", release.manifest_url, "--force-full-repair", "--download-url",
                     "https://download.example/full.exe", "--current-version", "0.2.46"})},
  };
  for (const Case& c : cases) {
    std::vector<Started> started;
    start(started, c.options);
    ASSERT_EQ(started.size(), 1u);
    // Comparing the whole lists also fixes the order of the options and rules out extra ones.
    EXPECT_EQ(started[0].arguments, c.arguments);
  }
  // With no wizard installed and no release that brings one, the start has to fail before the
  // starter is called.
  fs::remove(install / std::string(UPDATER_EXE_NAME));
  std::vector<Started> none;
  EXPECT_EQ(error_of([&] { start(none, plain); }),
            "缺少可视化更新程序：" + path_to_text(install / std::string(UPDATER_EXE_NAME)));
  EXPECT_TRUE(none.empty());
}

TEST(ClientStagedUpdater, StartsTheInstalledUpdaterHiddenWithItsFiveOptions) {
  TempFolder install, staging;
  std::vector<std::string> args;
  bool hidden = false;
  // Records the arguments and the hidden flag and ignores the program path, so nothing is
  // launched.
  auto starter = [&](const fs::path&, const std::vector<std::string>& a, bool h) {
    args = a;
    hidden = h;
    return ProcessStart{true, 1, {}};
  };
  // The folder has neither form of the updater; the message names the script.
  EXPECT_EQ(error_of([&] { start_updater(install.path(), staging.path(), "/bin/true", starter); }),
            "缺少更新器：" + path_to_text(install / std::string(UPDATER_SCRIPT_NAME)));
  // The program file alone is enough to get past that check.
  write_file(install / std::string(UPDATER_EXE_NAME), "updater");
  start_updater(install.path(), staging.path(), "/opt/kavori/kavori-client", starter);
  EXPECT_TRUE(hidden);
  // The manifest path is derived from the staging folder, and the process to wait for is the
  // caller itself.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--install-dir", path_to_text(install.path()), "--staging-dir", path_to_text(staging.path()),
                      "--manifest", path_to_text(staging / "manifest.json"), "--wait-pid",
                      std::to_string(own_process_id()), "--launch", "/opt/kavori/kavori-client"}));
}

}  // namespace
}  // namespace kavori::update
