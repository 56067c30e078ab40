/*
 * Runs the kavori-sandbox binary as a child process and talks to it over loopback HTTP. start()
 * spawns it with pipes on stdin and stdout and reads stdout until the ready line yields base_url_
 * and port_; stop() watches the same pipe to learn that the child has ended. The control helpers
 * go through control(), which turns a failed exchange into an exception, and control() in turn
 * uses http(), which reports failures inside its reply. The state directory outlives stop(), so
 * restart() continues on the same data but with a new port.
 */
#include "support/sandbox_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kavori::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* READY_PREFIX = "kavori-sandbox ready ";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the pieces of a chunked HTTP body. For "4\r\nWiki\r\n0\r\n\r\n" the first line end is at 1
// and the hexadecimal size is 4, so "Wiki" is copied and pos moves to 1 + 2 + 4 + 2 = 9; the size
// there is 0 and ends the loop. A body that stops early gives the part that arrived.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

Json SandboxHttpReply::json() const { return Json::parse(body, nullptr, false); }

fs::path SandboxProcess::binary_path() {
  const char* env = std::getenv("KAVORI_BIN_DIR");
  // An empty variable counts as unset, and the directory compiled into the tests is used instead.
  fs::path dir = env && *env ? fs::path(env) : fs::path(KAVORI_TEST_BIN_DIR);
  return dir / "kavori-sandbox";
}

// Ownership of the directory is settled here: one made by mkdtemp is marked for removal in the
// destructor, while one named by the caller is created if needed and left in place afterwards.
SandboxProcess::SandboxProcess(SandboxOptions options) : options_(std::move(options)) {
  if (options_.state_dir.empty()) {
    std::string templ = (fs::temp_directory_path() / "kavori-sandbox-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary state directory");
    state_dir_ = templ;
    own_state_dir_ = true;
  } else {
    state_dir_ = options_.state_dir;
    fs::create_directories(state_dir_);
  }
  start();
}

SandboxProcess::~SandboxProcess() {
  stop();
  if (own_state_dir_) {
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

// Built from port_ at the time of the call, so a string kept from before a restart() holds the old
// port.
std::string SandboxProcess::tax_base_url() const { return "http://localhost:" + std::to_string(port_); }

void SandboxProcess::start() {
  fs::path binary = binary_path();
  if (!fs::exists(binary)) throw std::runtime_error("kavori-sandbox not built: " + binary.string());
  std::vector<std::string> args = {binary.string(),      "--port", "0", "--state-dir", state_dir_.string(),
                                   "--exit-on-stdin-eof"};
  // With 0 the flag is left out and the sandbox's own default applies.
  if (options_.long_poll_seconds > 0) {
    args.push_back("--long-poll-seconds");
    args.push_back(std::to_string(options_.long_poll_seconds));
  }
  for (const auto& a : options_.extra_args) args.push_back(a);
  // argv points into the strings of args, so args must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other children. A copy of the stdin write end held
  // elsewhere would keep the sandbox from seeing end of file; the dup2 actions below give the
  // child its own copies without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  fs::path log = state_dir_ / "sandbox-stderr.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Appending keeps the log of earlier runs across restart(), so the text in a start-up error can
  // cover several runs.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while the parent held the write end of the output pipe,
  // reading would not reach end of file when the child exits.
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(std::string("cannot start kavori-sandbox: ") + std::strerror(rc));
  }
  pid_ = pid;
  stdout_fd_ = out_pipe[0];
  // The sandbox ends by itself when this end closes (the test process died).
  stdin_fd_ = in_pipe[1];

  std::string buffer;
  auto deadline = Clock::now() + options_.ready_timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    // A timeout or an interrupted poll goes back to the deadline check at the top.
    if (n <= 0) continue;
    char chunk[512];
    ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
    if (got <= 0) break;  // the process closed its output (it ended)
    buffer.append(chunk, static_cast<std::size_t>(got));
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) continue;
    std::string line = buffer.substr(0, nl);
    // Output may arrive in fragments or with other lines first, so text gathers in buffer and is
    // tested one line per pass.
    if (line.rfind(READY_PREFIX, 0) == 0) {
      base_url_ = line.substr(std::strlen(READY_PREFIX));
      while (!base_url_.empty() && (base_url_.back() == '\r' || base_url_.back() == ' ')) base_url_.pop_back();
      port_ = std::atoi(base_url_.substr(base_url_.rfind(':') + 1).c_str());
      return;
    }
    buffer.erase(0, nl + 1);
  }
  stop();
  throw std::runtime_error("kavori-sandbox did not become ready; its log:\n" + read_file(log));
}

// Waits up to 10 seconds for the child to end after SIGTERM, then kills it. Output still arriving
// is read and dropped meanwhile, so a full pipe cannot block the child's exit. A second call finds
// pid_ at -1 and returns 0 at once.
int SandboxProcess::stop() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  // Its output pipe closes when the process has ended.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (stdout_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    if (read(stdout_fd_, chunk, sizeof chunk) <= 0) {
      ended = true;
      break;
    }
  }
  int status = 0;
  int result = -1;
  if (!ended) kill(pid_, SIGKILL);
  // A child ended by a signal has no exit status, so the result stays -1.
  if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) result = WEXITSTATUS(status);
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdout_fd_ = stdin_fd_ = -1;
  return result;
}

void SandboxProcess::restart() {
  stop();
  start();
}

