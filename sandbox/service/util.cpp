/*
 * Turns loosely shaped input into checked values and back: time stamps, random ids, digests,
 * password records, amounts in cents, phone numbers and email addresses. The functions keep no
 * state apart from constant regexes and digit tables. Parsers report bad input in their result, as
 * nullopt, a discarded value, false or an error text, whereas random_hex throws when there is no
 * random source. hash_password and verify_password meet in the record text: the first writes the
 * iteration count and salt into it, the second reads them back to repeat the derivation.
 */
#include "util.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <vector>

namespace kavori::sandbox {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Json parse_or_discarded(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

std::string iso_from(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string now_iso() { return iso_from(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text) {
  // Group 8 holds the fraction digits, group 10 the offset's sign, and 11 and 12 its hours and
  // minutes. The zone is optional; a stamp without one is read as UTC.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.(\d{1,6}))?(Z|([+-])(\d{2}):?(\d{2}))?$)");
  std::cmatch m;
  // The match results point into this copy, so it has to live as long as m is read.
  std::string s(text);
  if (!std::regex_match(s.c_str(), m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  long long secs = timegm(&tm);
  // The sign group is unmatched for "Z" and for no zone, and both need no shift. A local time
  // ahead of UTC is moved back: 08:00 with +08:00 subtracts 28800 seconds and gives 00:00 UTC.
  if (m[10].matched) {
    long long off = std::stoi(m[11]) * 3600LL + std::stoi(m[12]) * 60LL;
    secs -= (m[10].str() == "+" ? off : -off);
  }
  long long us = 0;
  if (m[8].matched) {
    // Padding on the right turns the digits into microseconds: ".5" becomes 500000, not 5.
    std::string f = m[8].str();
    while (f.size() < 6) f += '0';
    us = std::stoll(f);
  }
  return std::chrono::system_clock::time_point(std::chrono::microseconds(secs * 1000000LL + us));
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random source");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_uuid() {
  // Sixteen bytes give 32 hex digits. Digit 12 is fixed to 4, the version, and digit 16 is folded
  // into 8, 9, a or b, the variant; a random d (13) has low bits 1 and becomes 9.
  std::string h = random_hex(16);
  h[12] = '4';
  static const char* variant = "89ab";
  h[16] = variant[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string random_digits(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    unsigned char c;
    RAND_bytes(&c, 1);
    // 250 is the largest multiple of 10 that fits in a byte. Keeping 250 to 255 would make the
    // digits 0 to 5 slightly more frequent, so those bytes are dropped and the loop draws again.
    if (c < 250) out += static_cast<char>('0' + c % 10);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
// Used for new records only. Verification takes the count stored in the record, so changing this
// leaves existing records readable.
constexpr int PBKDF2_ITERATIONS = 20000;

// The salt goes in as the bytes of its hex text, without decoding, so both callers must pass the
// text exactly as the record holds it. The result is 64 hex digits.
std::string pbkdf2_hex(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : out) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}
}  // namespace

std::string hash_password(std::string_view password) {
  std::string salt = random_hex(16);
  return "pbkdf2_sha256$" + std::to_string(PBKDF2_ITERATIONS) + "$" + salt + "$" +
         pbkdf2_hex(password, salt, PBKDF2_ITERATIONS);
}

bool verify_password(std::string_view password, std::string_view record) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : record) {
    if (c == '$') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // No '$' follows the last field, so it is still in cur when the loop ends.
  parts.push_back(cur);
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  int iterations = 0;
  try {
    iterations = std::stoi(parts[1]);
  } catch (...) {
    return false;
  }
  if (iterations <= 0) return false;
  return constant_time_equal(pbkdf2_hex(password, parts[2], iterations), parts[3]);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. Its running time does not depend on where the bytes differ,
  // so only the length can end the comparison early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return dump(*it);
}

// Accepts booleans, numbers and the usual words in any case. A blank string counts as false, while
// an unknown word, an array or an object gives the fallback.
bool flag_of(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = lower_ascii(trim(it->get<std::string>()));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off" || s.empty()) return false;
  }
  return fallback;
}

std::optional<long long> parse_amount_cents(std::string_view raw) {
  std::string text = trim(raw);
  static const std::regex re(R"(^(\d{1,12})(\.(\d{0,2}))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  long long whole = std::stoll(m[1]);
  long long frac = 0;
  if (m[3].matched && !m[3].str().empty()) {
    std::string f = m[3].str();
    // A single decimal means tenths: "12.5" becomes 12 and "50", so 1250 cents. "12." is accepted
    // too and gives 1200.
    if (f.size() == 1) f += '0';
    frac = std::stoll(f);
  }
  return whole * 100 + frac;
}

std::string cents_text(long long cents) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
  return buf;
}

bool is_decimal_text(std::string_view raw) {
  std::string text = trim(raw);
  // Unlike parse_amount_cents, this takes up to eight decimals and refuses a bare trailing point
  // such as "1.".
  static const std::regex re(R"(^\d{1,12}(\.\d{1,8})?$)");
  return std::regex_match(text, re);
}

Normalised normalize_phone(std::string_view text) {
  std::string out;
  std::string t = trim(text);
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (std::isspace(c) || c == '-') continue;
    // U+3000 ideographic space and U+00A0 no-break space
    if (c == 0xE3 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
        static_cast<unsigned char>(t[i + 2]) == 0x80) {
      // The loop's own increment skips the third byte of the character.
      i += 2;
      continue;
    }
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xA0) {
      i += 1;
      continue;
    }
    out += static_cast<char>(c);
  }
  // Blank input is no error here: value and error are both empty, so a caller that requires a
  // number has to test the value.
  if (out.empty()) return {"", ""};
  static const std::regex re(R"(^1[3-9]\d{9}$)");
  if (!std::regex_match(out, re)) return {"", "请输入正确的手机号。"};
  return {out, ""};
}

Normalised normalize_email(std::string_view text) {
  std::string t = lower_ascii(trim(text));
  if (t.empty()) return {"", ""};
  static const std::regex re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  if (!std::regex_match(t, re)) return {"", "请输入正确的邮箱。"};
  return {t, ""};
}

bool is_tax_id(std::string_view text) {
  static const std::regex re(R"(^[0-9A-Z]{15,20}$)");
  return std::regex_match(std::string(text), re);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the six bytes of "发票" give
  // 2.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace kavori::sandbox
