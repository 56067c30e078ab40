/*
 * Tests the MIME writer on its output text, from single header fields, file names, base64 and
 * dates up to whole messages. Most tests split the output with crlf_split, check line lengths and
 * line ends, then decode it and compare with the input. Such a round trip leaves the exact folding
 * points open, while short fixed forms are compared literally. header_value, is_complete_utf8 and
 * repeat support these checks.
 */
#include "mail/mime_message.hpp"

#include "mail_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kavori;
using kavori::mail_test::base64_decode;
using kavori::mail_test::crlf_split;
using kavori::mail_test::decode_encoded_words;
using kavori::mail_test::percent_decode;

namespace {

// The value of a header field, unfolded (continuation lines joined).
std::string header_value(const std::string& message, const std::string& name) {
  auto lines = crlf_split(message);
  std::string value;
  bool in_field = false;
  for (const auto& line : lines) {
    // Stopping at the first empty line keeps the headers of the inner parts out of the search; a
    // multipart message has a Content-Type in each of them.
    if (line.empty()) break;  // end of the top-level headers
    if (in_field && (line[0] == ' ' || line[0] == '\t')) {
      // Only the CRLF is gone at this point. The blank that starts a continuation line stays in
      // the value, as does the one after the colon, so expected values begin with a space.
      value += line;
      continue;
    }
    in_field = line.rfind(name + ":", 0) == 0;
    if (in_field) value = line.substr(name.size() + 1);
  }
  return value;
}

// Checks the structure only: the lead byte gives a length of 1 to 4, and the bytes after it must
// have the form 10xxxxxx. Empty text passes.
bool is_complete_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first character of "发票" starts with E5, and E5 & F0 is E0, so it takes 3 bytes. A
    // continuation byte such as 91 matches no lead form and gives 0, which is how a character cut
    // at its start is noticed.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(MimeHeader, PrintableAsciiSubjectIsWrittenAsItIs) {
  EXPECT_EQ(mime::unstructured_header("Subject", "invoice"), "Subject: invoice\r\n");
}

// The subjects are long enough to need several encoded words, apart from the short ones, and mix
// three-byte, four-byte and ASCII characters so that a cut at a fixed byte count would hit the
// middle of a character.
TEST(MimeHeader, ChineseSubjectBecomesFoldedUtf8EncodedWords) {
  struct Case {
    std::string subject;
  } cases[] = {
      {"发票请查收-咨询服务、维护费-发票金额(88.5元)"},
      {"Kavori邮箱配置测试"},
      {repeat("技术服务费", 40) + " with ASCII tail"},
      {"😀" + repeat("发票😀", 30)},  // four-byte characters must not be cut apart
  };
  for (const auto& c : cases) {
    std::string header = mime::unstructured_header("Subject", c.subject);
    ASSERT_TRUE(header.ends_with("\r\n")) << header;
    bool bare = false;
    auto lines = crlf_split(header, &bare);
    EXPECT_FALSE(bare);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Subject: =?UTF-8?B?")) << lines[0];
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // An encoded-word line may have 76 characters, two fewer than other lines, and the first one
      // has to fit "Subject: " into that as well.
      EXPECT_LE(lines[i].size(), 76u) << lines[i];
      if (i > 0) {
        EXPECT_TRUE(lines[i].starts_with(" =?UTF-8?B?")) << lines[i];
      }
      // Each word holds whole characters, so a reader that decodes word by word shows no garbage.
      EXPECT_TRUE(is_complete_utf8(decode_encoded_words(lines[i]))) << lines[i];
      joined += lines[i];
    }
    // The decoder ignores the folding blanks between words, so spaces that belong to the subject
    // must be inside the encoded words to survive.
    EXPECT_EQ(decode_encoded_words(joined), c.subject);
  }
}

// A line break in a subject, often taken from outside data, would otherwise end the field and let
// the rest pass as a header of its own. CRLF becomes one space, and a lone LF does too, also when
// the text is encoded.
TEST(MimeHeader, LineBreaksCannotStartANewHeader) {
  std::string header = mime::unstructured_header("Subject", "Invoice\r\nBcc: victim@example.com");
  EXPECT_EQ(header, "Subject: Invoice Bcc: victim@example.com\r\n");
  std::string encoded = mime::unstructured_header("Subject", "发票\nBcc: victim@example.com");
  EXPECT_EQ(encoded.find("\nBcc"), std::string::npos);
  EXPECT_EQ(decode_encoded_words(encoded), "发票 Bcc: victim@example.com");
}

// Written as it is, this ASCII text would be decoded by the reader's mail program and shown as
// "发票". Encoding it once more preserves the literal characters.
TEST(MimeHeader, AsciiThatLooksLikeAnEncodedWordIsEncoded) {
  std::string header = mime::unstructured_header("Subject", "=?UTF-8?B?5Y+R56Wo?=");
  EXPECT_TRUE(header.starts_with("Subject: =?UTF-8?B?"));
  EXPECT_EQ(decode_encoded_words(header), "=?UTF-8?B?5Y+R56Wo?=");
}

