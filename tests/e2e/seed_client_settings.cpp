// kavori-seed-client-settings: stores in a client data directory what the
// merchant would choose in the settings section: the own SMTP mailbox (as the
// e-mail settings page saves it) and the province with its tax-site address.
// The demo uses it so that issued invoices are mailed to its local SMTP
// server and the tax browser opens the simulated tax site.
//
//   kavori-seed-client-settings --data-dir DIR --server HOST --port N
//                               --address ADDR --password CODE [--provider NAME] [--starttls]
//                               [--tax-province NAME --tax-url URL]
#include "store/client_store.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kavori-seed-client-settings --data-dir DIR --server HOST --port N --address ADDR\n"
               "                                   --password CODE [--provider NAME] [--starttls]\n"
               "                                   [--tax-province NAME --tax-url URL]\n"
               "  Saves the active e-mail configuration (implicit TLS unless --starttls) and the tax\n"
               "  site's province and address into DIR/client.db.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, server, port, address, password, provider = "自定义", tax_province, tax_url;
  bool use_ssl = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--data-dir")
      ok = value(data_dir);
    else if (arg == "--server")
      ok = value(server);
    else if (arg == "--port")
      ok = value(port);
    else if (arg == "--address")
      ok = value(address);
    else if (arg == "--password")
      ok = value(password);
    else if (arg == "--provider")
      ok = value(provider);
    else if (arg == "--starttls")
      use_ssl = false;
    else if (arg == "--tax-province")
      ok = value(tax_province);
    else if (arg == "--tax-url")
      ok = value(tax_url);
    else
      ok = false;
    if (!ok) return usage();
  }
  if (data_dir.empty() || server.empty() || port.empty() || address.empty() || password.empty() ||
      tax_province.empty() != tax_url.empty())
    return usage();
  try {
    std::filesystem::create_directories(data_dir);
    kavori::ClientStore store(std::filesystem::path(data_dir) / "client.db");
    store.save_email_config({.provider = provider,
                             .email = address,
                             .password = password,
                             .smtp_server = server,
                             .smtp_port = port,
                             .use_ssl = use_ssl});
    if (!tax_url.empty()) store.save_tax_config(tax_province, tax_url);
    const kavori::EmailConfigRecord saved = store.load_email_config();
    if (saved.email_smtp_server != server || saved.email_address != address) {
      std::fprintf(stderr, "kavori-seed-client-settings: the stored configuration reads back differently\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavori-seed-client-settings: %s\n", e.what());
    return 1;
  }
  std::printf("e-mail configuration saved: %s via %s:%s (%s)\n", address.c_str(), server.c_str(), port.c_str(),
              use_ssl ? "SSL" : "STARTTLS");
  if (!tax_url.empty()) std::printf("tax site saved: %s %s\n", tax_province.c_str(), tax_url.c_str());
  return 0;
}
