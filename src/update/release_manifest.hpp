#pragma once
// The release format: how a client release is described (manifest, routes
// index, route document, component delta), the rules every reader applies to
// those documents (path normalisation, safe paths, digest and size checks),
// the comparison of an installation with a manifest, and the operations a
// publisher uses to produce them. Standard library and nlohmann::json only,
// so the command-line updater can carry it without the GUI runtime.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavori::update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every rule of the format fails with this one kind; what() is shown to the user.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReleaseFile {
  std::string path;  // normalised, safe
  std::string sha256;
  std::int64_t size = 0;
  std::string url;

  Json to_json() const;
  bool operator==(const ReleaseFile&) const = default;
};

struct UpdateRoute {
  std::string from_version;
  std::string to_version;
  bool requires_component_update = false;
  std::vector<ReleaseFile> normal_files;
  std::vector<Json> component_updates;  // cleaned entries, extra members kept
  std::vector<std::string> removed_files;
};

// The client's data (with SQLite's files beside it), key files, test marker, PDF folder and browser profile,
// plus what a CMake build leaves in a build directory.
const std::vector<std::string>& excluded_release_parts();
const std::vector<std::string>& excluded_release_suffixes();

inline constexpr const char* DEFAULT_BLOB_PREFIX = "client/windows/blobs";
inline constexpr const char* DEFAULT_FILES_PREFIX = "files";
inline constexpr std::size_t HASH_BLOCK_SIZE = 1048576;

// UTF-8 text <-> paths on every platform.
fs::path path_from_text(std::string_view text);
std::string path_to_text(const fs::path& path);

std::string sha256_file(const fs::path& path);

std::string normalize_manifest_path(std::string_view path);
// Empty, with a ".." segment, rooted or starting with a drive designator.
bool is_unsafe_manifest_path(std::string_view normalized);
// The installation-relative path `normalized` under base.
fs::path join_manifest_path(const fs::path& base, std::string_view normalized);

bool is_excluded_release_path(std::string_view normalized);
bool is_release_file(const fs::path& path, const fs::path& root);

std::string quote_key_path(std::string_view path);
std::string blob_key_for_sha256(std::string_view digest, std::string_view prefix = DEFAULT_BLOB_PREFIX);
std::string blob_url_for_sha256(std::string_view base_url, std::string_view digest,
                                std::string_view prefix = DEFAULT_BLOB_PREFIX);

std::vector<ReleaseFile> build_release_files(const fs::path& root, std::string_view base_url = "",
                                             std::string_view files_prefix = DEFAULT_FILES_PREFIX);

struct PackageInfo {
  std::string full_package_url;
  std::string full_package_sha256;
  std::int64_t full_package_size = 0;
  std::string min_updater_version = "1";
};
Json manifest_to_dict(const std::string& version, const std::vector<ReleaseFile>& files,
                      const PackageInfo& package = {});
Json route_to_dict(const UpdateRoute& route);
Json files_to_json(const std::vector<ReleaseFile>& files);

// The package members of a manifest as a staged manifest copies them.
PackageInfo package_info_of(const Json& manifest);

// UTF-8, two-space indentation, non-ASCII as is, one trailing newline.
std::string document_text(const Json& document);
Json load_manifest(const fs::path& path);
void save_manifest(const fs::path& path, const Json& document);

std::vector<ReleaseFile> validate_manifest(const Json& manifest);
std::vector<ReleaseFile> validate_release_file_items(const Json& items);
std::vector<std::string> validate_removed_paths(const Json& items);
UpdateRoute load_update_route(const Json& document);

std::vector<ReleaseFile> files_needing_update(const fs::path& install_dir, const Json& manifest);
std::map<std::string, ReleaseFile> manifest_files_by_path(const Json& manifest);
std::string component_bucket(std::string_view path);

struct ManifestDifference {
  std::vector<ReleaseFile> changed;
  std::vector<std::string> removed;
};
ManifestDifference changed_and_removed_files(const Json& old_manifest, const Json& new_manifest);

std::vector<long long> version_key(std::string_view version);
std::string minimum_supported_from_retained_versions(const std::vector<std::string>& versions,
                                                     int allowed_back_versions = 5);

// Text of a JSON member as the documents read it: missing or null is "",
// strings as they are, anything else in its JSON spelling.
std::string member_text(const Json& object, std::string_view key);
std::string trim_text(std::string_view text);

}  // namespace kavori::update
