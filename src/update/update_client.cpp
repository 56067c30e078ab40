/*
 * Gets an update ready and starts the program that applies it. Release metadata comes through
 * fetch_json unless a caller supplies its own fetch, and files come through download_file, which
 * gives them their final name only after the digest check. start_update_wizard decides from the
 * list of files which copy of the updater to run, while the two prepare functions fill a staging
 * directory that start_updater hands over. If the internal folder changes, the wizard runs from a
 * separate runtime copy. The functions that rebuild, maintain or sync this copy hold runtime_mutex
 * while they do so.
 */
#include "update/update_client.hpp"

#include "api/http.hpp"
#include "update/install_layout.hpp"
#include "update/metadata_signature.hpp"
#include "update/sha256.hpp"
#include "update/updater_core.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#ifndef KAVORI_SUPPORT_HOST
#define KAVORI_SUPPORT_HOST ""
#endif

namespace kavori::update {

namespace {

// Start-up maintenance and an update preparation never work on the runtime
// folder at the same time.
std::recursive_mutex runtime_mutex;

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes of
  // non-ASCII text.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

http::Response get(const std::string& url, std::chrono::seconds timeout,
                   std::function<bool(const char*, std::size_t)> sink = {}) {
  http::Request request;
  request.url = url;
  // The same value limits both connecting and idle time. No limit for the whole transfer is set
  // here, so a large download may take longer than timeout.
  request.connect_timeout = timeout;
  request.idle_timeout = timeout;
  request.body_sink = std::move(sink);
  return http::perform(request);
}

std::string status_text(const http::Response& response, const std::string& url) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  return text + " (" + url + ")";
}

bool success(const http::Response& response) { return response.status >= 200 && response.status < 300; }

// The document's bytes are trusted only once its detached signature matches.
void check_signature(const std::string& url, const std::string& document, std::chrono::seconds timeout) {
  const std::string key = metadata_public_key();
  // Without a public key no signature is requested and the document passes as it is.
  if (key.empty()) return;
  http::Response signature;
  try {
    signature = get(url + SIGNATURE_SUFFIX, timeout);
  } catch (const http::TransportError&) {
    // A signature that cannot be fetched counts as missing, so a network failure cannot let a
    // document through unchecked once a key is set.
    throw UpdatePreparationError("更新元数据缺少签名：" + url);
  }
  if (!success(signature)) throw UpdatePreparationError("更新元数据缺少签名：" + url);
  if (!signature_matches(key, document, signature.body)) throw UpdatePreparationError("更新元数据签名校验失败：" + url);
}

Json fetch_with(const FetchJson& fetch, const std::string& url) { return fetch ? fetch(url) : fetch_json(url); }

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or inaccessible path count as false instead of
  // throwing.
  return fs::is_regular_file(path, ec);
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
  // Set last, because copying the content gives the target a new modification time.
  fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree_with_times(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    // Tested first because is_directory follows links: a link to a folder would otherwise become
    // an empty real folder. The iterator does not descend into linked folders by default.
    // copy_symlink fails if the target exists, so the destination should start out empty.
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target);
    } else if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      copy_file_with_times(it->path(), target);
    }
  }
}

std::string utc_iso_micros(Clock& clock) {
  auto now = clock.wall_now();
  // The remainder is the part within the current second, padded to six digits below: 4200
  // microseconds become ".004200".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char fraction[16];
  std::snprintf(fraction, sizeof(fraction), ".%06lld", static_cast<long long>(micros));
  return clock_time_text(clock, true, "%Y-%m-%dT%H:%M:%S") + fraction + "+00:00";
}

ProcessStart start_with(const ProgramStarter& starter, const fs::path& program, const std::vector<std::string>& args,
                        bool hidden) {
  return starter ? starter(program, args, hidden) : start_program(program, args, hidden);
}

void recreate_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

std::string support_host() { return KAVORI_SUPPORT_HOST; }

std::string version_or_latest(const std::string& version, const std::string& fallback) {
  if (!version.empty()) return version;
  // The result also names staging folders, so a route without a version and without a fallback is
  // prepared in "update-latest".
  return fallback.empty() ? "latest" : fallback;
}

// ---- metadata and files ----------------------------------------------------

