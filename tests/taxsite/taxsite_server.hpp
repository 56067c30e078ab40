#pragma once
// The simulated tax site served on a free loopback port inside the test process.
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace kavori::testing {

class TaxSiteServer {
 public:
  explicit TaxSiteServer(const std::filesystem::path& state_dir);
  ~TaxSiteServer();
  TaxSiteServer(const TaxSiteServer&) = delete;
  TaxSiteServer& operator=(const TaxSiteServer&) = delete;

  int port() const { return port_; }
  // http://localhost:PORT
  std::string base_url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  struct Runner;
  std::unique_ptr<Runner> runner_;
  int port_ = 0;
};

}  // namespace kavori::testing