// ASCII names use the quoted form, with a backslash before quotes and backslashes. One non-ASCII
// character switches the whole name to the percent-encoded filename* form, where a space becomes
// %20.
TEST(MimeFileName, ParameterFormByName) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"invoice.pdf", ";\r\n filename=\"invoice.pdf\""},
      {"my invoice (1).pdf", ";\r\n filename=\"my invoice (1).pdf\""},
      {"a\"b\\c.pdf", ";\r\n filename=\"a\\\"b\\\\c.pdf\""},
      {"发票.pdf", ";\r\n filename*=utf-8''%E5%8F%91%E7%A5%A8.pdf"},
      {"fa piao 发票.pdf", ";\r\n filename*=utf-8''fa%20piao%20%E5%8F%91%E7%A5%A8.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::filename_parameter(c.name), c.expected) << c.name;
}

TEST(MimeFileName, LongNonAsciiNameUsesNumberedContinuations) {
  const std::string name = "发票_上海某某科技有限公司_2026年12月_技术服务费_第0001号_电子发票.pdf";
  std::string param = mime::filename_parameter(name);
  auto lines = crlf_split(param);
  ASSERT_GE(lines.size(), 3u);  // ";" then at least two pieces
  EXPECT_EQ(lines[0], ";");
  std::string value;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    EXPECT_LE(line.size(), 78u) << line;
    std::string head = " filename*" + std::to_string(i - 1) + "*=";
    ASSERT_TRUE(line.starts_with(head)) << line;
    std::string piece = line.substr(head.size());
    if (i + 1 < lines.size()) {
      ASSERT_TRUE(piece.ends_with(";")) << line;
      // The semicolon separates parameters and is no part of the name. The last piece has none.
      piece.pop_back();
    }
    // An escape is never cut between two pieces.
    auto last_percent = piece.rfind('%');
    // An escape takes three characters, so the last "%" needs two more behind it in the same
    // piece. For "%E5%8F" it is at 3, and 3 + 3 = 6 is just the size.
    if (last_percent != std::string::npos) {
      EXPECT_LE(last_percent + 3, piece.size()) << piece;
    }
    value += piece;
  }
  ASSERT_TRUE(value.starts_with("utf-8''"));
  // Skips the 7 characters of "utf-8''", which must appear once, in front of the first piece.
  EXPECT_EQ(percent_decode(value.substr(7)), name);
}

// The name has 12 * 8 + 4 = 100 characters, too many for one line, so plain ASCII names have to be
// split as well.
TEST(MimeFileName, LongAsciiNameStaysWithinTheLineLimit) {
  const std::string name = repeat("invoice-", 12) + ".pdf";
  for (const auto& line : crlf_split(mime::filename_parameter(name))) EXPECT_LE(line.size(), 78u) << line;
}

// 57 bytes make one full line of 76 characters. The sizes lie on both sides of that edge and also
// cover each padding length and empty input.
TEST(MimeBase64, LinesOf76CharactersWithCrlf) {
  for (std::size_t size : {0u, 1u, 2u, 56u, 57u, 58u, 114u, 1000u, 4099u}) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) data += static_cast<char>((i * 37 + 11) % 256);
    std::string text = mime::base64_lines(data);
    bool bare = false;
    auto lines = crlf_split(text, &bare);
    EXPECT_FALSE(bare);
    EXPECT_TRUE(text.empty() || text.ends_with("\r\n"));
    // Rounds up: 57 bytes give 113 / 57 = 1 line and 58 give 114 / 57 = 2. For size 0 the result
    // is 0, so empty data must not produce a blank line.
    EXPECT_EQ(lines.size(), (size + 56) / 57) << size;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 76u) << size;
      } else {
        EXPECT_LE(lines[i].size(), 76u) << size;
      }
    }
    EXPECT_EQ(base64_decode(text), data) << size;
  }
}

