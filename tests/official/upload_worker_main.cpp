// One call of the official upload worker in a process of its own, so a test
// can kill it in the middle of a step and start it again on the same store.
//   kavori-official-upload-worker DB_PATH BASE_URL DEVICE_ID DEVICE_TOKEN
#include "mail/official_email.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DB_PATH BASE_URL DEVICE_ID DEVICE_TOKEN\n", argv[0]);
    return 2;
  }
  try {
    kavori::OfficialChannelEnv env;
    env.store = std::make_shared<kavori::ClientStore>(argv[1]);
    const std::string base_url = argv[2], device_id = argv[3], device_token = argv[4];
    env.build_api = [=] { return kavori::MerchantClientApi(base_url, device_id, device_token, "0.2.46"); };
    kavori::process_official_pdf_uploads(env);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