Json fetch_json(const std::string& url, std::chrono::seconds timeout) {
  // Network, status and parse failures are turned into UpdatePreparationError, so callers have one
  // kind of error to show.
  http::Response response;
  try {
    response = get(url, timeout);
  } catch (const http::TransportError& e) {
    throw UpdatePreparationError(std::string("更新元数据下载失败：") + e.what());
  }
  if (!success(response)) throw UpdatePreparationError("更新元数据下载失败：" + status_text(response, url));
  // Runs on the raw body before parsing, because the signature covers the exact bytes and a parsed
  // document could not reproduce them reliably.
  check_signature(url, response.body, timeout);
  try {
    return Json::parse(response.body);
  } catch (const std::exception& e) {
    throw UpdatePreparationError(std::string("更新元数据下载失败：") + e.what());
  }
}

void download_file(const std::string& url, const fs::path& destination, const std::string& expected_sha256,
                   std::chrono::seconds timeout) {
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  // Data goes to a ".download" file beside the destination and is hashed as it arrives, so the
  // file need not be read a second time. Until the final rename, the destination is either absent
  // or still the previous file.
  fs::path temp = destination;
  temp += ".download";
  Sha256 digest;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw UpdatePreparationError("更新文件下载失败：" + url);
    http::Response response;
    try {
      response = get(url, timeout, [&](const char* data, std::size_t size) {
        digest.add(data, size);
        out.write(data, static_cast<std::streamsize>(size));
        // Reports a failed write, such as on a full disk, back to the transfer; the stream test
        // after close catches it as well.
        return static_cast<bool>(out);
      });
    } catch (const http::TransportError&) {
      throw UpdatePreparationError("更新文件下载失败：" + url);
    }
    // Closing flushes the buffered rest, so a late write error still shows in the test below.
    // Windows also needs the file closed before it can be renamed or removed.
    out.close();
    // The body of an HTTP error page lands in the temporary file too; this test keeps it from
    // being renamed into place.
    if (!success(response) || !out) throw UpdatePreparationError("更新文件下载失败：" + url);
  }
  // hex_digest yields lower case, so the expected text is trimmed and lowered to match. An empty
  // expected digest skips the comparison.
  if (!expected_sha256.empty() && digest.hex_digest() != lower(trim_text(expected_sha256))) {
    std::error_code ec;
    // A failed removal is ignored so that the user sees the checksum error and not a file system
    // one.
    fs::remove(temp, ec);
    throw UpdatePreparationError("更新文件校验失败：" + url);
  }
  fs::rename(temp, destination);
}

Json route_for_current_version(const Json& routes_index, const std::string& installed_version, const FetchJson& fetch) {
  // The order of the tests matters: operator[] on a const object must not be used with a key that
  // is absent.
  if (!routes_index.is_object() || !routes_index.contains("routes") || !routes_index["routes"].is_object())
    throw UpdatePreparationError("更新路线表格式不正确");
  const Json& routes = routes_index["routes"];
  auto entry = routes.find(installed_version);
  // The lookup is exact, with no fallback to a neighbouring version. A version that is not listed
  // cannot take the route path, and the user is sent to the support address from the index or, if
  // that is blank, the built-in one.
  if (entry == routes.end() || !entry->is_object()) {
    std::string support = trim_text(member_text(routes_index, "support_url"));
    if (support.empty()) support = support_host();
    throw UpdatePreparationError("当前客户端版本过旧，无法在线升级。请到 " + support + " 下载最新版或联系客服。");
  }
  const std::string route_url = trim_text(member_text(*entry, "route_url"));
  if (route_url.empty()) throw UpdatePreparationError("更新路线缺少下载地址");
  return fetch_with(fetch, route_url);
}

