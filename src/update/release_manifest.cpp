/*
 * Builds, reads, checks and compares the JSON documents that describe a release and the route from
 * one version to another. On the building side a directory scan yields hashed file entries, which
 * become a JSON document and are saved. On the reading side load_manifest returns raw JSON, and
 * the validating functions turn it into typed entries or throw ManifestError. Paths are brought
 * into one form, UTF-8 with "/" between segments, before they are checked, compared or joined to a
 * directory.
 */
#include "update/release_manifest.hpp"

#include "update/install_layout.hpp"
#include "update/sha256.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>

namespace kavori::update {

namespace {

// Accepts lower-case digits only, so callers lower the text first; digests can then be compared as
// plain strings.
bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty segments are dropped, so "/a//b/" gives "a" and "b", and an empty text gives no segments.
std::vector<std::string> split_segments(std::string_view normalized) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t slash = normalized.find('/', start);
    if (slash == std::string_view::npos) slash = normalized.size();
    if (slash > start) out.emplace_back(normalized.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string strip_slashes(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == '/') ++b;
  while (e > b && text[e - 1] == '/') --e;
  return std::string(text.substr(b, e - b));
}

// Python-like int(): a JSON integer, a float cut towards zero, or a decimal
// string with optional sign and surrounding blanks.
std::int64_t size_value(const Json& value, const std::string& path) {
  // A size given as null counts as 0, the same as a missing one.
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    std::string text = trim_text(value.get<std::string>());
    std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // Every character after the sign must be a digit, because stoll alone would read "12abc" as
    // 12. A lone "-" has nothing after the sign and is refused.
    if (i < text.size() &&
        std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A number too large for 64 bits makes stoll throw; swallowing that leads to the
      // ManifestError below, so callers meet one error type.
      try {
        return std::stoll(text);
      } catch (const std::exception&) {
      }
    }
  }
  throw ManifestError("invalid size value for " + path);
}

// Cleans the members before judging them, so an upper-case digest or a path with backslashes is
// accepted and returned in the common form. A missing size becomes 0, while a negative one parses
// and is refused here.
ReleaseFile validate_file_item(const Json& item) {
  if (!item.is_object()) throw ManifestError("manifest file entry must be an object");
  ReleaseFile file;
  file.path = normalize_manifest_path(member_text(item, "path"));
  file.sha256 = lower(trim_text(member_text(item, "sha256")));
  file.size = item.contains("size") ? size_value(item["size"], file.path) : 0;
  file.url = trim_text(member_text(item, "url"));
  if (is_unsafe_manifest_path(file.path)) throw ManifestError("unsafe manifest path: '" + file.path + "'");
  if (!is_hex_digest(file.sha256)) throw ManifestError("invalid sha256 for " + file.path);
  if (file.size < 0) throw ManifestError("invalid size for " + file.path);
  return file;
}

const Json& array_or_empty(const Json& object, const char* key, const char* message) {
  // Static because the function returns a reference. In the other case the result points into
  // object, which must outlive it.
  static const Json empty = Json::array();
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return empty;
  if (!object[key].is_array()) throw ManifestError(message);
  return object[key];
}

// Compares segment by segment, so a directory's files stay together: "a/b" sorts before "a-b",
// although "-" comes before "/" as a character.
bool segments_less(const std::string& a, const std::string& b) { return split_segments(a) < split_segments(b); }

}  // namespace

const std::vector<std::string>& excluded_release_parts() {
  // client.db's log, log index and journal belong to the file beside them:
  // packaged, backed up or restored next to another client.db they would
  // be applied to it.
  static const std::vector<std::string> parts = {
      "client.db",   "client.db-wal",       "client.db-shm", "client.db-journal",  "client.key",
      ".secret_key", ".local_test_release", "fapiao_pdf",    "chrome_tax_profile", "CMakeFiles"};
  return parts;
}

const std::vector<std::string>& excluded_release_suffixes() {
  // Written in lower case and with the dot, the form in which is_excluded_release_path looks them
  // up.
  static const std::vector<std::string> suffixes = {".log", ".tmp", ".o", ".obj"};
  return suffixes;
}

Json ReleaseFile::to_json() const { return Json{{"path", path}, {"sha256", sha256}, {"size", size}, {"url", url}}; }

