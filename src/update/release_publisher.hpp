#pragma once
// Publishing a release onto an update host's folder: content-addressed
// blobs, the full manifest, and for each earlier version a route document
// (normal files, component entries, component deltas) listed in the routes
// index. Every metadata document gets its detached signature when a signing
// key is given. Used by kavori-publish, the tests and the demo.
#include "update/release_manifest.hpp"

#include <optional>

namespace kavori::update {

struct PreviousRelease {
  std::string version;
  fs::path directory;  // the packaged folder of that version
};

struct PublishOptions {
  fs::path update_dir;   // the host serves this folder ...
  std::string base_url;  // ... at this address
  std::string version;   // the version published
  fs::path build_dir;    // its packaged folder
  std::vector<PreviousRelease> previous;
  std::optional<fs::path> signing_key;  // PEM Ed25519 private key
  std::string support_url;              // written into the routes index when set
};

struct PublishedRelease {
  std::string manifest_url;
  std::string routes_url;
  int blobs_written = 0;
};

// The relative location of each document under update_dir.
std::string manifest_key(const std::string& version);
std::string routes_key(const std::string& version);

PublishedRelease publish_release(const PublishOptions& options);

// Writes a metadata document (and its signature when a key is given).
void write_document(const fs::path& path, const Json& document, const std::optional<fs::path>& signing_key);

}  // namespace kavori::update
