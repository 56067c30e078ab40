/*
 * Decoders that let the mail tests turn encoded output back into the original and compare. Both
 * base64_decode and decode_encoded_words throw on malformed input, so a broken encoding fails the
 * test instead of passing as short data.
 */
#include "mail_test_util.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace kavori::mail_test {

std::string base64_decode(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') compact += c;
  if (compact.empty()) return {};
  if (compact.size() % 4 != 0) throw std::runtime_error("base64 length");
  std::string out(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  if (n < 0) throw std::runtime_error("base64 text");
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields n = 3, and taking off 2 leaves the
  // single byte "A".
  std::size_t pad = 0;
  if (compact.ends_with("=="))
    pad = 2;
  else if (compact.ends_with("="))
    pad = 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<std::string> crlf_split(std::string_view text, bool* bare_line_break) {
  std::vector<std::string> lines;
  std::string current;
  if (bare_line_break) *bare_line_break = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      lines.push_back(current);
      current.clear();
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      // A lone CR or LF is reported but stays in the line, so it does not split it.
      if (bare_line_break) *bare_line_break = true;
      current += text[i];
    } else {
      current += text[i];
    }
  }
  // Text that ends in CRLF gets no extra empty line at the end.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string decode_encoded_words(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  // Text outside the encoded words is dropped, folding spaces included.
  while ((pos = value.find("=?UTF-8?B?", pos)) != std::string_view::npos) {
    std::size_t start = pos + 10;
    std::size_t end = value.find("?=", start);
    if (end == std::string_view::npos) throw std::runtime_error("open encoded word");
    out += base64_decode(value.substr(start, end - start));
    pos = end + 2;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two characters after it is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kavori::mail_test