fs::path path_from_text(std::string_view text) {
  // The char8_t form makes the path read the bytes as UTF-8 on every platform; a plain char string
  // would go through the system code page on Windows.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_text(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_to_text(path));
  Sha256 digest;
  std::vector<char> block(HASH_BLOCK_SIZE);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still belong to
    // the digest, so the count decides and not the stream state.
    if (in.gcount() > 0) digest.add(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop; only bad() marks a real read error, which must not pass
  // as the digest of a shorter file.
  if (in.bad()) throw std::runtime_error("cannot read " + path_to_text(path));
  return digest.hex_digest();
}

// Turns ".\a\\b/" into "a/b". A leading slash disappears as well, while ".." is kept so that
// is_unsafe_manifest_path can refuse it.
std::string normalize_manifest_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string out;
  for (const std::string& segment : split_segments(text)) {
    if (segment == ".") continue;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Expects the output of normalize_manifest_path. An empty path is refused because it would name
// the base directory itself.
bool is_unsafe_manifest_path(std::string_view normalized) {
  if (normalized.empty()) return true;
  // Tested on every platform, not only Windows. "C:x" counts too: it is not absolute there, yet
  // joining it to a base on another drive would drop the base.
  if (normalized.size() >= 2 && normalized[1] == ':' && std::isalpha(static_cast<unsigned char>(normalized[0])))
    return true;
  for (const std::string& segment : split_segments(normalized))
    if (segment == "..") return true;
  return path_from_text(normalized).is_absolute() || normalized.front() == '/';
}

// Check the path with is_unsafe_manifest_path first: appending an absolute segment replaces the
// base, and ".." climbs out of it.
fs::path join_manifest_path(const fs::path& base, std::string_view normalized) {
  fs::path out = base;
  for (const std::string& segment : split_segments(normalized)) out /= path_from_text(segment);
  return out;
}

// One listed name anywhere in the path excludes everything below it, so "fapiao_pdf/2/a.pdf" is
// out. The suffix is taken from the last dot of the final segment in lower case: "A.LOG" is
// excluded, "a.log.gz" is not.
bool is_excluded_release_path(std::string_view normalized) {
  const auto& parts = excluded_release_parts();
  std::vector<std::string> segments = split_segments(normalized);
  for (const std::string& segment : segments)
    if (std::find(parts.begin(), parts.end(), segment) != parts.end()) return true;
  if (segments.empty()) return false;
  const std::string name = lower(segments.back());
  std::size_t dot = name.rfind('.');
  // A leading dot names the file, it is no suffix (".log" alone is a name).
  if (dot == std::string::npos || dot == 0) return false;
  const auto& suffixes = excluded_release_suffixes();
  return std::find(suffixes.begin(), suffixes.end(), name.substr(dot)) != suffixes.end();
}

bool is_release_file(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Only the part below root is tested; otherwise a listed name among the folders above it would
  // exclude the whole tree.
  fs::path relative = path.lexically_relative(root);
  if (is_excluded_release_path(normalize_manifest_path(path_to_text(relative)))) return false;
  // With the error code, an entry that cannot be queried counts as no release file instead of
  // throwing.
  return fs::is_regular_file(path, ec);
}

// Escapes byte by byte, so a space becomes "%20" and a UTF-8 "é" becomes "%C3%A9"; the slashes
// between segments stay. Do not pass a whole URL: normalizing would fold the "//" after the
// scheme, and the ":" would be escaped.
std::string quote_key_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const std::string& segment : split_segments(normalize_manifest_path(path))) {
    if (!out.empty()) out += '/';
    for (unsigned char c : segment) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0f];
      }
    }
  }
  return out;
}

// Files a blob under the first two digits of its digest: prefix "files" and a digest starting
// "ab12" give "files/ab/ab12...". An empty prefix adds no leading slash.
std::string blob_key_for_sha256(std::string_view digest, std::string_view prefix) {
  std::string clean = lower(trim_text(digest));
  if (!is_hex_digest(clean)) throw ManifestError("invalid sha256: '" + std::string(digest) + "'");
  std::string key = strip_slashes(normalize_manifest_path(prefix));
  if (!key.empty()) key += '/';
  return key + clean.substr(0, 2) + "/" + clean;
}

