#pragma once
// The one libcurl set-up of the client: global init, easy handles, and the
// TLS trust every secure transfer uses (system roots plus the extra bundle
// that KAVORI_EXTRA_CA_BUNDLE names).
#include "net/extra_ca.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace kavori::net {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A new easy handle (null when libcurl cannot make one), after the global
// init and with signals off, as threads need.
EasyHandle new_easy_handle();

// The extra bundle's path; empty when none is configured.
std::string extra_ca_bundle_path();

// What one transfer trusts. Lives as long as the transfer: the TLS callback
// reads it.
struct TlsTrust {
  std::string extra_ca_pem;  // the extra bundle's text; empty for none
  std::string setup_error;   // set by the TLS callback when the bundle is unusable
};
// The trust of the configured bundle; none when the bundle cannot be read.
std::optional<TlsTrust> load_tls_trust();

// Peer and host verified; the system roots trusted plus the extra bundle.
void apply_tls_trust(CURL* h, TlsTrust& trust);

}  // namespace kavori::net
