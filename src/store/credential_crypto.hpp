#pragma once
// Symmetric encryption of the secrets kept in client.db (remembered password,
// device token, SMTP authorisation codes) as Fernet tokens: AES-128-CBC with
// PKCS#7 padding, signed with HMAC-SHA256, URL-safe Base64 text. The key is the
// file ".secret_key" beside the database (44 characters, owner-only access).
#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavori {

// The key file cannot be read, written or does not hold a usable key.
class CredentialKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialCrypto {
 public:
  static constexpr const char* KEY_FILE_NAME = ".secret_key";

  // Creates the directory when missing, then loads the key file or makes a
  // new key. Throws CredentialKeyError when that is impossible.
  explicit CredentialCrypto(const std::filesystem::path& data_dir);

  // A crypto object over a key given as its 44-character text.
  static CredentialCrypto from_key_text(std::string_view key_text);
  // 32 fresh random bytes as URL-safe Base64 with padding.
  static std::string generate_key_text();

  // Token text; "" for "".
  std::string encrypt(std::string_view plain) const;
  // Plain text; "" for "" and for every token that does not verify, decrypt
  // or decode as UTF-8. Tokens of any age are accepted.
  std::string decrypt(std::string_view token) const;

  // OpenSSL's first HMAC and first cipher load its providers and fill its
  // algorithm caches (several milliseconds); a worker can pay that ahead of
  // the first secret read on the GUI thread.
  static void prepare_openssl();

  // A token with the given time stamp and IV (known-answer tests).
  std::string encrypt_with(std::string_view plain, std::uint64_t timestamp,
                           const std::array<unsigned char, 16>& iv) const;

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  CredentialCrypto() = default;
  void set_key(std::string_view key_text);

  std::filesystem::path key_path_;
  std::array<unsigned char, 16> signing_key_{};
  std::array<unsigned char, 16> encryption_key_{};
};

// URL-safe Base64 with padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without padding; false on bad input.
bool base64url_decode(std::string_view text, std::string& out);

}  // namespace kavori