std::string blob_url_for_sha256(std::string_view base_url, std::string_view digest, std::string_view prefix) {
  // Built before the base is looked at, so an invalid digest throws even when the empty base would
  // give an empty URL.
  std::string key = blob_key_for_sha256(digest, prefix);
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  return base + "/" + quote_key_path(key);
}

std::vector<ReleaseFile> build_release_files(const fs::path& root, std::string_view base_url,
                                             std::string_view files_prefix) {
  const fs::path absolute_root = fs::absolute(root);
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string prefix = strip_slashes(normalize_manifest_path(files_prefix));
  std::vector<std::pair<std::string, fs::path>> found;
  // The walk also enters excluded directories; their files are dropped one by one because the
  // excluded name is a segment of their path.
  for (auto it = fs::recursive_directory_iterator(absolute_root); it != fs::recursive_directory_iterator(); ++it) {
    if (is_release_file(it->path(), absolute_root))
      found.emplace_back(normalize_manifest_path(path_to_text(it->path().lexically_relative(absolute_root))),
                         it->path());
  }
  // Directory iteration has no defined order; sorting makes the same tree give the same list each
  // time.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return segments_less(a.first, b.first); });
  std::vector<ReleaseFile> files;
  for (const auto& [relative, path] : found) {
    ReleaseFile file{relative, sha256_file(path), static_cast<std::int64_t>(fs::file_size(path)), {}};
    // Without a base URL the entries carry an empty url. The base is put in front unescaped, and
    // only the key behind it is quoted.
    if (!base.empty())
      file.url = base + "/" + (prefix.empty() ? quote_key_path(relative) : quote_key_path(prefix + "/" + relative));
    files.push_back(std::move(file));
  }
  return files;
}

Json files_to_json(const std::vector<ReleaseFile>& files) {
  Json out = Json::array();
  for (const ReleaseFile& f : files) out.push_back(f.to_json());
  return out;
}

Json manifest_to_dict(const std::string& version, const std::vector<ReleaseFile>& files, const PackageInfo& package) {
  return Json{{"version", version},
              {"format", 1},
              {"min_updater_version", package.min_updater_version},
              {"full_package_url", package.full_package_url},
              {"full_package_sha256", package.full_package_sha256},
              {"full_package_size", package.full_package_size},
              {"files", files_to_json(files)}};
}

// Component entries go out as they are stored, including members this code does not know. The
// names must match those load_update_route reads.
Json route_to_dict(const UpdateRoute& route) {
  Json components = Json::array();
  for (const Json& c : route.component_updates) components.push_back(c);
  return Json{{"from_version", route.from_version},
              {"to_version", route.to_version},
              {"format", 1},
              {"requires_component_update", route.requires_component_update},
              {"normal_files", files_to_json(route.normal_files)},
              {"component_updates", components},
              {"removed_files", route.removed_files}};
}

// Lenient where the file entries are strict: an unreadable package size becomes 0 and a missing
// minimum updater version becomes "1". The package digest is passed on without a check of its
// form.
PackageInfo package_info_of(const Json& manifest) {
  PackageInfo info;
  info.full_package_url = member_text(manifest, "full_package_url");
  info.full_package_sha256 = member_text(manifest, "full_package_sha256");
  if (manifest.is_object() && manifest.contains("full_package_size")) {
    try {
      info.full_package_size = size_value(manifest["full_package_size"], "full_package");
    } catch (const ManifestError&) {
      info.full_package_size = 0;
    }
  }
  info.min_updater_version = member_text(manifest, "min_updater_version");
  if (info.min_updater_version.empty()) info.min_updater_version = "1";
  return info;
}

std::string document_text(const Json& document) {
  // With the replace handler, invalid UTF-8 becomes the replacement character, where the default
  // would throw. Changing the indent or the final newline changes the bytes, and with them any
  // signature made over the text.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Only parses. Malformed JSON throws the library's own parse error, not ManifestError, and the
// content still has to go through validate_manifest.
Json load_manifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path_to_text(path));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

void save_manifest(const fs::path& path, const Json& document) {
  // A bare file name has an empty parent, which create_directories must not be given.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << document_text(document);
  // Closed before the test because buffered data may be written only now, and a full disk would
  // otherwise go unnoticed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path_to_text(path));
}

