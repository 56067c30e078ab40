/*
 * Turns a Message into the text of a mail. build_message writes the headers first, passing values
 * through single_line or the header encoders so that a value cannot break a line, then adds the
 * Base64 text body and, if there is one, the attachment as a second part. The encoders cut their
 * input by bytes but keep UTF-8 characters and percent escapes whole. The functions share no
 * mutable state; a random boundary and message id are made when the message leaves them empty.
 */
#include "mail/mime_message.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace kavori::mime {
namespace {

constexpr std::string_view CRLF = "\r\n";
// Base64 input per body line: 57 bytes give exactly 76 characters.
constexpr std::size_t BASE64_LINE_BYTES = BASE64_LINE / 4 * 3;
// "=?UTF-8?B?" and "?=" around the Base64 text of an encoded word.
constexpr std::string_view WORD_OPEN = "=?UTF-8?B?";
constexpr std::string_view WORD_CLOSE = "?=";
// RFC 2047 limits an encoded word, and a line holding encoded words, to 76.
constexpr std::size_t MAX_WORD_LINE = 76;

// EVP_EncodeBlock writes a terminating NUL after the encoded text. The string is sized for the
// text alone, so that NUL lands on the string's own terminator. Three input bytes give 4
// characters, and 4 bytes give 8 with padding.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Tab lies below 0x20 and so counts as not printable: a subject containing one is written as
// encoded words. Empty text passes.
bool is_printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Byte length of the UTF-8 sequence that starts with `lead`; a stray byte
// counts as one so that broken text still moves forward.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Longest prefix of text from `pos` of at most max_bytes that ends on a
// character boundary; at least one character.
std::size_t utf8_chunk(std::string_view text, std::size_t pos, std::size_t max_bytes) {
  std::size_t end = pos;
  while (end < text.size()) {
    // The length is capped at the bytes left, so a sequence cut off at the end of the text is
    // taken as it is and never read past the end.
    std::size_t len = std::min(utf8_sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
    // The "end > pos" part lets the first character through even when it exceeds the limit.
    // Without it the chunk could be empty and the caller's loop would not advance.
    if (end + len - pos > max_bytes && end > pos) break;
    end += len;
    if (end - pos >= max_bytes) break;
  }
  return end - pos;
}

// attr-char of RFC 2231 / RFC 5987: what a parameter value may hold unescaped.
bool is_attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encoded UTF-8 split into tokens ("%E5" or one plain character), so
// that continuations never cut an escape apart.
std::vector<std::string> percent_tokens(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::vector<std::string> tokens;
  tokens.reserve(text.size());
  for (unsigned char c : text) {
    if (is_attr_char(c)) {
      tokens.emplace_back(1, static_cast<char>(c));
    } else {
      tokens.push_back({'%', HEX[c >> 4], HEX[c & 0x0F]});
    }
  }
  return tokens;
}

// Backslash and double quote get a backslash in front, as either would otherwise change where the
// quoted string ends. Control characters must have been removed before.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Falls back to "localhost" when the sender has no usable domain, so that the message id keeps a
// right-hand side of plain letters, digits, dots and hyphens.
std::string message_id_domain(std::string_view from) {
  auto at = from.rfind('@');
  if (at == std::string_view::npos) return "localhost";
  std::string_view domain = from.substr(at + 1);
  if (domain.empty()) return "localhost";
  for (unsigned char c : domain) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return "localhost";
  }
  return std::string(domain);
}

}  // namespace

// 57 is a multiple of 3, so "=" padding can appear on the last line alone and the lines decode as
// one stream. Empty data gives no line.
std::string base64_lines(std::string_view data) {
  std::string out;
  out.reserve(data.size() / 3 * 4 + data.size() / BASE64_LINE_BYTES * 2 + 8);
  for (std::size_t pos = 0; pos < data.size(); pos += BASE64_LINE_BYTES) {
    out += base64(data.substr(pos, BASE64_LINE_BYTES));
    out += CRLF;
  }
  return out;
}

