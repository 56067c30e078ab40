/*
 * Implements Sha256 on OpenSSL's EVP digest calls, with one context per object.
 */
#include "update/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kavori::update {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::add(const void* data, std::size_t size) {
  // The size test keeps an empty view, whose data pointer may be null, away from OpenSSL.
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  // The buffer fits the largest EVP digest; length is what was really written, 32 for SHA-256.
  return lower_hex(digest, length);
}

}  // namespace kavori::update
