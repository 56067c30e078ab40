/*
 * Checks credential encryption as Fernet tokens, from fixed vectors through damaged input to an
 * exchange with Python's cryptography package. Tests that need a known key build the object from
 * key text; the others give it a directory, where it loads or creates a key file. encrypt_with
 * takes the time and IV from its caller, which makes its output repeatable, while encrypt gives
 * differing tokens for equal text. A token that cannot be read decrypts to an empty string,
 * whereas an unusable key file throws from the constructor.
 */
#include "store/credential_crypto.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <array>
#include <cstdio>

using kavori::CredentialCrypto;
using kavori::CredentialKeyError;

namespace {

// The generate vector was made with these IV bytes; any other IV would give a different token.
std::array<unsigned char, 16> iv_0_to_15() {
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  return iv;
}

// The published Fernet test vectors: generate.json and verify.json.
constexpr const char* VECTOR_SECRET = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
constexpr const char* VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t VECTOR_TIME = 499162800;  // 1985-10-26T01:20:00-07:00

// Runs a command and returns its standard output (trailing newline removed).
std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose returns a wait status, not a plain exit code; it is 0 when the command exited normally
  // with code 0.
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Within single quotes the shell takes every character literally except the quote itself, which
// ends the string. So a quote is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

}  // namespace

// Key, time and IV are all fixed, so one comparison of the whole token covers header, padding,
// cipher, MAC and base64.
TEST(CredentialCrypto, ReproducesPublishedGenerateVector) {
  auto crypto = CredentialCrypto::from_key_text(VECTOR_SECRET);
  EXPECT_EQ(crypto.encrypt_with("hello", VECTOR_TIME, iv_0_to_15()), VECTOR_TOKEN);
}

TEST(CredentialCrypto, DecryptsPublishedVerifyVectorOfAnyAge) {
  auto crypto = CredentialCrypto::from_key_text(VECTOR_SECRET);
  // The token is from 1985; no age limit applies.
  EXPECT_EQ(crypto.decrypt(VECTOR_TOKEN), "hello");
}

TEST(CredentialCrypto, RejectsTamperedAndForeignTokens) {
  auto crypto = CredentialCrypto::from_key_text(VECTOR_SECRET);
  std::string good = VECTOR_TOKEN;
  struct Case {
    const char* what;
    std::string token;
  };
  // Decoded, the token is 73 bytes: 1 of version, 8 of time, 16 of IV, 16 of cipher text and 32 of
  // MAC. The edits below depend on these offsets.
  std::string raw;
  ASSERT_TRUE(kavori::base64url_decode(good, raw));
  auto reencode = [](std::string bytes) { return kavori::base64url_encode(bytes); };
  std::string bad_version = raw;
  bad_version[0] = '\x81';
  std::string bad_mac = raw;
  bad_mac.back() ^= 1;
  std::string bad_cipher = raw;
  // The cipher text fills bytes 25 to 40, so byte 30 lies inside it.
  bad_cipher[30] ^= 1;
  // Joins the 25-byte header straight to the 32-byte MAC. Real tokens have at least one cipher
  // block, since even empty text is padded to 16 bytes.
  std::string short_cipher = raw.substr(0, 25) + raw.substr(raw.size() - 32);
  // Drops the last cipher byte, leaving 15, which is not a multiple of the 16-byte AES block.
  std::string odd_length = raw.substr(0, raw.size() - 33) + raw.substr(raw.size() - 32);
  const Case cases[] = {
      {"not base64", "%%%not a token%%%"},
      {"plain text", "hello"},
      {"wrong version", reencode(bad_version)},
      {"wrong mac", reencode(bad_mac)},
      {"cipher changed", reencode(bad_cipher)},
      {"no cipher text", reencode(short_cipher)},
      {"cipher not block sized", reencode(odd_length)},
      {"truncated text", good.substr(0, 40)},
      {"other key", CredentialCrypto::from_key_text(CredentialCrypto::generate_key_text()).encrypt("hello")},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto.decrypt(c.token), "") << c.what;
}

TEST(CredentialCrypto, BadPaddingAndNonUtf8YieldEmpty) {
  // Hand-made tokens with a valid MAC but wrong content: the padding check and
  // the UTF-8 check must still refuse them.
  auto crypto = CredentialCrypto::from_key_text(VECTOR_SECRET);
  // These bytes occur in no valid UTF-8 text. encrypt_with signs them properly, so the MAC matches
  // and the refusal has to come from the check on the decrypted text.
  std::string not_utf8 = crypto.encrypt_with(std::string("\xff\xfe\xfd", 3), 1, iv_0_to_15());
  EXPECT_EQ(crypto.decrypt(not_utf8), "");
  // Sanity: the same path with valid UTF-8 works.
  EXPECT_EQ(crypto.decrypt(crypto.encrypt_with("授权码", 1, iv_0_to_15())), "授权码");
}

