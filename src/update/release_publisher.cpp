/*
 * Turns a packaged build folder into the tree that an update host serves. publish_release copies
 * files to blobs keyed by their SHA-256, gives each file its download address and writes the full
 * manifest. For each previous version it then compares the two releases, sorts the differences
 * into normal files, component entries and deltas, and writes the deltas followed by the route
 * that links to them. The routes index comes last, so a document is written after the ones it
 * refers to.
 */
#include "update/release_publisher.hpp"

#include "update/metadata_signature.hpp"

#include <fstream>
#include <map>

namespace kavori::update {

namespace {

// Trailing slashes are dropped first, so "base" and "base//" both give exactly one slash before
// the key.
std::string join_url(const std::string& base, const std::string& key) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + quote_key_path(key);
}

// Writes to a neighbouring temporary file and renames it, so the host never serves a half-written
// document under the final name.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".tmp-publish";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path_to_text(path));
  }
  // The block above has closed the stream by now; Windows would refuse to rename a file that is
  // still open for writing.
  fs::rename(temp, path);
}

// Bucket names as file names: "_internal/platforms" -> "_internal-platforms".
std::string delta_name(std::string bucket) {
  for (char& c : bucket)
    if (c == '/') c = '-';
  return bucket + ".json";
}

}  // namespace

std::string manifest_key(const std::string& version) { return "releases/" + version + "/manifest.json"; }
std::string routes_key(const std::string& version) { return "releases/" + version + "/routes.json"; }

void write_document(const fs::path& path, const Json& document, const std::optional<fs::path>& signing_key) {
  // Serialised once, because the signature has to cover exactly the bytes written to disk; the
  // client checks it against the downloaded body before parsing.
  const std::string text = document_text(document);
  write_text(path, text);
  if (signing_key) write_text(fs::path(path) += SIGNATURE_SUFFIX, sign_document(*signing_key, text) + "\n");
}

PublishedRelease publish_release(const PublishOptions& o) {
  PublishedRelease published;
  std::vector<ReleaseFile> files = build_release_files(o.build_dir);
  for (ReleaseFile& file : files) {
    const std::string key = blob_key_for_sha256(file.sha256);
    const fs::path blob = join_manifest_path(o.update_dir, key);
    // The key comes from the content, so files with equal digests, in this build or from an
    // earlier publish, share one blob and only a new one is copied and counted.
    if (!fs::exists(blob)) {
      fs::create_directories(blob.parent_path());
      fs::copy_file(join_manifest_path(o.build_dir, file.path), blob);
      ++published.blobs_written;
    }
    file.url = blob_url_for_sha256(o.base_url, file.sha256);
  }
  const Json manifest = manifest_to_dict(o.version, files);
  write_document(join_manifest_path(o.update_dir, manifest_key(o.version)), manifest, o.signing_key);
  published.manifest_url = join_url(o.base_url, manifest_key(o.version));

  Json routes = Json::object();
  for (const PreviousRelease& previous : o.previous) {
    // The old side is computed from the packaged folder, so no earlier manifest needs to be at
    // hand.
    const Json old_manifest = manifest_to_dict(previous.version, build_release_files(previous.directory));
    ManifestDifference diff = changed_and_removed_files(old_manifest, manifest);
    const std::string route_dir = "releases/" + o.version + "/from-" + previous.version;
    UpdateRoute route;
    route.from_version = previous.version;
    route.to_version = o.version;
    // A subfolder of the runtime travels as one delta; single components
    // (the wizard, a file directly in the runtime folder) as file entries.
    std::map<std::string, Json> deltas;
    auto delta_for = [&](const std::string& bucket) -> Json& {
      // try_emplace leaves an existing delta alone: the first call for a bucket creates both empty
      // lists, later calls append to them.
      auto [it, added] = deltas.try_emplace(bucket, Json{{"files", Json::array()}, {"removed_files", Json::array()}});
      return it->second;
    };
    for (const ReleaseFile& file : diff.changed) {
      const std::string bucket = component_bucket(file.path);
      if (bucket.empty()) {
        route.normal_files.push_back(file);
      } else if (bucket == file.path) {
        Json entry = file.to_json();
        entry["type"] = "file";
        route.component_updates.push_back(entry);
      } else {
        delta_for(bucket)["files"].push_back(file.to_json());
      }
    }
    for (const std::string& path : diff.removed) {
      const std::string bucket = component_bucket(path);
      // A "file" entry describes something to install and cannot express a removal, so a removed
      // single component goes into the route's own list.
      if (!bucket.empty() && bucket != path)
        delta_for(bucket)["removed_files"].push_back(path);
      else
        route.removed_files.push_back(path);
    }
    for (const auto& [bucket, delta] : deltas) {
      const std::string key = route_dir + "/" + delta_name(bucket);
      write_document(join_manifest_path(o.update_dir, key), delta, o.signing_key);
      route.component_updates.push_back(
          Json{{"type", "dir"}, {"path", bucket}, {"delta_url", join_url(o.base_url, key)}});
    }
    // Also true when a delta holds nothing but removals.
    route.requires_component_update = !route.component_updates.empty();
    const std::string route_key = route_dir + "/route.json";
    write_document(join_manifest_path(o.update_dir, route_key), route_to_dict(route), o.signing_key);
    // The client looks up its installed version under exactly this key.
    routes[previous.version] = Json{{"route_url", join_url(o.base_url, route_key)}};
  }
  Json index = {{"routes", routes}};
  if (!o.support_url.empty()) index["support_url"] = o.support_url;
  write_document(join_manifest_path(o.update_dir, routes_key(o.version)), index, o.signing_key);
  published.routes_url = join_url(o.base_url, routes_key(o.version));
  return published;
}

}  // namespace kavori::update
