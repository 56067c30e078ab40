/*
 * Picks five invoice fields out of free text by fixed rules. The text is cut into segments, and
 * each field is first looked for behind a label at the start of a segment. E-mail, tax id, name
 * and amount have a second, pattern-based search for when the label yields nothing usable; the
 * note has none. The e-mail is settled before the tax id, because the bare tax id search checks
 * its find against it.
 */
#include "ai_reader.hpp"

#include <regex>
#include <vector>

namespace kavori::sandbox {

namespace {

// Splits at line breaks and at Chinese or Latin commas and semicolons.
std::vector<std::string> segments(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // Blank pieces are dropped, so "a,,b" gives two segments. The call after the loop keeps the last
  // piece, which has no separator behind it.
  auto flush = [&] {
    std::string t = trim(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A comma between two digits is a thousands separator: "1,200" stays whole, while "a,b" is
    // split.
    bool digit_comma = c == ',' && i > 0 && i + 1 < text.size() &&
                       std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                       std::isdigit(static_cast<unsigned char>(text[i + 1]));
    if (c == '\n' || c == '\r' || c == ';' || (c == ',' && !digit_comma)) {
      flush();
      continue;
    }
    // "，" U+FF0C and "；" U+FF1B
    if (static_cast<unsigned char>(c) == 0xEF && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xBC &&
        (static_cast<unsigned char>(text[i + 2]) == 0x8C || static_cast<unsigned char>(text[i + 2]) == 0x9B)) {
      flush();
      // The sign takes three bytes in UTF-8. With the loop's own ++i this passes all of them, so
      // no stray byte starts the next segment.
      i += 2;
      continue;
    }
    cur += c;
  }
  flush();
  return out;
}

// The value after one of the labels at the start of a segment ("税号：xxx").
std::string labelled(const std::vector<std::string>& segs, const std::vector<std::string>& labels) {
  // The earliest matching segment wins; label order only decides within a segment. A longer label
  // must therefore stand before its own prefix: were "公司" tried before "公司名称", the segment
  // "公司名称：X" would give "名称：X".
  for (const auto& seg : segs) {
    for (const auto& label : labels) {
      std::string lower_seg = lower_ascii(seg);
      if (lower_seg.rfind(lower_ascii(label), 0) != 0) continue;
      std::string rest = seg.substr(label.size());
      rest = trim(rest);
      // One separator at most is removed, and none is required, so "税号 123" works as well. A label
      // with nothing behind it does not end the search.
      if (rest.rfind("：", 0) == 0)
        rest = rest.substr(std::string("：").size());
      else if (!rest.empty() && (rest[0] == ':' || rest[0] == '='))
        rest = rest.substr(1);
      else if (rest.rfind("为", 0) == 0)
        rest = rest.substr(std::string("为").size());
      else if (rest.rfind("是", 0) == 0)
        rest = rest.substr(std::string("是").size());
      rest = trim(rest);
      if (!rest.empty()) return rest;
    }
  }
  return {};
}

// Skips everything before the first digit or dot, drops commas and stops at the next other
// character: "¥1,200.50元" is parsed as "1200.50". Text that does not parse, zero and negative
// results give "".
std::string normalise_amount(std::string raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= '0' && c <= '9') || c == '.')
      out += c;
    else if (c == ',')
      continue;
    else if (!out.empty())
      break;
  }
  auto cents = parse_amount_cents(out);
  if (!cents || *cents <= 0) return {};
  return cents_text(*cents);
}