// Null means an empty list. One bad entry throws and rejects the whole list, so callers never get
// a partial result.
std::vector<ReleaseFile> validate_release_file_items(const Json& items) {
  std::vector<ReleaseFile> files;
  if (items.is_null()) return files;
  if (!items.is_array()) throw ManifestError("manifest files must be a list");
  for (const Json& item : items) files.push_back(validate_file_item(item));
  return files;
}

std::vector<ReleaseFile> validate_manifest(const Json& manifest) {
  if (!manifest.is_object()) throw ManifestError("manifest must be an object");
  return validate_release_file_items(manifest.contains("files") ? manifest["files"] : Json());
}

std::vector<std::string> validate_removed_paths(const Json& items) {
  std::vector<std::string> paths;
  if (items.is_null()) return paths;
  if (!items.is_array()) throw ManifestError("removed_files must be a list");
  for (const Json& item : items) {
    // A number is taken as its JSON text, so 5 becomes the path "5"; null becomes an empty path,
    // which the next check refuses.
    std::string path = normalize_manifest_path(item.is_string() ? item.get<std::string>()
                                               : item.is_null() ? std::string()
                                                                : item.dump());
    if (is_unsafe_manifest_path(path)) throw ManifestError("unsafe removed path: '" + path + "'");
    paths.push_back(std::move(path));
  }
  return paths;
}

// Every entry needs a usable path. A "file" component must also pass the checks of an ordinary
// release file, while a "dir" component needs only a delta_url.
UpdateRoute load_update_route(const Json& document) {
  if (!document.is_object()) throw ManifestError("route document must be an object");
  UpdateRoute route;
  route.normal_files =
      validate_release_file_items(document.contains("normal_files") ? document["normal_files"] : Json());
  const Json& components = array_or_empty(document, "component_updates", "component_updates must be a list");
  for (const Json& entry : components) {
    if (!entry.is_object()) throw ManifestError("component update entry must be an object");
    const std::string type = trim_text(member_text(entry, "type"));
    if (type != "file" && type != "dir") throw ManifestError("invalid component update type: '" + type + "'");
    const std::string path = normalize_manifest_path(member_text(entry, "path"));
    if (is_unsafe_manifest_path(path)) throw ManifestError("unsafe component path: '" + path + "'");
    // Starts from a copy so that other members survive; the checked values then overwrite the raw
    // ones, and later readers see the trimmed type, the normalized path and, for files, an integer
    // size.
    Json parsed = entry;
    parsed["type"] = type;
    parsed["path"] = path;
    if (type == "file") {
      ReleaseFile file = validate_file_item(parsed);
      parsed["path"] = file.path;
      parsed["sha256"] = file.sha256;
      parsed["size"] = file.size;
      parsed["url"] = file.url;
    } else {
      std::string delta_url = trim_text(member_text(entry, "delta_url"));
      if (delta_url.empty()) throw ManifestError("component directory missing delta_url: " + path);
      parsed["delta_url"] = delta_url;
    }
    route.component_updates.push_back(std::move(parsed));
  }
  route.removed_files = validate_removed_paths(document.contains("removed_files") ? document["removed_files"] : Json());
  route.from_version = member_text(document, "from_version");
  route.to_version = member_text(document, "to_version");
  const Json& flag = document.contains("requires_component_update") ? document["requires_component_update"] : Json();
  // Decides by emptiness when the value is neither boolean nor number: a missing flag, null, "",
  // [] and {} mean false, and any other text means true, even "false".
  route.requires_component_update = flag.is_boolean() ? flag.get<bool>()
                                    : flag.is_number()
                                        ? flag.get<double>() != 0
                                        : (flag.is_string() ? !flag.get<std::string>().empty() : !flag.empty());
  return route;
}

std::vector<ReleaseFile> files_needing_update(const fs::path& install_dir, const Json& manifest) {
  std::vector<ReleaseFile> needed;
  for (ReleaseFile& file : validate_manifest(manifest)) {
    const fs::path local = join_manifest_path(install_dir, file.path);
    std::error_code ec;
    if (!fs::is_regular_file(local, ec)) {
      needed.push_back(std::move(file));
      continue;
    }
    auto size = fs::file_size(local, ec);
    // The size is compared first because it is cheap; a file is hashed only when its size already
    // matches. An entry without a size has 0 and so matches only an empty local file.
    if (ec || static_cast<std::int64_t>(size) != file.size) {
      needed.push_back(std::move(file));
      continue;
    }
    // Stays empty when the file cannot be read, which equals no valid digest, so the file is
    // listed for update instead of ending the scan.
    std::string digest;
    try {
      digest = sha256_file(local);
    } catch (const std::exception&) {
    }
    if (digest != file.sha256) needed.push_back(std::move(file));
  }
  return needed;
}

