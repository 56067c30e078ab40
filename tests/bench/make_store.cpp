// kavori-bench-store: a client data folder for the start-up comparison, signed
// in to a running sandbox, with TASKS waiting tasks and, with PULL 1, the
// requests waiting at the sandbox stored as the client stores them.
//   kavori-bench-store DATA_DIR BASE_URL TASKS PULL
#include "api/merchant_client_api.hpp"
#include "bench_tasks.hpp"
#include "store/client_store.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  using namespace kavori;
  if (argc != 5) {
    std::fprintf(stderr, "usage: kavori-bench-store DATA_DIR BASE_URL TASKS PULL\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    const std::string base_url = argv[2];
    const int tasks = std::stoi(argv[3]);
    const bool pull_requests = std::string(argv[4]) == "1";
    ClientStore store(dir / "client.db");
    const LoginResult login = MerchantClientApi(base_url).login("demo", "kavori-demo", "基准 客户端", "0.2.46");
    store.save_session({.base_url = base_url,
                        .username = "demo",
                        .device_id = login.device_id,
                        .device_token = login.device_token,
                        .account_name = "演示商户"});
    if (tasks > 0) bench::bulk_tasks(store, tasks, "pending", "bench-");
    // The requests waiting at the service, stored as the first refresh stores them.
    if (pull_requests) {
      const MerchantClientApi api(base_url, login.device_id, login.device_token, "0.2.46");
      store.upsert_pending_requests(api.pending_requests(""));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavori-bench-store: %s\n", e.what());
    return 1;
  }
}