// Flattens a route into one list of files and one of removals. Normal files come first, then the
// components in route order, with each delta fetched and its content appended. As later entries
// replace earlier ones with the same path, a component entry overrides a normal file.
RouteExpansion expand_route_files(const Json& route_document, const FetchJson& fetch) {
  const UpdateRoute route = load_update_route(route_document);
  std::vector<ReleaseFile> files = route.normal_files;
  std::vector<std::string> removed = route.removed_files;
  for (const Json& component : route.component_updates) {
    if (component["type"] == "file") {
      // The members are read without presence checks because load_update_route has already cleaned
      // the entries.
      files.push_back(ReleaseFile{component["path"].get<std::string>(), component["sha256"].get<std::string>(),
                                  component["size"].get<std::int64_t>(), component["url"].get<std::string>()});
      continue;
    }
    const Json delta = fetch_with(fetch, component["delta_url"].get<std::string>());
    // A missing list, or a delta that is not an object, is passed on as null, which leaves the
    // verdict to the validator.
    for (ReleaseFile& f :
         validate_release_file_items(delta.is_object() && delta.contains("files") ? delta["files"] : Json()))
      files.push_back(std::move(f));
    for (std::string& p :
         validate_removed_paths(delta.is_object() && delta.contains("removed_files") ? delta["removed_files"] : Json()))
      removed.push_back(std::move(p));
  }
  std::map<std::string, ReleaseFile> by_path;  // the last occurrence wins; byte order is code-point order
  // std::move is only a cast here; the move happens in the assignment, after f.path has served as
  // the key.
  for (ReleaseFile& f : files) by_path[f.path] = std::move(f);
  RouteExpansion out;
  for (auto& [path, file] : by_path) out.files.push_back(std::move(file));
  // The set drops paths named by more than one source and puts the result in a fixed order.
  std::set<std::string> distinct(removed.begin(), removed.end());
  out.removed.assign(distinct.begin(), distinct.end());
  return out;
}

// Checks an installation against a manifest while holding down the disk load. Each file gets at
// most one anomaly, with the cheap tests first: presence, then size, and only then the digest,
// which needs the whole content. Problems are collected and not thrown, so one damaged file does
// not end the run.
std::vector<Anomaly> verify_manifest_files(const fs::path& install_dir, const Json& manifest,
                                           const PauseCallback& pause, std::int64_t bytes_per_second,
                                           std::size_t chunk_size, Clock& clock) {
  std::vector<ReleaseFile> files = validate_manifest(manifest);
  std::set<std::string> key_paths = {"kavori-client.exe", std::string(CLIENT_EXE_NAME), updater_exe_name(),
                                     std::string(UPDATER_SCRIPT_NAME)};
  for (std::string_view name : UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES)
    key_paths.insert(std::string(INTERNAL_DIR_NAME) + "/" + std::string(name));
  // Files in key_paths, the client and updater programs among them, are checked first, so damage
  // there is found early. Within both groups the order is by path.
  std::stable_sort(files.begin(), files.end(), [&](const ReleaseFile& a, const ReleaseFile& b) {
    bool ka = key_paths.count(a.path) > 0, kb = key_paths.count(b.path) > 0;
    return ka != kb ? ka : a.path < b.path;
  });

  // At least 1, because the limit is a divisor in the wait calculation below.
  const double limit = static_cast<double>(std::max<std::int64_t>(1, bytes_per_second));
  const std::size_t chunk = std::max(VERIFY_MIN_CHUNK_SIZE, chunk_size);
  auto window_start = clock.now();
  double window_bytes = 0;
  // Asks again once a second for as long as pause returns true, with no upper limit. It is called
  // before each file and before each block is hashed, so a pause also takes effect in the middle
  // of a large file.
  auto wait_while_paused = [&] {
    while (pause && pause()) clock.sleep_for(Millis(1000));
  };
  std::vector<char> buffer(chunk);
  std::vector<Anomaly> anomalies;
  for (const ReleaseFile& file : files) {
    wait_while_paused();
    const fs::path local = join_manifest_path(install_dir, file.path);
    std::error_code ec;
    if (!fs::is_regular_file(local, ec)) {
      anomalies.push_back({file.path, "missing"});
      continue;
    }
    auto size = fs::file_size(local, ec);
    // ec covers a file that disappears between the two calls. Comparing sizes first avoids reading
    // content that cannot match.
    if (ec || static_cast<std::int64_t>(size) != file.size) {
      anomalies.push_back({file.path, "size_mismatch"});
      continue;
    }
    std::ifstream in(local, std::ios::binary);
    Sha256 digest;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last, short read puts the stream in a failed state but still delivers data, so gcount
      // decides and not the stream. An empty file gives 0 at once and is compared by the digest of
      // no data.
      const auto got = in.gcount();
      if (got <= 0) break;
      wait_while_paused();
      digest.add(buffer.data(), static_cast<std::size_t>(got));
      window_bytes += static_cast<double>(got);
      // The lower bound avoids a division by zero right after the window starts.
      double elapsed = std::max(0.001, std::chrono::duration<double>(clock.now() - window_start).count());
      if (window_bytes / elapsed > limit) {
        // The wait is the time these bytes should have taken less the time they took. With a limit
        // of 1000000, 500000 bytes read in 0.2 s should take 0.5 s; the missing 0.3 s is cut to
        // 0.25 s, so a single sleep stays short and pause is asked again soon.
        double wait = std::min(0.25, window_bytes / limit - elapsed);
        clock.sleep_for(Millis(static_cast<long long>(wait * 1000)));
      }
      // A fresh window each second keeps a slow stretch or a pause from building up credit for a
      // later burst.
      if (clock.now() - window_start >= std::chrono::seconds(1)) {
        window_start = clock.now();
        window_bytes = 0;
      }
    }
    // A read error counts as a mismatch. A file that cannot be opened skips the loop and yields
    // the digest of empty input, which does not match any file with content.
    if (in.bad() || digest.hex_digest() != file.sha256) anomalies.push_back({file.path, "sha256_mismatch"});
  }
  return anomalies;
}

