/*
 * Creates curl handles and sets whom they trust: the system roots plus an optional extra PEM
 * bundle named by an environment variable. The bundle is read into a TlsTrust first and then
 * applied to a handle; curl calls back into on_ssl_ctx while connecting, so that TlsTrust must
 * outlive the handle's transfers.
 */
#include "net/curl_easy.hpp"

#include "core/platform.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kavori::net {
namespace {

void ensure_curl_global() {
  // Global initialisation is not thread-safe in older libcurl, so it runs once, before the first
  // handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra bundle's certificates to the store that already holds the
// system roots, so both are trusted.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* trust = static_cast<TlsTrust*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(trust->extra_ca_pem.data(), static_cast<int>(trust->extra_ca_pem.size())), BIO_free);
  if (!bio || !store) {
    trust->setup_error = "cannot prepare the extra CA bundle";
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    // The store holds its own reference, so this one must be released.
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the loop ends with a "no start line" error
  // Failing here stops the connection instead of silently going on without the configured bundle.
  if (added == 0) {
    trust->setup_error = std::string("no certificate in ") + EXTRA_CA_BUNDLE_ENV;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

EasyHandle new_easy_handle() {
  ensure_curl_global();
  EasyHandle h(curl_easy_init());
  // Keeps libcurl from using signals for timeouts, which do not suit multi-threaded programs.
  if (h) curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  return h;
}

std::string extra_ca_bundle_path() {
  const char* path = std::getenv(EXTRA_CA_BUNDLE_ENV);
  return path ? std::string(path) : std::string();
}

std::optional<TlsTrust> load_tls_trust() {
  TlsTrust trust;
  const std::string path = extra_ca_bundle_path();
  // No path gives an empty trust, meaning no extra bundle; nullopt is kept for a bundle that
  // cannot be read.
  if (path.empty()) return trust;
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  trust.extra_ca_pem = std::move(text).str();
  return trust;
}

void apply_tls_trust(CURL* h, TlsTrust& trust) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (trust.extra_ca_pem.empty()) return;
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK) {
    // Only the pointer is stored, and setup_error is written through it.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
  } else {
    // A TLS backend without context access: trust the extra bundle alone.
    const std::string path = extra_ca_bundle_path();
    // curl copies the string, so the local path may go out of scope.
    curl_easy_setopt(h, CURLOPT_CAINFO, path.c_str());
  }
}

}  // namespace kavori::net
