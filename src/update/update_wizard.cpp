/*
 * Turns the updater's command line into WizardOptions and carries out the update those options
 * describe, reporting through a UiEventQueue instead of touching the UI itself. The run settles on
 * a file list and version, fills a staging folder with a manifest and the downloads, waits for the
 * client process to end, then applies the staged files to the installation. The order matters:
 * install_dir is handed over for replacement only after the downloads and the wait have succeeded.
 * Failures raised along the way become one event with the error text.
 */
#include "update/update_wizard.hpp"

#include "update/command_line.hpp"
#include "update/run_updater.hpp"
#include "update/updater_core.hpp"

namespace kavori::update {

std::optional<WizardOptions> parse_wizard_command_line(const std::vector<std::string>& arguments, std::ostream& out,
                                                       std::ostream& err) {
  CommandLine line("KavoriUpdater", WINDOW_TITLE,
                   {{"--install-dir", true, false, "INSTALL_DIR"},
                    {"--staging-root", true, false, "STAGING_ROOT"},
                    {"--manifest-url", true, false, "MANIFEST_URL"},
                    {"--routes-url", false, false, "ROUTES_URL"},
                    {"--full-manifest-url", false, false, "FULL_MANIFEST_URL"},
                    {"--force-full-repair", false, true, ""},
                    {"--download-url", false, false, "DOWNLOAD_URL"},
                    {"--current-version", false, false, "CURRENT_VERSION"},
                    {"--target-version", false, false, "TARGET_VERSION"},
                    {"--wait-pid", false, false, "WAIT_PID"}});
  if (!line.parse(arguments, out, err)) return std::nullopt;
  WizardOptions o;
  o.install_dir = path_from_text(line.value("--install-dir"));
  o.staging_root = path_from_text(line.value("--staging-root"));
  o.manifest_url = line.value("--manifest-url");
  o.routes_url = line.value("--routes-url");
  o.full_manifest_url = line.value("--full-manifest-url");
  o.force_full_repair = line.flag("--force-full-repair");
  o.download_url = line.value("--download-url");
  o.current_version = line.value("--current-version");
  o.target_version = line.value("--target-version");
  // An absent or empty value leaves wait_pid at 0.
  if (std::string pid = line.value("--wait-pid"); !pid.empty()) {
    try {
      std::size_t used = 0;
      o.wait_pid = std::stoll(pid, &used);
      // stoll stops at the first non-digit, so "12abc" would give 12 with used at 2 of 5
      // characters; comparing lengths rejects it. Text without a number and out-of-range values
      // throw from stoll itself and reach the same handler.
      if (used != pid.size()) throw std::invalid_argument(pid);
    } catch (const std::exception&) {
      err << line.usage() << "\nKavoriUpdater: error: argument --wait-pid: invalid int value: '" << pid << "'\n";
      return std::nullopt;
    }
  }
  return o;
}

// The index is zero-based and the label one-based, so index 0 gives "1. ". A null state leaves the
// suffix off, and an index past the end throws out_of_range from at().
std::string step_label(std::size_t index, const char* state) {
  std::string label = std::to_string(index + 1) + ". " + WIZARD_STEPS.at(index);
  if (state) label += std::string("：") + state;
  return label;
}

void run_update_wizard(const WizardOptions& o, UiEventQueue& events, Clock& clock) {
  auto status = [&](const std::string& message, std::optional<double> progress = std::nullopt) {
    events.post(WIZARD_STATUS, Json{{"message", message}, {"progress", progress ? Json(*progress) : Json(nullptr)}});
  };
  auto step = [&](std::size_t index, const char* state) {
    events.post(WIZARD_STEP, Json{{"index", index}, {"text", step_label(index, state)}});
  };
  try {
    step(0, STEP_DOING);
    status("正在获取更新信息...", 5);
    std::vector<ReleaseFile> files;
    std::vector<std::string> removed;
    std::string version;
    Json manifest;
    // The route needs both an index URL and a known installed version. A forced repair skips it,
    // so the file list comes from comparing a manifest with install_dir.
    if (!o.routes_url.empty() && !o.current_version.empty() && !o.force_full_repair) {
      const Json route = route_for_current_version(fetch_json(o.routes_url), o.current_version);
      RouteExpansion expansion = expand_route_files(route);
      files = std::move(expansion.files);
      removed = std::move(expansion.removed);
      version = version_or_latest(member_text(route, "to_version"), o.target_version);
      manifest = manifest_to_dict(version, files);
    } else {
      manifest = fetch_json(o.full_manifest_url.empty() ? o.manifest_url : o.full_manifest_url);
      validate_manifest(manifest);
      version = version_or_latest(member_text(manifest, "version"), o.target_version);
      files = files_needing_update(o.install_dir, manifest);
    }
    step(0, STEP_DONE);
    // A route may only delete files, so an empty download list alone does not mean there is
    // nothing to do.
    if (files.empty() && removed.empty()) {
      for (std::size_t i = 1; i < WIZARD_STEPS.size(); ++i) step(i, STEP_DONE);
      events.post(WIZARD_SUCCESS, NO_UPDATE_MESSAGE);
      return;
    }

    const fs::path staging = o.staging_root / ("update-" + version);
    // Clears what an earlier attempt at the same version left, so old files cannot mix with this
    // run's.
    fs::remove_all(staging);
    fs::create_directories(staging);
    PackageInfo package = package_info_of(manifest);
    // The command-line URL only fills a gap; one named by the manifest wins.
    if (package.full_package_url.empty()) package.full_package_url = o.download_url;
    Json staged = manifest_to_dict(version, files, package);
    staged["removed_files"] = removed;
    save_manifest(staging / "manifest.json", staged);

    step(1, STEP_DOING);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const ReleaseFile& f = files[i];
      if (f.url.empty()) throw UpdatePreparationError("manifest 缺少文件下载地址：" + f.path);
      const double n = static_cast<double>(files.size());
      status("正在下载更新文件 " + std::to_string(i + 1) + "/" + std::to_string(files.size()) + "...",
             10 + static_cast<double>(i + 1) / n * 55);
      events.post(WIZARD_DETAIL, f.path);
      download_file(f.url, join_manifest_path(staging, f.path), f.sha256);
    }
    step(1, STEP_DONE);
    step(2, STEP_DOING);
    status("正在校验文件完整性...", 70);
    validate_release_file_items(files_to_json(files));
    step(2, STEP_DONE);

    step(3, STEP_DOING);
    status("正在等待客户端退出...", 78);
    // A timeout throws here, before anything is replaced, so the user can close the client and try
    // again.
    if (!wait_for_process_exit(o.wait_pid, CLIENT_EXIT_WAIT_SECONDS, clock))
      throw UpdatePreparationError("客户端仍在运行，请先关闭客户端后点击“重新尝试”。");
    step(3, STEP_DONE);

    step(4, STEP_DOING);
    status("正在替换程序文件...", 88);
    ApplyResult result =
        apply_update_from_staging(o.install_dir, staging, staging / "manifest.json", std::nullopt, clock);
    step(4, STEP_DONE);
    // Step 5 has no work of its own and goes straight to done. WIZARD_STEPS must keep at least six
    // entries, or at() would throw here and report failure after the files were applied.
    step(5, STEP_DONE);
    events.post(WIZARD_DETAIL, "已更新 " + std::to_string(result.replaced) + " 个文件。");
    events.post(WIZARD_SUCCESS, SUCCESS_MESSAGE);
  } catch (const std::exception& e) {
    events.post(WIZARD_FAILURE, std::string(FAILURE_MESSAGE) + "\n\n错误：" + e.what());
  }
}

}  // namespace kavori::update
