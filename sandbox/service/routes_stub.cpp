/*
 * Serves files below the updates folder of the state directory over GET without authentication,
 * reading each one whole into memory for the reply. A path that breaks the rules gets the same 404
 * as a missing file. The mail and manual registrars add no routes.
 */
#include "sandbox.hpp"

#include <fstream>
#include <sstream>

namespace kavori::sandbox {
void Sandbox::register_reference_routes(httplib::Server& server) {
  // The update host: documents and files kept under DIR/updates.
  route(server, "GET", R"(/updates/(.+))", Auth::none,
        [this](const httplib::Request& req, httplib::Response& res, CallContext&) {
          std::string rel = req.matches[1].str();
          std::filesystem::path p(rel);
          // A trailing slash is refused too, because iterating "a/" ends with an empty part.
          for (const auto& part : p) {
            if (part == ".." || part == "." || part.string().empty()) fail(404, "文件不存在。", "not_found");
          }
          if (p.is_absolute() || rel.find('\\') != std::string::npos) fail(404, "文件不存在。", "not_found");
          std::filesystem::path file = config_.state_dir / "updates" / p;
          std::error_code ec;
          if (!std::filesystem::is_regular_file(file, ec)) fail(404, "文件不存在。", "not_found");
          std::ifstream in(file, std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          std::string type = file.extension() == ".json" ? "application/json; charset=utf-8" : "application/octet-stream";
          res.set_content(ss.str(), type);
        });
}
void Sandbox::register_mail_routes(httplib::Server&) {}
void Sandbox::register_manual_routes(httplib::Server&) {}
}