// ---- the updater runtime ---------------------------------------------------

std::string updater_exe_name() { return std::string(UPDATER_EXE_NAME); }

fs::path updater_runtime_dir(const fs::path& staging_root) { return staging_root / UPDATER_RUNTIME_DIR_NAME; }

fs::path updater_runtime_metadata_path(const fs::path& runtime_dir) { return runtime_dir / UPDATER_RUNTIME_METADATA; }

bool is_updater_file(std::string_view path) {
  // Ignores case, since Windows treats names that differ only in case as the same file.
  return lower(normalize_manifest_path(path)) == lower(updater_exe_name());
}

bool is_internal_file(std::string_view path) {
  const std::string p = normalize_manifest_path(path);
  // The slash in the prefix keeps a sibling whose name merely starts with the folder name from
  // matching.
  return p == INTERNAL_DIR_NAME || p.rfind(std::string(INTERNAL_DIR_NAME) + "/", 0) == 0;
}

bool files_include_updater(const std::vector<ReleaseFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const ReleaseFile& f) { return is_updater_file(f.path); });
}

bool files_include_internal(const std::vector<ReleaseFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const ReleaseFile& f) { return is_internal_file(f.path); });
}

std::vector<fs::path> updater_runtime_key_files(const fs::path& runtime_dir) {
  std::vector<fs::path> files = {runtime_dir / updater_exe_name()};
  for (std::string_view name : UPDATER_RUNTIME_REQUIRED_INTERNAL_FILES)
    files.push_back(runtime_dir / std::string(INTERNAL_DIR_NAME) / std::string(name));
  return files;
}

// Decides whether the runtime copy can be used as it stands. Unreadable metadata or a failed hash
// gives false and not an exception, so callers respond by rebuilding. The updater is hashed last,
// after the cheaper tests. An empty client_version skips the version test.
bool is_updater_runtime_valid(const fs::path& runtime_dir, const std::string& client_version) {
  Json metadata;
  try {
    metadata = load_manifest(updater_runtime_metadata_path(runtime_dir));
  } catch (const std::exception&) {
    return false;
  }
  if (!metadata.is_object()) return false;
  if (!client_version.empty() && member_text(metadata, "client_version") != client_version) return false;
  for (const fs::path& key : updater_runtime_key_files(runtime_dir))
    if (!is_regular(key)) return false;
  const std::string expected = lower(member_text(metadata, "updater_sha256"));
  // Metadata without a digest is accepted on the presence of the key files alone.
  if (expected.empty()) return true;
  try {
    return sha256_file(runtime_dir / updater_exe_name()) == expected;
  } catch (const std::exception&) {
    return false;
  }
}

void write_updater_runtime_metadata(const fs::path& runtime_dir, const std::string& client_version, Clock& clock) {
  const fs::path updater = runtime_dir / updater_exe_name();
  Json metadata = {{"format", 1},
                   {"client_version", client_version},
                   {"updater_sha256", is_regular(updater) ? sha256_file(updater) : std::string()},
                   {"created_at", utc_iso_micros(clock)}};
  if (!fs::is_directory(runtime_dir)) throw std::runtime_error("missing folder " + path_to_text(runtime_dir));
  save_manifest(updater_runtime_metadata_path(runtime_dir), metadata);
}

