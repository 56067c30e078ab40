// A new file is made once: never over one already there, also when several
// threads race for the name, owner-only where the system has modes.
#include "core/new_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace kavori {
namespace {

namespace fs = std::filesystem;

class NewFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws go into the name, so test processes running side by side are unlikely to
    // meet in one folder.
    dir_ = fs::temp_directory_path() / ("kavori-new-file-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(NewFileTest, MakesTheFileOnceAndNeverReplacesWhatIsThere) {
  const fs::path key = dir_ / "密钥.key";
  EXPECT_TRUE(create_new_file(key, "first"));
  EXPECT_EQ(read(key), "first");
  EXPECT_FALSE(create_new_file(key, "second"));
  EXPECT_EQ(read(key), "first");
#ifndef _WIN32
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  fs::create_directory(dir_ / "folder");
  // A folder holding the name counts as already there: the call returns false and does not throw
  // NewFileError.
  EXPECT_FALSE(create_new_file(dir_ / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_TRUE(create_new_file(dir_ / "empty", ""));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(NewFileTest, AMissingFolderFailsAtCreationWithTheSystemsReason) {
  try {
    create_new_file(dir_ / "missing" / "key", "k");
    ADD_FAILURE() << "no error";
  } catch (const NewFileError& e) {
    // while_writing() tells the stages apart: false here, because the parent folder is absent and
    // no file could be opened to write into.
    EXPECT_FALSE(e.while_writing());
    EXPECT_FALSE(e.reason().empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(NewFileTest, OfThreadsRacingForTheNameExactlyOneWinsAndItsContentStays) {
  for (int round = 0; round < 20; ++round) {
    const fs::path key = dir_ / ("race-" + std::to_string(round));
    std::atomic<int> winners{0}, winner{-1};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while threads start; the rest are
      // references, valid because the threads are joined before the round ends.
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        if (create_new_file(key, "content of " + std::to_string(t))) {
          ++winners;
          winner = t;
        }
      });
    }
    // Threads spin until this store, so they reach the creation call close together and not in the
    // order they were started.
    go = true;
    for (std::thread& t : threads) t.join();
    // Stops the test unless one thread won: with no winner, the index below would still be -1.
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(read(key), "content of " + std::to_string(winner)) << "round " << round;
  }
}

}  // namespace
}  // namespace kavori
