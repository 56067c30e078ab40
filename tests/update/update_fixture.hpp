/*
 * TempFolder ties a directory to the lifetime of one object, and the free functions fill it, read
 * it back and describe its contents as manifest entries. Files are written and read in binary
 * mode, so the size and SHA-256 that release_file computes from a string also hold for the file
 * write_file makes from it.
 */
#pragma once
// Real folders for the update tests: a fresh temporary directory per test and
// helpers to write files and build manifests of what is on disk.
#include "update/release_manifest.hpp"
#include "update/sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace kavori::update::test {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kavori-update-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // Owner rights are added back first, since a folder without them could not be emptied. The
    // error-code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return join_manifest_path(path_, rel); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline ReleaseFile release_file(const std::string& path, std::string_view content, const std::string& url = {}) {
  return ReleaseFile{path, sha256_hex(content), static_cast<std::int64_t>(content.size()), url};
}

}  // namespace kavori::update::test
