#pragma once
// Decoding helpers for the mail tests.
#include <string>
#include <string_view>
#include <vector>

namespace kavori::mail_test {

std::string base64_decode(std::string_view text);
// The lines of a CRLF text without their line ends; a lone CR or LF makes
// `bare_line_break` true.
std::vector<std::string> crlf_split(std::string_view text, bool* bare_line_break = nullptr);
// Joins the UTF-8 "B" encoded words of a folded header value.
std::string decode_encoded_words(std::string_view value);
std::string percent_decode(std::string_view text);

}  // namespace kavori::mail_test