std::map<std::string, ReleaseFile> manifest_files_by_path(const Json& manifest) {
  std::map<std::string, ReleaseFile> by_path;
  // When a path occurs twice the later entry wins. The map copies the key before the entry, path
  // included, is moved in.
  for (ReleaseFile& file : validate_manifest(manifest)) by_path[file.path] = std::move(file);
  return by_path;
}

// Maps "_internal/plugins/a.dll" to "_internal/plugins", and a file directly in that folder to
// itself. The updater programs are buckets of their own, and any other path gives an empty text.
std::string component_bucket(std::string_view path) {
  const std::string normalized = normalize_manifest_path(path);
  if (normalized == WINDOWS_UPDATER_EXE_NAME || normalized == UPDATER_EXE_NAME || normalized == UPDATER_SCRIPT_NAME)
    return normalized;
  const std::string internal = std::string(INTERNAL_DIR_NAME) + "/";
  if (normalized.rfind(internal, 0) != 0) return {};
  std::vector<std::string> segments = split_segments(normalized);
  // A second segment exists: the path starts with "_internal/", and a normalized path never ends
  // in a slash.
  return internal + segments.at(1);
}

ManifestDifference changed_and_removed_files(const Json& old_manifest, const Json& new_manifest) {
  // std::map orders by byte value, which for UTF-8 is code-point order.
  const auto old_files = manifest_files_by_path(old_manifest);
  const auto new_files = manifest_files_by_path(new_manifest);
  ManifestDifference diff;
  for (const auto& [path, file] : new_files) {
    auto it = old_files.find(path);
    // A differing url alone does not make a file changed.
    if (it == old_files.end() || it->second.sha256 != file.sha256 || it->second.size != file.size)
      diff.changed.push_back(file);
  }
  for (const auto& [path, file] : old_files)
    if (!new_files.count(path) && !is_excluded_release_path(path)) diff.removed.push_back(path);
  return diff;
}

// Reads the leading digits of each piece: "1.10-rc2" gives 1, 10, 0, since "rc2" starts with none.
// Comparing numbers puts "1.10" after "1.9". A shorter key sorts first, so "1" comes before "1.0",
// and an empty text gives a single 0.
std::vector<long long> version_key(std::string_view version) {
  std::string text(version);
  std::replace(text.begin(), text.end(), '-', '.');
  std::replace(text.begin(), text.end(), '_', '.');
  std::vector<long long> key;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long long value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      // The limit leaves room for one more digit of up to 9. A value past it sticks at LLONG_MAX,
      // which is above the limit itself, so further digits cannot overflow it.
      value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (c - '0');
    }
    key.push_back(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return key;
}

// Sorts the distinct versions and steps back from the newest: five versions with 2 allowed give
// index 5 - 1 - 2 = 2, the third oldest. A larger step stops at the oldest, and a negative one
// counts as 0.
std::string minimum_supported_from_retained_versions(const std::vector<std::string>& versions,
                                                     int allowed_back_versions) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& v : versions) {
    if (trim_text(v).empty() || !seen.insert(v).second) continue;
    distinct.push_back(v);
  }
  if (distinct.empty()) return {};
  // Stable, so different texts with equal keys, such as "1.2" and "1-2", keep their input order.
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const std::string& a, const std::string& b) { return version_key(a) < version_key(b); });
  // Signed, because n - 1 - back can drop below zero, which an unsigned type would wrap to a huge
  // index.
  const long long n = static_cast<long long>(distinct.size());
  const long long back = std::max(0, allowed_back_versions);
  return distinct[static_cast<std::size_t>(std::max(0LL, n - 1 - back))];
}

// Never throws for a missing member or a non-object; both give an empty text, as null does. Other
// types come back as JSON text, so the number 12 reads as "12".
std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string trim_text(std::string_view text) {
  std::size_t b = 0, e = text.size();
  // A fixed set instead of isspace, so the result does not depend on the locale and bytes of UTF-8
  // characters are left alone.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace kavori::update