fs::path rebuild_updater_runtime(const fs::path& install_dir, const fs::path& runtime_dir,
                                 const std::string& client_version, const ProgressCallback& progress) {
  // ensure_updater_runtime already holds this lock when it calls here, which is why the mutex is
  // recursive.
  std::lock_guard lock(runtime_mutex);
  const fs::path updater = install_dir / updater_exe_name();
  if (!is_regular(updater)) throw UpdatePreparationError("缺少可视化更新程序：" + path_to_text(updater));
  const fs::path internal = install_dir / std::string(INTERNAL_DIR_NAME);
  if (!fs::is_directory(internal)) throw UpdatePreparationError("缺少更新器运行目录：" + path_to_text(internal));
  if (progress) progress("正在重建更新组件运行环境...");
  // The copy is built beside the final folder, so the rename below stays on one volume and the old
  // runtime remains until the new one is complete.
  fs::path temp = runtime_dir;
  temp += ".rebuild";
  recreate_dir(temp);
  copy_file_with_times(updater, temp / updater_exe_name());
  copy_tree_with_times(internal, temp / std::string(INTERNAL_DIR_NAME));
  write_updater_runtime_metadata(temp, client_version);
  // A rename cannot replace a folder that has content. If the process ends between these two steps
  // there is no runtime at all, which the validity check reports as invalid, and the next call
  // rebuilds it.
  fs::remove_all(runtime_dir);
  fs::rename(temp, runtime_dir);
  return runtime_dir;
}

fs::path ensure_updater_runtime(const fs::path& install_dir, const fs::path& staging_root,
                                const std::string& client_version, const ProgressCallback& progress) {
  // Held across both the check and the rebuild, so no other thread can change the runtime between
  // them.
  std::lock_guard lock(runtime_mutex);
  const fs::path runtime = updater_runtime_dir(staging_root);
  if (is_updater_runtime_valid(runtime, client_version)) return runtime;
  return rebuild_updater_runtime(install_dir, runtime, client_version, progress);
}

// Meant for start-up: a failure becomes the returned text and a log line and does not reach the
// caller as an exception.
std::string maintain_updater_runtime(const fs::path& install_dir, const fs::path& staging_root,
                                     const std::string& client_version, Clock& clock) {
  std::string outcome;
  try {
    std::lock_guard lock(runtime_mutex);
    fs::create_directories(staging_root);
    if (is_updater_runtime_valid(updater_runtime_dir(staging_root), client_version)) {
      outcome = "updater-runtime valid";
    } else {
      ensure_updater_runtime(install_dir, staging_root, client_version);
      outcome = "updater-runtime rebuilt";
    }
  } catch (const std::exception& e) {
    outcome = std::string("updater-runtime maintenance failed: ") + e.what();
  }
  // Logging must not turn a finished maintenance into an error, so a failure here is dropped.
  try {
    std::ofstream log(staging_root / UPDATER_RUNTIME_LOG, std::ios::binary | std::ios::app);
    log << "[" << clock_time_text(clock, false, "%Y-%m-%d %H:%M:%S") << "] " << outcome << "\n";
  } catch (const std::exception&) {
  }
  return outcome;
}

void sync_updater_runtime_files(const fs::path& runtime_dir, const std::vector<ReleaseFile>& files,
                                const std::string& target_version, const ProgressCallback& progress) {
  std::lock_guard lock(runtime_mutex);
  // The list may describe a whole update; only the updater and the internal files belong in the
  // runtime copy. Picking them out first also gives the progress text its total.
  std::vector<ReleaseFile> components;
  for (const ReleaseFile& f : files)
    if (is_updater_file(f.path) || is_internal_file(f.path)) components.push_back(f);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const ReleaseFile& f = components[i];
    if (f.url.empty()) throw UpdatePreparationError("manifest 缺少文件下载地址：" + f.path);
    if (progress)
      progress("正在同步更新组件 " + std::to_string(i + 1) + "/" + std::to_string(components.size()) + "...");
    download_file(f.url, join_manifest_path(runtime_dir, f.path), f.sha256);
  }
  // Comes after the downloads because it records the new updater's digest. With the old metadata,
  // a replaced updater would fail the next validity check.
  write_updater_runtime_metadata(runtime_dir, target_version);
}

