/*
 * Implements Sha256 on Windows CNG. The constructor opens the algorithm provider and creates a
 * hash on it, add feeds that hash, and hex_digest finishes it. A failed status from these calls is
 * thrown as a runtime_error that includes the code.
 */
#include "update/sha256.hpp"

// bcrypt.h needs the types of windows.h first.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace kavori::update {

namespace {

// NTSTATUS keeps its severity in the top bits, so warnings and errors are negative while success
// and informational codes are not.
bool ok(NTSTATUS status) { return status >= 0; }

[[noreturn]] void fail(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string(what) + " (" + code + ")");
}

constexpr ULONG DIGEST_SIZE = 32;

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!ok(status)) fail("SHA-256 is not available", status);
  // The hash object lives in memory that CNG manages (Windows 7 and later).
  status = BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!ok(status)) {
    // The destructor does not run when a constructor throws, and unique_ptr frees only the State
    // memory, so the provider handle must be closed here.
    BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    fail("SHA-256 is not available", status);
  }
}

Sha256::~Sha256() {
  // The hash was created on the provider, so it is destroyed before the provider is closed.
  if (state_->hash) BCryptDestroyHash(state_->hash);
  if (state_->algorithm) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

void Sha256::add(const void* data, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  // BCryptHashData takes at most a ULONG per call.
  while (size > 0) {
    // With a 64-bit size_t, 5368709120 bytes go in as 4294967295 and then 1073741825.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = BCryptHashData(state_->hash, bytes, chunk, 0);
    if (!ok(status)) fail("SHA-256 update failed", status);
    bytes += chunk;
    size -= chunk;
  }
}

std::string Sha256::hex_digest() {
  UCHAR digest[DIGEST_SIZE];
  NTSTATUS status = BCryptFinishHash(state_->hash, digest, DIGEST_SIZE, 0);
  if (!ok(status)) fail("SHA-256 final failed", status);
  return lower_hex(digest, DIGEST_SIZE);
}

}  // namespace kavori::update
