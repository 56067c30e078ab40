#pragma once
// Versions, the update decision built from the service's latest-version
// answer, and the texts of the dialogs that present a decision.
#include "core/json.hpp"

#include <optional>
#include <string>

namespace kavori::update_check {

inline constexpr const char* REPAIR_MESSAGE =
    "检测到客户端文件存在异常变动，为保证开票和数据安全，必须重新更新客户端后才能继续使用。";
inline constexpr const char* REPAIR_TITLE = "必须修复客户端";
inline constexpr const char* UNUSABLE_TITLE = "客户端暂时不能使用";
inline constexpr const char* FORCED_TITLE = "必须更新客户端";
inline constexpr const char* OPTIONAL_TITLE = "发现新版本";

// -1 when a is older than b, 0 when equal, 1 when newer. Pieces are split at
// ".", "-" and "_"; each reads its leading digits (0 without any); the
// shorter list is padded with zeros.
int compare_versions(const std::string& a, const std::string& b);

struct UpdateDecision {
  bool available = false;
  bool required = false;
  std::string latest_version, minimum_supported_version;
  std::string download_url, release_notes_url, manifest_url, routes_url, full_manifest_url;
  std::string support_url, package_type, sha256;
  long long size = 0;
  std::string message;
  bool force_full_repair = false;  // only a repair decision sets it

  Json to_json() const;
  // None for anything but an object.
  static std::optional<UpdateDecision> from_json(const Json& value);
  bool operator==(const UpdateDecision&) const = default;
};

// The decision for the running version and the answer of latest_version.
UpdateDecision build_update_decision(const std::string& running_version, const Json& answer);

// "若更新失败或需要协助，请到 {support_site} 联系客服，我们会提供帮助。"
std::string force_update_support_text();
// The repair question: the repair message, an empty line, the support text.
std::string repair_prompt_text();
// Shown when the client cannot go on without an update.
std::string unusable_text();
// The questions of a forced and an optional update.
std::string forced_update_text(const UpdateDecision& decision, const std::string& running_version);
std::string optional_update_text(const UpdateDecision& decision, const std::string& running_version);

}  // namespace kavori::update_check
