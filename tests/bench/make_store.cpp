// kavori-bench-store: a client data folder for the start-up comparison, signed
// in to a running sandbox, with TASKS waiting tasks and, with PULL 1, the
// requests waiting at the sandbox stored as the client stores them. With
// AT_SERVICE 1 the TASKS tasks are made at the sandbox and stored as the
// client's pull stores them, so every sync pass pulls them again.
//   kavori-bench-store DATA_DIR BASE_URL TASKS PULL [AT_SERVICE]
#include "api/http.hpp"
#include "api/merchant_client_api.hpp"
#include "bench_tasks.hpp"
#include "store/client_store.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  using namespace kavori;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: kavori-bench-store DATA_DIR BASE_URL TASKS PULL [AT_SERVICE]\n");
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
    const bool at_service = argc == 6 && std::string(argv[5]) == "1";
    const MerchantClientApi api(base_url, login.device_id, login.device_token, "0.2.46");
    if (tasks > 0 && at_service) {
      http::Request made;
      made.method = "POST";
      made.url = base_url + "/sandbox/tasks";
      made.headers = {{"Content-Type", "application/json"}};
      made.body = dump_json({{"copies", tasks}, {"buyer_name", "基准购方"}, {"total_amount", "88.50"}});
      made.has_body = true;
      if (!http::perform(made).ok()) throw std::runtime_error("the sandbox made no tasks");
      store.merge_invoice_tasks(api.pull_waiting_tasks(""));
    } else if (tasks > 0) {
      bench::bulk_tasks(store, tasks, "pending", "bench-");
    }
    // The requests waiting at the service, stored as the first refresh stores them.
    if (pull_requests) store.upsert_pending_requests(api.pending_requests("").requests);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavori-bench-store: %s\n", e.what());
    return 1;
  }
}