// Sends one request on its own connection and reads until the server closes it. Failures end up in
// reply.error instead of being thrown. error can be set beside a valid status, for example when
// receiving times out after the head has arrived.
SandboxHttpReply SandboxProcess::http(const std::string& method, const std::string& path, const std::string& body,
                                      const std::string& content_type,
                                      const std::vector<std::pair<std::string, std::string>>& headers) const {
  SandboxHttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.error = "socket failed";
    return reply;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Applies to a single blocking send or receive, not to the exchange as a whole.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply.error = std::string("connect failed: ") + std::strerror(errno);
    close(fd);
    return reply;
  }
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n";
  // POST and PUT state their length even when it is 0; other methods carry these headers just when
  // there is a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      reply.error = "send failed";
      close(fd);
      return reply;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char chunk[8192];
  while (true) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      reply.error = std::string("receive failed: ") + std::strerror(errno);
      break;
    }
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (reply.error.empty()) reply.error = "incomplete reply";
    return reply;
  }
  std::istringstream head(raw.substr(0, head_end));
  std::string status_line;
  std::getline(head, status_line);
  // In "HTTP/1.1 200 OK" the three digits start at offset 9.
  if (status_line.size() > 12) reply.status = std::atoi(status_line.substr(9, 3).c_str());
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case for the lookups below; a repeated header keeps its last
    // value.
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  reply.body = raw.substr(head_end + 4);
  if (lower(reply.headers["transfer-encoding"]) == "chunked") reply.body = dechunk(reply.body);
  auto cl = reply.headers.find("content-length");
  if (cl != reply.headers.end()) {
    std::size_t expected = std::strtoul(cl->second.c_str(), nullptr, 10);
    if (reply.body.size() < expected && reply.error.empty()) reply.error = "reply cut short";
    if (reply.body.size() > expected) reply.body.resize(expected);
  }
  return reply;
}

// A null body is sent as no body at all, without a Content-Type. Both a status outside 200 to 299
// and a reply that does not parse as JSON throw.
Json SandboxProcess::control(const std::string& method, const std::string& path, const Json& body) const {
  std::string text = body.is_null() ? std::string() : body.dump();
  SandboxHttpReply r = http(method, path, text, body.is_null() ? std::string() : "application/json");
  if (r.status < 200 || r.status >= 300)
    throw std::runtime_error(method + " " + path + " failed: " + std::to_string(r.status) + " " + r.error + " " +
                             r.body);
  Json j = r.json();
  if (j.is_discarded()) throw std::runtime_error(method + " " + path + " gave no JSON: " + r.body);
  return j;
}

Json SandboxProcess::create_request(const Json& request) const { return control("POST", "/sandbox/requests", request); }

Json SandboxProcess::calls() const { return control("GET", "/sandbox/calls").value("calls", Json::array()); }

void SandboxProcess::clear_calls() const { control("DELETE", "/sandbox/calls"); }

// Fetches the whole call log in each round and counts the entries for path, so calls recorded
// earlier count as well; use clear_calls() first to wait for new ones. With count 2 and a log of
// A, B, A, waiting for A returns the third entry. The log is read at least once, even with a zero
// timeout.
Json SandboxProcess::wait_for_call(const std::string& path, std::chrono::milliseconds timeout,
                                   std::size_t count) const {
  auto deadline = Clock::now() + timeout;
  while (true) {
    Json last = nullptr;
    std::size_t seen = 0;
    for (const auto& c : calls()) {
      if (c.value("path", "") != path) continue;
      ++seen;
      last = c;
    }
    if (seen >= count) return last;
    if (Clock::now() >= deadline) return nullptr;
    // The sandbox offers no push channel for its call log; look again shortly.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);
  }
}

void SandboxProcess::add_fault(const std::string& path_prefix, const std::string& kind, int count,
                               const Json& extra) const {
  Json body = {{"path_prefix", path_prefix}, {"kind", kind}, {"count", count}};
  // Keys in extra are written last and replace the three above when they have the same name.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = *it;
  control("POST", "/sandbox/faults", body);
}

void SandboxProcess::clear_faults() const { control("DELETE", "/sandbox/faults"); }

void SandboxProcess::release_delayed_calls() const { control("POST", "/sandbox/faults/release"); }

Json SandboxProcess::tasks() const { return control("GET", "/sandbox/tasks").value("tasks", Json::array()); }

Json SandboxProcess::mail() const { return control("GET", "/sandbox/mail"); }

Json SandboxProcess::uploads() const { return control("GET", "/sandbox/uploads"); }

std::string SandboxProcess::last_reset_code(const std::string& email) const {
  std::string code;
  for (const auto& m : mail().value("mail", Json::array())) {
    // Later matches overwrite earlier ones, so the result is the last match in the order the
    // sandbox lists its mail.
    if (m.value("kind", "") == "password_reset" && m.value("to", "") == email) code = m.value("code", "");
  }
  return code;
}

// Uses http() directly and accepts just status 200 with a JSON object. A field missing from the
// reply becomes an empty string.
SandboxProcess::Login SandboxProcess::login(const std::string& username, const std::string& password) const {
  Json body = {{"username", username}, {"password", password}, {"device_name", "test 客户端"}, {"version", "0.2.46"}};
  SandboxHttpReply r = http("POST", "/api/client/login/", body.dump());
  Json j = r.json();
  if (r.status != 200 || !j.is_object()) throw std::runtime_error("login failed: " + r.body);
  return {j.value("device_id", ""), j.value("device_token", "")};
}

}  // namespace kavori::test
