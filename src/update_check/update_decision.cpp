/*
 * Builds an update decision from the service's answer, carries it through JSON and words it for
 * the dialogs. build_update_decision reads trimmed texts from the answer and compares versions to
 * set the available and required flags. to_json and from_json use the same keys, so a key changed
 * in one must change in the other. The dialog texts share message_and_details and the support
 * sentence.
 */
#include "update_check/update_decision.hpp"

#include "core/text.hpp"
#include "update/release_manifest.hpp"
#include "update/update_client.hpp"

#include <algorithm>
#include <limits>

namespace kavori::update_check {
namespace {

std::string member(const Json& answer, const char* key) { return trim(json_text(answer, key)); }

// The answer's text for key when it has one, else the fallback (both trimmed).
std::string member_or(const Json& answer, const char* key, const std::string& fallback) {
  std::string value = member(answer, key);
  return value.empty() ? trim(fallback) : value;
}

// A missing size counts as 0, which is also the fallback and the lower bound handed to
// json_integer.
long long size_member(const Json& answer) {
  if (!answer.contains("size")) return 0;
  return json_integer(answer["size"], 0, 0, std::numeric_limits<long long>::max());
}

std::string latest_text(const UpdateDecision& d) { return d.latest_version.empty() ? "最新版本" : d.latest_version; }

// {message}{details}: the decision's message (or the default) and both versions.
std::string message_and_details(const UpdateDecision& d, const std::string& running_version) {
  const std::string latest = latest_text(d);
  const std::string message = d.message.empty() ? "发现新版本 " + latest + "。" : d.message;
  return message + "\n\n当前版本：" + running_version + "\n最新版本：" + latest;
}

}  // namespace

// Compares numbers piece by piece, so 1.10 is newer than 1.9. Padding makes 1.2 equal to 1.2.0,
// where a plain vector comparison would call the shorter list older.
int compare_versions(const std::string& a, const std::string& b) {
  std::vector<long long> ka = update::version_key(a), kb = update::version_key(b);
  const std::size_t n = std::max(ka.size(), kb.size());
  ka.resize(n, 0);
  kb.resize(n, 0);
  if (ka < kb) return -1;
  return ka == kb ? 0 : 1;
}

UpdateDecision build_update_decision(const std::string& running_version, const Json& answer) {
  // Anything but an object is read as an empty answer, which leaves both flags false instead of
  // throwing.
  const Json a = answer.is_object() ? answer : Json::object();
  UpdateDecision d;
  d.latest_version = member(a, "latest_version");
  d.minimum_supported_version = member(a, "minimum_supported_version");
  d.download_url = member(a, "download_url");
  d.release_notes_url = member(a, "release_notes_url");
  d.manifest_url = member(a, "manifest_url");
  d.routes_url = member(a, "routes_url");
  // Falls back to manifest_url, so that member must be filled first.
  d.full_manifest_url = member_or(a, "full_manifest_url", d.manifest_url);
  d.support_url = member_or(a, "support_url", "https://" + update::support_host() + "/");
  d.package_type = member(a, "package_type");
  d.sha256 = member(a, "sha256");
  d.size = size_member(a);
  d.message = member(a, "message");
  // An empty version has to be excluded: it means the service named none, not that it named
  // version 0.
  const bool latest_newer = !d.latest_version.empty() && compare_versions(running_version, d.latest_version) < 0;
  const bool too_old =
      !d.minimum_supported_version.empty() && compare_versions(running_version, d.minimum_supported_version) < 0;
  const bool force = json_member_truthy(a, "force_update");
  // Forcing counts only when there is something newer: running 1.5 with latest 1.5 and
  // force_update set is not required. Falling below the minimum is enough alone: running 1.2 with
  // minimum 1.3 is required even without a latest version.
  d.required = (force && latest_newer) || too_old;
  // A required update is also available, even when latest_version is empty or no newer than the
  // running one.
  d.available = latest_newer || d.required;
  return d;
}

Json UpdateDecision::to_json() const {
  Json j = {{"available", available},
            {"required", required},
            {"latest_version", latest_version},
            {"minimum_supported_version", minimum_supported_version},
            {"download_url", download_url},
            {"release_notes_url", release_notes_url},
            {"manifest_url", manifest_url},
            {"routes_url", routes_url},
            {"full_manifest_url", full_manifest_url},
            {"support_url", support_url},
            {"package_type", package_type},
            {"sha256", sha256},
            {"size", size},
            {"message", message}};
  // Written only when set; from_json reads the missing key as false, so the value survives the
  // round trip.
  if (force_full_repair) j["force_full_repair"] = true;
  return j;
}

std::optional<UpdateDecision> UpdateDecision::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Only a JSON boolean true sets a flag; a missing key, the number 1 or the text "true" gives
  // false.
  auto flag = [&](const char* key) { return value.contains(key) && value[key].is_boolean() && value[key].get<bool>(); };
  UpdateDecision d;
  d.available = flag("available");
  d.required = flag("required");
  d.force_full_repair = flag("force_full_repair");
  d.latest_version = json_text(value, "latest_version");
  d.minimum_supported_version = json_text(value, "minimum_supported_version");
  d.download_url = json_text(value, "download_url");
  d.release_notes_url = json_text(value, "release_notes_url");
  d.manifest_url = json_text(value, "manifest_url");
  d.routes_url = json_text(value, "routes_url");
  d.full_manifest_url = json_text(value, "full_manifest_url");
  d.support_url = json_text(value, "support_url");
  d.package_type = json_text(value, "package_type");
  d.sha256 = json_text(value, "sha256");
  d.size = value.contains("size") ? json_int_or_zero(value["size"]) : 0;
  d.message = json_text(value, "message");
  return d;
}

std::string force_update_support_text() {
  return "若更新失败或需要协助，请到 " + update::support_host() + " 联系客服，我们会提供帮助。";
}

std::string repair_prompt_text() { return std::string(REPAIR_MESSAGE) + "\n\n" + force_update_support_text(); }

// Needs no decision, so it can be shown when neither a version nor a message is known.
std::string unusable_text() { return "当前客户端暂时不能继续使用，请先完成更新。\n\n" + force_update_support_text(); }

// States that the update is mandatory and adds the support contact, where the optional text ends
// in a question instead.
std::string forced_update_text(const UpdateDecision& decision, const std::string& running_version) {
  return message_and_details(decision, running_version) + "\n\n当前客户端必须更新后才能继续使用。\n\n" +
         force_update_support_text();
}

std::string optional_update_text(const UpdateDecision& decision, const std::string& running_version) {
  return message_and_details(decision, running_version) + "\n\n是否立即更新？";
}

}  // namespace kavori::update_check
