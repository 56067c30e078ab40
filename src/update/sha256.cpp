/*
 * Supplies the parts of the SHA-256 interface that need no particular crypto library.
 */
#include "update/sha256.hpp"

namespace kavori::update {

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so the byte 0x1f becomes "1f".
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.hex_digest();
}

}  // namespace kavori::update
