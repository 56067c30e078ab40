/*
 * Gives each test its own directory under the system temp path, with a ClientStore on
 * data/client.db inside it; the store is closed before the directory is deleted.
 */
#pragma once
// A fresh data directory per test, removed afterwards.
#include "store/client_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace kavori::test {

inline std::filesystem::path unique_temp_dir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned run = std::random_device{}();
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / (prefix + "-" + std::to_string(run) + "-" + std::to_string(counter++));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so a returned path was
    // created by this very call; otherwise the next counter value is tried.
    if (std::filesystem::create_directory(p, ec)) return p;
  }
}

inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = unique_temp_dir("kavori-store");
    data_dir_ = root_ / "data";
    store_ = std::make_unique<ClientStore>(db_path());
  }
  void TearDown() override {
    store_.reset();
    // With an error_code a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path db_path() const { return data_dir_ / "client.db"; }
  // A second store object on the same file, as after a restart.
  void reopen() {
    // Without the reset the new store would be constructed while the old one still exists.
    store_.reset();
    store_ = std::make_unique<ClientStore>(db_path());
  }
  ClientStore& store() { return *store_; }

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::unique_ptr<ClientStore> store_;
};

}  // namespace kavori::test
