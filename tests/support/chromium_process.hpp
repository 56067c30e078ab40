#pragma once
// Headless Chromium for tests: a fresh profile, a DevTools port the browser
// chose itself (reported through DevToolsActivePort), stopped with its whole
// process group when the object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kavori::test {

class ChromiumProcess {
 public:
  struct Options {
    std::string executable = "/usr/bin/chromium";
    std::vector<std::string> extra_args;
    std::chrono::milliseconds start_timeout{45000};
  };

  ChromiumProcess();  // starts at once; throws std::runtime_error on failure
  explicit ChromiumProcess(Options options);
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile_dir() const { return profile_; }

  // The flags every test browser runs with (without port and profile).
  static std::vector<std::string> standard_flags();

 private:
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path profile_;
  std::filesystem::path log_;
  void stop();
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kavori-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavori::test
