#pragma once
// SHA-256 behind one small interface, so that the update programs need no
// more than the system's crypto library (OpenSSL here, CNG on Windows).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kavori::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* data, std::size_t size);
  void add(std::string_view data) { add(data.data(), data.size()); }
  // Lower-case hexadecimal digest; the object cannot be fed afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal text of raw digest bytes (shared by the backends).
std::string lower_hex(const unsigned char* bytes, std::size_t size);

}  // namespace kavori::update
