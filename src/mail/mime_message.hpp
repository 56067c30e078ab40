#pragma once
// A small MIME writer for the mails this client sends: header text as RFC 2047
// UTF-8 encoded words, file names as RFC 2231 parameters, bodies in Base64
// lines of 76 characters, CRLF line ends throughout. Only 7-bit text leaves it,
// so no server extension (8BITMIME, SMTPUTF8) is needed for the content.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavori::mime {

// Longest line the writer produces in headers (RFC 5322 recommendation).
inline constexpr std::size_t MAX_HEADER_LINE = 78;
// Base64 body lines (RFC 2045).
inline constexpr std::size_t BASE64_LINE = 76;

// Base64 of data in lines of at most 76 characters, each ending in CRLF.
std::string base64_lines(std::string_view data);

// Text with every CR, LF and other control character (tab excepted) replaced
// by a space: header values cannot carry line breaks.
std::string single_line(std::string_view text);

// One unstructured header field ("Subject: ...") ending in CRLF. Printable
// ASCII that fits one line is written as it is; anything else as UTF-8 "B"
// encoded words, folded so that no line exceeds 76 characters.
std::string unstructured_header(std::string_view name, std::string_view value);

// The file-name parameter of Content-Disposition, including the leading
// "; " and folding: ";\r\n filename=\"a.pdf\"" for short printable ASCII,
// otherwise RFC 2231 ";\r\n filename*=utf-8''%E5..." split into numbered
// continuations when one line would be too long.
std::string filename_parameter(std::string_view file_name);

// "Sun, 20 Dec 2026 20:10:52 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point t);

// Lower-case hex of `bytes` random bytes from the system's secure source.
std::string random_hex(std::size_t bytes);

// Text with every line break (CRLF, lone CR or lone LF) written as CRLF.
std::string crlf_lines(std::string_view text);

struct Attachment {
  std::string content_type;  // "application/pdf"
  std::string file_name;     // UTF-8
  std::string data;          // raw bytes
};

struct Message {
  std::string from;     // addr-spec
  std::string to;       // addr-spec
  std::string subject;  // UTF-8
  std::string text;     // UTF-8 body of the text/plain part
  std::optional<Attachment> attachment;
  std::chrono::system_clock::time_point date;
  std::string boundary;    // empty: a random one
  std::string message_id;  // without angle brackets; empty: a random one
};

// The whole message: a single text/plain part without attachment, otherwise
// multipart/mixed with the text part first and the attachment second.
std::string build_message(const Message& message);

}  // namespace kavori::mime
