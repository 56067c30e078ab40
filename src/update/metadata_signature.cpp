/*
 * Signs documents with an Ed25519 private key from a PEM file and verifies such signatures against
 * a raw public key, with OpenSSL doing the cryptography. Keys and signatures travel as Base64
 * text, which the two helpers convert to and from bytes. The public key comes from the build
 * setting or an override, both read under one mutex.
 */
#include "update/metadata_signature.hpp"

#include "update/release_manifest.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#ifndef KAVORI_UPDATE_PUBLIC_KEY
#define KAVORI_UPDATE_PUBLIC_KEY ""
#endif

namespace kavori::update {

namespace {

std::mutex key_mutex;
std::optional<std::string> key_override;

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(clean.size() / 4 * 3);
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off by hand: a 32-byte key is 44
  // characters with one "=", decodes to 33 bytes and is cut to 32.
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string encode_base64(const unsigned char* data, std::size_t size) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes but does not count: 64 bytes need 89, and the text is cut to 88.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string metadata_public_key() {
  std::lock_guard lock(key_mutex);
  // An override stays in force for the rest of the process unless another replaces it.
  return key_override ? *key_override : std::string(KAVORI_UPDATE_PUBLIC_KEY);
}

void set_metadata_public_key_for_testing(std::string key_base64) {
  std::lock_guard lock(key_mutex);
  key_override = std::move(key_base64);
}

bool signature_matches(std::string_view public_key_base64, std::string_view document, std::string_view signature_text) {
  auto key_bytes = decode_base64(public_key_base64);
  auto signature = decode_base64(signature_text);
  // Malformed Base64 and wrong lengths give false, like a signature that does not match; the
  // caller cannot tell them apart.
  if (!key_bytes || key_bytes->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL supports it only
  // through the one-shot call below.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because errors can be negative, which would read as true.
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(document.data()), document.size()) == 1;
}

std::string sign_document(const std::filesystem::path& key_file, std::string_view document) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_file.string().c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("cannot read signing key " + path_to_text(key_file));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("not an Ed25519 private key: " + path_to_text(key_file));
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t length = sizeof(signature);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1)
    throw std::runtime_error("signing failed");
  return encode_base64(signature, length);
}

}  // namespace kavori::update