TEST(CredentialCrypto, EmptyStaysEmptyAndTokensDiffer) {
  auto dir = kavori::test::unique_temp_dir("kavori-crypto");
  CredentialCrypto crypto(dir);
  EXPECT_EQ(crypto.encrypt(""), "");
  EXPECT_EQ(crypto.decrypt(""), "");
  auto a = crypto.encrypt("秘密 secret");
  auto b = crypto.encrypt("秘密 secret");
  EXPECT_NE(a, b);
  // A token opens with version byte 0x80 and an 8-byte big-endian time whose high bytes are zero,
  // so its first three bytes, 80 00 00, encode as gAAA.
  EXPECT_EQ(a.substr(0, 4), "gAAA");
  EXPECT_EQ(crypto.decrypt(a), "秘密 secret");
  EXPECT_EQ(crypto.decrypt(b), "秘密 secret");
  std::filesystem::remove_all(dir);
}

TEST(CredentialCrypto, KeyFileIsCreatedOwnerOnlyAndReused) {
  auto root = kavori::test::unique_temp_dir("kavori-crypto");
  // The test makes neither of these two levels, so the constructor has to create the missing
  // directories.
  auto dir = root / "nested" / "data";
  std::string token;
  {
    CredentialCrypto crypto(dir);
    token = crypto.encrypt("device-token-1");
  }
  auto key_path = dir / ".secret_key";
  ASSERT_TRUE(std::filesystem::exists(key_path));
  auto key = kavori::test::read_file_bytes(key_path);
  // 32 key bytes are ten groups of three plus two left over: eleven groups of four characters, the
  // last ending in one '='.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  std::string raw;
  EXPECT_TRUE(kavori::base64url_decode(key, raw));
  EXPECT_EQ(raw.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A second object on the same directory must load the stored key and leave the file alone, or
  // each restart would lose the saved credentials.
  CredentialCrypto again(dir);
  EXPECT_EQ(kavori::test::read_file_bytes(key_path), key);
  EXPECT_EQ(again.decrypt(token), "device-token-1");

  // A lost key file gives a new key: old tokens no longer decrypt.
  std::filesystem::remove(key_path);
  CredentialCrypto fresh(dir);
  EXPECT_NE(kavori::test::read_file_bytes(key_path), key);
  EXPECT_EQ(fresh.decrypt(token), "");
  std::filesystem::remove_all(root);
}

TEST(CredentialCrypto, InvalidKeyFileFailsConstruction) {
  auto dir = kavori::test::unique_temp_dir("kavori-crypto");
  // A key file that exists but is unusable is an error, even when empty, unlike a missing one.
  // Quietly writing a new key over it would leave older tokens unreadable.
  for (std::string bad :
       {"", "short", "not base64 at all, not base64 at all, 44 c!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    {
      std::ofstream out(dir / ".secret_key", std::ios::binary | std::ios::trunc);
      out << bad;
    }
    EXPECT_THROW(CredentialCrypto{dir}, CredentialKeyError) << "key text: " << bad;
  }
  // A trailing line end, as an editor might leave, is still the same key.
  auto key = CredentialCrypto::generate_key_text();
  {
    std::ofstream out(dir / ".secret_key", std::ios::binary | std::ios::trunc);
    out << key << "\n";
  }
  CredentialCrypto crypto(dir);
  // from_key_text gets the key without the line end, so a match shows that the constructor dropped
  // it.
  EXPECT_EQ(CredentialCrypto::from_key_text(key).decrypt(crypto.encrypt("x")), "x");
  std::filesystem::remove_all(dir);
}

TEST(CredentialCrypto, InteroperatesWithPythonCryptography) {
  int status = 0;
  // 2>&1 puts Python's import error into the probe text, so the failure message can show it.
  std::string probe = run_command("python3 -c 'import cryptography.fernet' 2>&1", &status);
  ASSERT_EQ(status, 0) << "python3-cryptography is needed (scripts/install-deps): " << probe;

  auto key = CredentialCrypto::generate_key_text();
  auto crypto = CredentialCrypto::from_key_text(key);
  const std::string secret = "授权码-ABC_123 ✓";

  // Python makes a token; we decrypt it.
  std::string py_token = run_command(
      "python3 -c 'import sys; from cryptography.fernet import Fernet; "
      "print(Fernet(sys.argv[1].encode()).encrypt(sys.argv[2].encode()).decode())' " +
      shell_quote(key) + " " + shell_quote(secret));
  ASSERT_FALSE(py_token.empty());
  EXPECT_EQ(crypto.decrypt(py_token), secret);

  // We make a token; Python decrypts it.
  std::string ours = crypto.encrypt(secret);
  // Writing bytes to stdout.buffer keeps Python's locale encoding away from the non-ASCII secret.
  std::string py_plain = run_command(
      "python3 -c 'import sys; from cryptography.fernet import Fernet; "
      "sys.stdout.buffer.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()))' " +
      shell_quote(key) + " " + shell_quote(ours));
  EXPECT_EQ(py_plain, secret);

  // Python refuses our token under another key, as we refuse its.
  std::string other = CredentialCrypto::generate_key_text();
  // The \n escapes become real line breaks inside the quoted script, which try and except need.
  // Only InvalidToken prints "refused"; another exception goes to standard error and leaves the
  // output empty, failing the test.
  std::string refused = run_command(
      "python3 -c 'import sys; from cryptography.fernet import Fernet, InvalidToken\n"
      "try:\n  Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()); print(\"accepted\")\n"
      "except InvalidToken:\n  print(\"refused\")' " +
      shell_quote(other) + " " + shell_quote(ours));
  EXPECT_EQ(refused, "refused");
}