std::string upper_ascii(std::string s) {
  // The cast matters because toupper is undefined for negative char values, such as UTF-8 bytes
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Json read_invoice_text(const std::string& text) {
  std::vector<std::string> segs = segments(text);
  Json out = {{"buyer_name", ""}, {"buyer_tax_id", ""}, {"buyer_email", ""}, {"total_amount", ""}, {"note", ""}};

  static const std::regex email_re(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  // The code must have a non-alphanumeric character or the text's end on both sides, so a run of
  // 25 characters does not yield a part of itself. Group 2 is the code without these neighbours.
  static const std::regex tax_re(R"((^|[^0-9A-Za-z])([0-9A-Za-z]{15,20})($|[^0-9A-Za-z]))");

  std::string email = labelled(segs, {"电子邮箱", "邮箱地址", "邮箱", "E-mail", "Email", "邮件"});
  std::smatch m;
  if (!email.empty() && std::regex_search(email, m, email_re))
    out["buyer_email"] = lower_ascii(m[0].str());
  else if (std::regex_search(text, m, email_re))
    out["buyer_email"] = lower_ascii(m[0].str());

  std::string tax = labelled(segs, {"纳税人识别号", "统一社会信用代码", "社会信用代码", "信用代码", "识别号", "税号"});
  if (!tax.empty() && std::regex_search(tax, m, tax_re)) {
    out["buyer_tax_id"] = upper_ascii(m[2].str());
  } else {
    // A bare code: the 18-character credit code form, or one with a letter in it.
    std::string rest = text;
    std::string found;
    while (std::regex_search(rest, m, tax_re)) {
      std::string candidate = m[2].str();
      bool has_letter = std::any_of(candidate.begin(), candidate.end(),
                                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      // An all-digit number of 16 characters is passed over as some other number, while 18 digits
      // or any candidate with a letter is accepted.
      if (candidate.size() == 18 || has_letter) {
        found = upper_ascii(candidate);
        break;
      }
      // The match includes the character after the code, so the rest starts right behind it and a
      // code standing there can match through ^. The rest shrinks every round, which ends the
      // loop.
      rest = m.suffix().str();
    }
    // An e-mail's local part is no tax id.
    if (!found.empty() && lower_ascii(text_of(out, "buyer_email")).find(lower_ascii(found)) == std::string::npos)
      out["buyer_tax_id"] = found;
  }

  std::string name =
      labelled(segs, {"购方名称", "购买方名称", "公司名称", "单位名称", "发票抬头", "抬头", "名称", "公司"});
  if (name.empty()) {
    static const std::vector<std::string> suffixes = {"有限责任公司", "股份有限公司", "有限公司", "集团", "研究院",
                                                      "事务所",       "合作社",       "中心",     "商行", "公司"};
    for (const auto& seg : segs) {
      for (const auto& suffix : suffixes) {
        auto pos = seg.find(suffix);
        if (pos == std::string::npos) continue;
        // The name runs from the start of the segment to the end of the suffix: "某某有限公司谢谢" gives
        // "某某有限公司".
        name = trim(seg.substr(0, pos + suffix.size()));
        break;
      }
      if (!name.empty()) break;
    }
  }
  out["buyer_name"] = name;

  std::string amount =
      labelled(segs, {"价税合计", "开票金额", "发票金额", "合计金额", "合计", "总金额", "金额", "总额", "总计"});
  if (!amount.empty()) amount = normalise_amount(amount);
  // Also reached when a label was found but its value held no positive amount.
  if (amount.empty()) {
    static const std::regex yuan_re(R"(([0-9][0-9,]*(\.[0-9]{1,2})?)\s*元)");
    // The two signs are alternatives and not a character class, because std::regex works on single
    // bytes here and each sign takes several. The number is therefore group 2, not group 1 as in
    // the pattern above.
    static const std::regex sign_re(R"((¥|￥)\s*([0-9][0-9,]*(\.[0-9]{1,2})?))");
    if (std::regex_search(text, m, yuan_re))
      amount = normalise_amount(m[1].str());
    else if (std::regex_search(text, m, sign_re))
      amount = normalise_amount(m[2].str());
  }
  out["total_amount"] = amount;
  out["note"] = labelled(segs, {"备注", "留言"});
  return out;
}

}  // namespace kavori::sandbox
