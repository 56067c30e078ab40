/*
 * Runs a headless Chromium on a temporary profile for as long as the object lives. The constructor
 * builds the argument list, spawns the browser with its output going to a log file, then polls the
 * profile for the port file. pid_ steers the clean-up in stop(): a positive value means a child
 * still to be signalled and reaped, while -1 leaves just the files to remove. Independent helpers
 * supply a loopback port number and a self-deleting directory.
 */
#include "chromium_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kavori::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, hence the writable, NUL-terminated copy below.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return fs::path(buffer.data());
}

std::string read_tail(const fs::path& file, size_t max_chars) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With a limit of 2000, a log of 5000 characters is cut from offset 3000; a missing file gives
  // empty text.
  if (text.size() > max_chars) text = text.substr(text.size() - max_chars);
  return text;
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, then asks getsockname for the number. The
// socket is closed before returning, so the number is not reserved for the caller.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> ChromiumProcess::standard_flags() {
  std::vector<std::string> flags{"--headless=new",
                                 "--disable-gpu",
                                 "--disable-quic",
                                 "--no-first-run",
                                 "--no-default-browser-check",
                                 "--disable-background-networking",
                                 "--disable-component-update",
                                 "--disable-sync",
                                 "--disable-dev-shm-usage",
                                 "--window-size=1280,900"};
  // Chromium refuses to start as root while its own sandbox is on.
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

ChromiumProcess::ChromiumProcess() : ChromiumProcess(Options{}) {}

ChromiumProcess::ChromiumProcess(Options options) {
  profile_ = make_temp_dir("kavori-chromium");
  log_ = profile_.string() + ".log";
  std::vector<std::string> args{options.executable};
  for (auto& f : standard_flags()) args.push_back(f);
  args.push_back("--remote-debugging-port=0");
  args.push_back("--user-data-dir=" + profile_.string());
  for (auto& a : options.extra_args) args.push_back(a);
  args.push_back("about:blank");

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: stderr then shares the log file, whereas the reverse
  // order would duplicate the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it takes the renderers along.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id equals the child's pid, which is why stop() can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, options.executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, and leaves no usable pid
    // after a failure.
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.executable + ": " + std::strerror(rc));
  }

  // Chromium writes the port it bound into DevToolsActivePort.
  const fs::path port_file = profile_ / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been reaped and its pid may be reused; -1 keeps stop() from signalling
      // it.
      pid_ = -1;
      // The tail has to be read before stop(), which deletes the log. stop() is called by hand
      // because a throwing constructor does not run the destructor.
      std::string tail = read_tail(log_, 2000);
      stop();
      throw std::runtime_error("chromium exited during start-up: " + tail);
    }
    std::ifstream in(port_file);
    int port = 0;
    // Until the file exists the extraction fails and the loop tries again. The profile is new, so
    // no port of an earlier run can turn up here.
    if (in >> port && port > 0) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string tail = read_tail(log_, 2000);
  stop();
  throw std::runtime_error("chromium did not open its DevTools port in time: " + tail);
}

ChromiumProcess::~ChromiumProcess() { stop(); }

void ChromiumProcess::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Whatever of the group is still around (zygotes linger briefly).
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  // The files go last, after the processes that write to them. The error_code overloads keep a
  // failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!profile_.empty()) fs::remove_all(profile_, ec);
  if (!log_.empty()) fs::remove(log_, ec);
}

}  // namespace kavori::test