std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A CRLF pair becomes one space, so "a\r\nb" turns into "a b", while a lone CR or LF is
    // replaced by itself.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unstructured_header(std::string_view name, std::string_view value) {
  std::string text = single_line(value);
  std::string out = std::string(name) + ": ";
  // "=?" in plain text would be read as the start of an encoded word.
  if (is_printable_ascii(text) && text.find("=?") == std::string::npos && out.size() + text.size() <= MAX_HEADER_LINE) {
    return out + text + std::string(CRLF);
  }
  // Every word after the first goes on a continuation line of its own.
  std::size_t prefix = out.size();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t overhead = prefix + WORD_OPEN.size() + WORD_CLOSE.size();
    // For "Subject: " the prefix is 9 and the markers take 12, leaving 55 columns. That holds 13
    // Base64 groups, so 39 bytes or 13 Chinese characters, and the line comes to 73.
    std::size_t room = MAX_WORD_LINE > overhead ? MAX_WORD_LINE - overhead : 0;
    std::size_t max_bytes = std::max<std::size_t>(room / 4 * 3, 4);
    std::size_t len = utf8_chunk(text, pos, max_bytes);
    if (pos > 0) out += "\r\n ";
    out += WORD_OPEN;
    out += base64(std::string_view(text).substr(pos, len));
    out += WORD_CLOSE;
    // Continuation lines start with a single space in place of the header name. That leaves 63
    // columns, so 45 bytes fit in each further word.
    prefix = 1;
    pos += len;
  }
  out += CRLF;
  return out;
}

std::string filename_parameter(std::string_view file_name) {
  std::string name = single_line(file_name);
  if (is_printable_ascii(name)) {
    // The name and its quotes follow 10 characters, so up to 66 characters without escapes stay in
    // this form. A longer ASCII name falls through to the percent-encoded form.
    std::string line = " filename=" + quoted(name);
    if (line.size() <= MAX_HEADER_LINE) return ";\r\n" + line;
  }
  std::vector<std::string> tokens = percent_tokens(name);
  std::string whole = "utf-8''";
  for (const auto& t : tokens) whole += t;
  // The fixed part takes 18 columns and a Chinese character 9. Six of them plus ".pdf" give 76 and
  // fit on one line; seven give 85 and go to the numbered pieces below.
  if (std::string(" filename*=").size() + whole.size() <= MAX_HEADER_LINE) return ";\r\n filename*=" + whole;

  std::string out;
  std::size_t next = 0;
  for (int index = 0; next < tokens.size(); ++index) {
    std::string head = " filename*" + std::to_string(index) + "*=";
    std::string piece = index == 0 ? "utf-8''" : "";
    // One character is kept free for the ";" that follows all but the last piece.
    while (next < tokens.size() && head.size() + piece.size() + tokens[next].size() + 1 <= MAX_HEADER_LINE) {
      piece += tokens[next++];
    }
    out += ";\r\n" + head + piece;
  }
  return out;
}

// Works in UTC, which is why the offset is fixed at +0000. The day and month names come from
// tables because strftime would follow the process locale, while mail dates need the English
// names.
std::string rfc5322_date(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes its arguments in the opposite order to gmtime_r.
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", DAYS[tm.tm_wday % 7], tm.tm_mday,
                MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Only uniqueness matters here (boundaries, message ids), not secrecy.
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  }
  return out;
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += CRLF;
      // Skips the LF of a CRLF pair, which would otherwise be written as a second line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += CRLF;
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_message(const Message& message) {
  // A line of Base64 cannot start with "--", since "-" is not in its alphabet, so neither body can
  // be mistaken for a boundary line. The random part is 32 hex digits.
  const std::string boundary = message.boundary.empty() ? "=_kavori_" + random_hex(16) : message.boundary;
  const std::string message_id =
      message.message_id.empty() ? random_hex(16) + "@" + message_id_domain(message.from) : message.message_id;
  const std::string text_part_headers =
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n";

  std::string out;
  out += "From: " + single_line(message.from) + std::string(CRLF);
  out += "To: " + single_line(message.to) + std::string(CRLF);
  out += unstructured_header("Subject", message.subject);
  out += "Date: " + rfc5322_date(message.date) + std::string(CRLF);
  out += "Message-ID: <" + single_line(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";

  // Line breaks are normalised before encoding, because afterwards they are hidden inside the
  // Base64 and no later step could correct them.
  const std::string text_body = base64_lines(crlf_lines(message.text));
  if (!message.attachment) {
    out += text_part_headers;
    out += CRLF;
    out += text_body;
    return out;
  }

  const Attachment& file = *message.attachment;
  out += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n";
  // This blank line ends the message headers. Each part below has its own headers and its own
  // blank line, without which its body would be read as header text.
  out += CRLF;
  out += "--" + boundary + std::string(CRLF);
  out += text_part_headers;
  out += CRLF;
  out += text_body;
  out += "--" + boundary + std::string(CRLF);
  out += "Content-Type: " + single_line(file.content_type) + std::string(CRLF);
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Disposition: attachment" + filename_parameter(file.file_name) + std::string(CRLF);
  out += CRLF;
  out += base64_lines(file.data);
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace kavori::mime