void update_installed_updater(const fs::path& install_dir, const std::vector<ReleaseFile>& files,
                              const ProgressCallback& progress) {
  for (const ReleaseFile& f : files) {
    // Only the first updater entry is used, and a list without one changes nothing.
    if (!is_updater_file(f.path)) continue;
    if (f.url.empty()) throw UpdatePreparationError("manifest 缺少文件下载地址：" + f.path);
    if (progress) progress("正在升级更新组件...");
    // The fixed program name is used and not f.path, which may differ in case.
    download_file(f.url, install_dir / updater_exe_name(), f.sha256);
    return;
  }
}

// ---- starting the wizard ---------------------------------------------------

WizardStart start_update_wizard(const WizardStartOptions& start_options) {
  const WizardOptions& o = start_options.wizard;
  const ProgressCallback& progress = start_options.progress;
  auto report = [&](const std::string& message) {
    if (progress) progress(message);
  };
  const fs::path installed_updater = o.install_dir / updater_exe_name();
  // Required even when the runtime copy will be started, because a rebuild takes the updater from
  // here; checking first avoids pointless downloads.
  if (!is_regular(installed_updater))
    throw UpdatePreparationError("缺少可视化更新程序：" + path_to_text(installed_updater));
  report("正在获取更新信息...");
  std::vector<ReleaseFile> files;
  std::string version;
  // A route needs both the index address and the installed version. A forced repair skips it,
  // because a route lists the differences between two releases, whereas the manifest branch
  // compares the files actually present.
  if (!o.routes_url.empty() && !o.current_version.empty() && !o.force_full_repair) {
    Json route = route_for_current_version(fetch_json(o.routes_url), o.current_version);
    // Removals are left out because only the files to install decide which updater has to be
    // refreshed below.
    files = expand_route_files(route).files;
    version = version_or_latest(member_text(route, "to_version"), o.target_version);
  } else {
    Json manifest = fetch_json(o.full_manifest_url.empty() ? o.manifest_url : o.full_manifest_url);
    validate_manifest(manifest);
    files = files_needing_update(o.install_dir, manifest);
    version = version_or_latest(member_text(manifest, "version"), o.target_version);
  }
  WizardStart start;
  start.program = installed_updater;
  // If internal files change, the updater must not run on the ones being replaced, so it is
  // started from the runtime copy. If only the updater program changes, it is replaced in the
  // install folder before it starts. Otherwise the installed one runs unchanged.
  if (files_include_internal(files)) {
    report("正在准备安全更新环境...");
    // Checked against the current version because the copy is made from the installed files; the
    // sync then brings it to the new one. After a sync from 1.0 to 1.1 the metadata says 1.1, so
    // another attempt by client 1.0 rebuilds the copy.
    const fs::path runtime = ensure_updater_runtime(o.install_dir, o.staging_root, o.current_version, progress);
    report("正在同步更新组件...");
    sync_updater_runtime_files(runtime, files, version, progress);
    start.program = runtime / updater_exe_name();
  } else if (files_include_updater(files)) {
    update_installed_updater(o.install_dir, files, progress);
  }
  report("正在启动更新程序...");
  start.arguments = {"--install-dir",  path_to_text(o.install_dir),
                     "--staging-root", path_to_text(o.staging_root),
                     "--manifest-url", o.manifest_url,
                     "--wait-pid",     std::to_string(own_process_id())};
  auto add = [&](const char* name, const std::string& value) {
    start.arguments.push_back(name);
    start.arguments.push_back(value);
  };
  // Left out for a forced repair, to match the branch taken above.
  if (!o.routes_url.empty() && !o.force_full_repair) add("--routes-url", o.routes_url);
  if (!o.full_manifest_url.empty()) add("--full-manifest-url", o.full_manifest_url);
  if (o.force_full_repair) start.arguments.push_back("--force-full-repair");
  if (!o.download_url.empty()) add("--download-url", o.download_url);
  if (!o.current_version.empty()) add("--current-version", o.current_version);
  if (!o.target_version.empty()) add("--target-version", o.target_version);
  ProcessStart started = start_with(start_options.starter, start.program, start.arguments, false);
  if (!started.started) throw UpdatePreparationError("启动更新程序失败：" + started.error);
  start.pid = started.pid;
  return start;
}

// ---- the client-staged path ------------------------------------------------

