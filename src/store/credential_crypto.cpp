/*
 * Turns short secrets into signed, encrypted text tokens and back, with a key kept as Base64 text
 * in a file. The constructor loads or creates that file, and set_key splits the decoded key into a
 * signing half and an encryption half that encrypt_with and decrypt share. Encryption builds
 * header, ciphertext and MAC in one buffer and encodes it last. Decryption undoes this in reverse,
 * checking the MAC before it deciphers. Key trouble is thrown as CredentialKeyError, while an
 * unusable token just yields an empty string.
 */
#include "store/credential_crypto.hpp"

#include "core/clock.hpp"
#include "core/new_file.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace kavori {

namespace {

constexpr unsigned char FERNET_VERSION = 0x80;
// 25 bytes: the version at offset 0, the time stamp at 1 to 8, the IV at 9 to 24. Ciphertext
// starts right after.
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC_SIZE = 32;

const char* const B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for everything outside the alphabet, '=' included, so the decoder refuses padding left
// inside the text.
int b64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop below reads its
    // continuation bytes.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each code point must use its shortest form: C0 80 decodes to 0 in two bytes and is refused.
    // Surrogates are refused too, such as ED A0 80, which gives D800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key, const unsigned char* data,
                                          std::size_t size) {
  std::array<unsigned char, 32> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(), &mac_len) ||
      mac_len != mac.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return mac;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CredentialKeyError("无法读取密钥文件: " + path_to_utf8(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw CredentialKeyError("无法读取密钥文件: " + path_to_utf8(path));
  return ss.str();
}

// Writes a new key file readable by its owner only. Returns false when the
// file appeared meanwhile (another process made it first).
bool write_new_key_file(const std::filesystem::path& path, const std::string& key) {
  try {
    return create_new_file(path, key);
  } catch (const NewFileError& e) {
    throw CredentialKeyError((e.while_writing() ? "无法写入密钥文件: " : "无法创建密钥文件: ") + path_to_utf8(path) +
                             ": " + e.reason());
  }
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Each started group of 3 bytes becomes 4 characters: 32 bytes give (32 + 2) / 3 * 4 = 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += B64URL[(v >> 6) & 63];
    out += B64URL[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, the low 4 bits of the second being zero. The
  // byte 0x41 becomes "QQ==".
  if (i + 1 == bytes.size()) {
    std::uint32_t v = b(i) << 16;
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += B64URL[(v >> 18) & 63];
    out += B64URL[(v >> 12) & 63];
    out += B64URL[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// On false, out may already hold the bytes decoded before the bad character, so callers must not
// use it.
bool base64url_decode(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pad = 0;
  // Strips two '=' at most; a third stays in the text and fails the alphabet lookup.
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // A lone last character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  // Padding may be left out, but if present it must complete the group: "QQ" and "QQ==" pass,
  // "QQ=" does not.
  if (pad && (text.size() + pad) % 4 != 0) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  out.reserve(text.size() * 3 / 4);
  for (unsigned char c : text) {
    int v = b64url_value(c);
    if (v < 0) return false;
    // Old bits drop off the top of the unsigned accumulator; at most 12 are still needed here, 6
    // left over plus 6 new.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

CredentialCrypto::CredentialCrypto(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // An error is ignored if the directory is there after all.
  if (ec && !std::filesystem::is_directory(data_dir))
    throw CredentialKeyError("无法创建数据目录: " + path_to_utf8(data_dir) + ": " + ec.message());
  // Set before set_key runs, which names this path in its error message.
  key_path_ = data_dir / KEY_FILE_NAME;
  if (!std::filesystem::exists(key_path_)) {
    std::string key = generate_key_text();
    // If another process made the file first, this key is dropped and control falls through to
    // reading the file, so both processes end up with the same key.
    if (write_new_key_file(key_path_, key)) {
      set_key(key);
      return;
    }
  }
  set_key(read_whole_file(key_path_));
}

CredentialCrypto CredentialCrypto::from_key_text(std::string_view key_text) {
  CredentialCrypto crypto;
  crypto.set_key(key_text);
  return crypto;
}

std::string CredentialCrypto::generate_key_text() {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw CredentialKeyError("无法生成随机密钥");
  std::string text = base64url_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

void CredentialCrypto::set_key(std::string_view key_text) {
  std::string raw;
  // Trimming lets a key file end in a newline.
  if (!base64url_decode(trim_ascii(key_text), raw) || raw.size() != 32) {
    throw CredentialKeyError(
        "密钥文件内容无效: " + (key_path_.empty() ? std::string("(key)") : path_to_utf8(key_path_)) +
        "（应为 32 字节的 URL 安全 Base64 文本）");
  }
  // Bytes 0 to 15 sign and bytes 16 to 31 encrypt. Swapping the halves would make every stored
  // token unreadable.
  std::copy(raw.begin(), raw.begin() + 16, signing_key_.begin());
  std::copy(raw.begin() + 16, raw.end(), encryption_key_.begin());
  OPENSSL_cleanse(raw.data(), raw.size());
}

std::string CredentialCrypto::encrypt(std::string_view plain) const {
  if (plain.empty()) return {};
  // A fresh IV for each call makes equal secrets give different tokens.
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("secure random source failed");
  auto now = default_clock().wall_now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 counts as 0; cast to unsigned, a negative value would become a huge time
  // stamp.
  return encrypt_with(plain, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds), iv);
}

std::string CredentialCrypto::encrypt_with(std::string_view plain, std::uint64_t timestamp,
                                           const std::array<unsigned char, 16>& iv) const {
  std::vector<unsigned char> token;
  token.reserve(HEADER_SIZE + plain.size() + 16 + MAC_SIZE);
  token.push_back(FERNET_VERSION);
  // Big-endian, highest byte first: time stamp 1 is written as seven zero bytes and then 01.
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<unsigned char>((timestamp >> shift) & 0xFF));
  token.insert(token.end(), iv.begin(), iv.end());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), iv.data()) != 1)
    throw std::runtime_error("AES-128-CBC set-up failed");
  // Padding adds 1 to 16 bytes, so 5 bytes of plain text encrypt to 16 and 16 bytes to 32.
  std::vector<unsigned char> cipher(plain.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), cipher.data(), &len1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + len1, &len2) != 1)
    throw std::runtime_error("AES-128-CBC encryption failed");
  token.insert(token.end(), cipher.begin(), cipher.begin() + len1 + len2);

  // The MAC covers version, time stamp, IV and ciphertext, so it is computed before being appended
  // itself.
  auto mac = hmac_sha256(signing_key_, token.data(), token.size());
  token.insert(token.end(), mac.begin(), mac.end());
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
}

void CredentialCrypto::prepare_openssl() {
  const CredentialCrypto crypto = from_key_text(generate_key_text());
  // The text must not be empty, as both calls return early for "" without reaching OpenSSL's HMAC
  // or cipher.
  crypto.decrypt(crypto.encrypt("-"));
}

std::string CredentialCrypto::decrypt(std::string_view token_text) const {
  if (token_text.empty()) return {};
  try {
    std::string raw;
    if (!base64url_decode(token_text, raw)) return {};
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    // The smallest token is 25 + 16 + 32 = 73 bytes, since padding always yields at least one
    // block. This check also keeps the unsigned subtraction below from wrapping.
    if (raw.size() < HEADER_SIZE + 16 + MAC_SIZE) return {};
    if (data[0] != FERNET_VERSION) return {};
    std::size_t cipher_size = raw.size() - HEADER_SIZE - MAC_SIZE;
    if (cipher_size % 16 != 0) return {};

    auto mac = hmac_sha256(signing_key_, data, raw.size() - MAC_SIZE);
    // Compares in a time that does not depend on where the bytes differ.
    if (CRYPTO_memcmp(mac.data(), data + raw.size() - MAC_SIZE, MAC_SIZE) != 0) return {};

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), data + 9) != 1)
      return {};
    // OpenSSL's decrypt update may need room for one block beyond its input; resize then cuts the
    // text to the bytes really written.
    std::string plain(cipher_size + 16, '\0');
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &len1, data + HEADER_SIZE, static_cast<int>(cipher_size)) != 1) return {};
    if (EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1) return {};  // bad padding
    plain.resize(static_cast<std::size_t>(len1 + len2));
    if (!valid_utf8(plain)) return {};
    return plain;
  } catch (...) {
    // Exceptions, such as a failed HMAC, also end as "", so callers cannot tell the causes apart.
    return {};
  }
}

}  // namespace kavori