TEST(MimeText, LineBreaksBecomeCrlf) {
  // The four kinds of break each become one CRLF: an existing CRLF is not doubled, a lone CR
  // counts as a break, and the blank line at the end is kept.
  EXPECT_EQ(mime::crlf_lines("a\nb\r\nc\rd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
  EXPECT_EQ(mime::crlf_lines("no break"), "no break");
}

TEST(MimeDate, Rfc5322InUtc) {
  using namespace std::chrono;
  EXPECT_EQ(mime::rfc5322_date(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 +0000");
  // 1797797452 seconds are 20807 days and 72652 seconds, which is 20:10:52. Day 0 was a Thursday,
  // and 20807 leaves 3 when divided by 7, hence Sunday.
  EXPECT_EQ(mime::rfc5322_date(system_clock::time_point{seconds{1797797452}}), "Sun, 20 Dec 2026 20:10:52 +0000");
}

TEST(MimeMessage, MultipartWithTextAndPdf) {
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i % 256);
  mime::Message m;
  m.from = "merchant@example.com";
  m.to = "buyer@example.cn";
  m.subject = "发票请查收-技术服务-发票金额(121元)";
  m.text = "发票请查收-技术服务-发票金额(121元)";
  m.attachment = mime::Attachment{"application/pdf", "发票.pdf", pdf};
  // Fixed values for the boundary and the message id make the output predictable enough for the
  // literal comparisons below.
  m.boundary = "=_test_boundary";
  m.message_id = "id-1@example.com";

  std::string text = mime::build_message(m);
  bool bare = false;
  auto lines = crlf_split(text, &bare);
  EXPECT_FALSE(bare) << "every line ends in CRLF";
  EXPECT_TRUE(text.ends_with("--=_test_boundary--\r\n"));
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 78u) << line;
    // The loop variable is unsigned because with a signed char a byte from 0x80 up would be
    // negative and pass this check.
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << "only 7-bit text leaves the writer";
  }

  EXPECT_EQ(header_value(text, "From"), " merchant@example.com");
  EXPECT_EQ(header_value(text, "To"), " buyer@example.cn");
  EXPECT_EQ(decode_encoded_words(header_value(text, "Subject")), m.subject);
  EXPECT_EQ(header_value(text, "MIME-Version"), " 1.0");
  EXPECT_EQ(header_value(text, "Message-ID"), " <id-1@example.com>");
  EXPECT_EQ(header_value(text, "Content-Type"), " multipart/mixed; boundary=\"=_test_boundary\"");

  // Split at the boundary: preamble, text part, PDF part, epilogue.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The CRLF before a boundary line belongs to the delimiter, not to the part. Including it also
  // keeps the search from matching the boundary parameter in the Content-Type header.
  const std::string delimiter = "\r\n--=_test_boundary";
  while (true) {
    std::size_t next = text.find(delimiter, pos);
    if (next == std::string::npos) break;
    parts.push_back(text.substr(pos, next - pos));
    pos = next + delimiter.size();
  }
  // Text is stored only when a delimiter follows it. There are three, two opening a part and one
  // closing the message, so parts[0] holds the top-level headers and what follows the last
  // delimiter is left out.
  ASSERT_EQ(parts.size(), 3u);
  auto body_of = [](const std::string& part) {
    std::size_t blank = part.find("\r\n\r\n");
    // The first blank line separates a part's headers from its body; the 4 skips its two CRLFs.
    return std::pair(part.substr(0, blank), part.substr(blank + 4));
  };
  auto [text_headers, text_body] = body_of(parts[1]);
  EXPECT_NE(text_headers.find("Content-Type: text/plain; charset=\"utf-8\""), std::string::npos);
  EXPECT_NE(text_headers.find("Content-Transfer-Encoding: base64"), std::string::npos);
  EXPECT_EQ(base64_decode(text_body), m.text);

  auto [pdf_headers, pdf_body] = body_of(parts[2]);
  EXPECT_NE(pdf_headers.find("Content-Type: application/pdf"), std::string::npos);
  EXPECT_NE(pdf_headers.find("Content-Transfer-Encoding: base64"), std::string::npos);
  EXPECT_NE(pdf_headers.find("Content-Disposition: attachment;\r\n filename*=utf-8''%E5%8F%91%E7%A5%A8.pdf"),
            std::string::npos);
  EXPECT_EQ(base64_decode(pdf_body), pdf);
}

// Leaving the attachment unset gives a plain text message. The id is unset too, so the writer has
// to make its own, along with the date.
TEST(MimeMessage, TextOnlyMessageHasOnePart) {
  mime::Message m;
  m.from = "merchant@example.com";
  m.to = "me@example.com";
  m.subject = "Kavori邮箱配置测试";
  m.text = "这是一封 Kavori 客户端邮箱配置测试邮件。";
  std::string text = mime::build_message(m);
  EXPECT_EQ(header_value(text, "Content-Type"), " text/plain; charset=\"utf-8\"");
  EXPECT_EQ(text.find("multipart"), std::string::npos);
  EXPECT_EQ(base64_decode(text.substr(text.find("\r\n\r\n") + 4)), m.text);
  EXPECT_FALSE(header_value(text, "Date").empty());
  std::string id = header_value(text, "Message-ID");
  EXPECT_TRUE(id.ends_with("@example.com>")) << id;
}

// No boundary is set here, so the writer picks one for each message. It is visible in the
// Content-Type header, which must therefore differ between two builds of the same message.
TEST(MimeMessage, RandomBoundariesDiffer) {
  mime::Message m;
  m.from = "a@example.com";
  m.to = "b@example.com";
  m.attachment = mime::Attachment{"application/pdf", "a.pdf", "x"};
  std::string first = mime::build_message(m);
  std::string second = mime::build_message(m);
  EXPECT_NE(header_value(first, "Content-Type"), header_value(second, "Content-Type"));
}