StagedUpdate prepare_incremental_update(const fs::path& install_dir, const fs::path& staging_root,
                                        const std::string& manifest_url, const std::string& version) {
  Json manifest = fetch_json(manifest_url);
  std::vector<ReleaseFile> files = files_needing_update(install_dir, manifest);
  if (files.empty()) throw UpdatePreparationError("本地文件已是最新版本。");
  const fs::path staging = staging_root / ("update-" + version);
  // Starts from an empty folder so that files of an earlier attempt do not mix with this one.
  recreate_dir(staging);
  std::string manifest_version = member_text(manifest, "version");
  if (manifest_version.empty()) manifest_version = version;
  // The staged manifest lists only the files that differ, not the whole release. It is saved
  // before the downloads, so its presence does not show that staging is complete; a normal return
  // does.
  save_manifest(staging / "manifest.json", manifest_to_dict(manifest_version, files, package_info_of(manifest)));
  for (const ReleaseFile& f : files) {
    if (f.url.empty()) throw UpdatePreparationError("manifest 缺少文件下载地址：" + f.path);
    download_file(f.url, join_manifest_path(staging, f.path), f.sha256);
  }
  return {staging, static_cast<int>(files.size())};
}

StagedUpdate prepare_route_update(const fs::path& staging_root, const std::string& routes_url,
                                  const std::string& current_version, const std::string& target_version) {
  Json route = route_for_current_version(fetch_json(routes_url), current_version);
  RouteExpansion expansion = expand_route_files(route);
  // An update that only removes files still counts as work, and is then returned with a file count
  // of 0.
  if (expansion.files.empty() && expansion.removed.empty()) throw UpdatePreparationError("本地文件已是最新版本。");
  const std::string version = version_or_latest(member_text(route, "to_version"), target_version);
  const fs::path staging = staging_root / ("update-" + version);
  recreate_dir(staging);
  Json manifest = manifest_to_dict(version, expansion.files);
  // Removals have no staged file to stand for them, so the manifest has to carry their paths.
  manifest["removed_files"] = expansion.removed;
  manifest["update_mode"] = "route";
  save_manifest(staging / "manifest.json", manifest);
  for (const ReleaseFile& f : expansion.files) {
    if (f.url.empty()) throw UpdatePreparationError("更新路线缺少文件下载地址：" + f.path);
    download_file(f.url, join_manifest_path(staging, f.path), f.sha256);
  }
  return {staging, static_cast<int>(expansion.files.size())};
}

WizardStart start_updater(const fs::path& install_dir, const fs::path& staging_dir, const fs::path& relaunch,
                          const ProgramStarter& starter) {
  // The updater waits for this process to end, so the caller should exit soon after a successful
  // start; run_updater gives up after CLIENT_EXIT_WAIT_SECONDS.
  const std::string pid = std::to_string(own_process_id());
  const std::string manifest = path_to_text(staging_dir / "manifest.json");
  WizardStart start;
  const fs::path executable = install_dir / updater_exe_name();
  const fs::path script = install_dir / std::string(UPDATER_SCRIPT_NAME);
  if (is_regular(executable)) {
    start.program = executable;
    // These are the options that run_updater parses, so names and meaning have to stay in step
    // with it.
    start.arguments = {"--install-dir", path_to_text(install_dir),
                       "--staging-dir", path_to_text(staging_dir),
                       "--manifest",    manifest,
                       "--wait-pid",    pid,
                       "--launch",      path_to_text(relaunch)};
  } else {
#ifdef _WIN32
    // Without the executable, Windows falls back to the script, which gets the same five values
    // under its own parameter names.
    if (!is_regular(script)) throw UpdatePreparationError("缺少更新器：" + path_to_text(script));
    start.program = "powershell.exe";
    start.arguments = {"-NoProfile",
                       "-WindowStyle",
                       "Hidden",
                       "-ExecutionPolicy",
                       "Bypass",
                       "-File",
                       path_to_text(script),
                       "-InstallDir",
                       path_to_text(install_dir),
                       "-StagingDir",
                       path_to_text(staging_dir),
                       "-Manifest",
                       manifest,
                       "-WaitPid",
                       pid,
                       "-Launch",
                       path_to_text(relaunch)};
#else
    throw UpdatePreparationError("缺少更新器：" + path_to_text(script));
#endif
  }
  // Started hidden, unlike the wizard, which is shown to the user.
  ProcessStart started = start_with(starter, start.program, start.arguments, true);
  if (!started.started) throw UpdatePreparationError("启动更新程序失败：" + started.error);
  start.pid = started.pid;
  return start;
}

}  // namespace kavori::update
