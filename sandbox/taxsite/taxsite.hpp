#pragma once
// The simulated tax bureau invoicing site, served by kavori-sandbox.
#include <filesystem>
#include <string>

namespace httplib {
class Server;
}

namespace kavori::sandbox {

// Registers every page, asset and control route of the simulated tax site on
// the server. Issued invoices and switches are kept under state_dir.
// tax_base_url is the address the site is reached at (another host name than
// the service, e.g. "http://localhost:PORT" while the service is 127.0.0.1).
void register_taxsite_routes(httplib::Server& server, const std::filesystem::path& state_dir,
                             const std::string& tax_base_url);

}  // namespace kavori::sandbox
