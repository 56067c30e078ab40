/*
 * Checks exact decimal arithmetic through its written results: d() parses the operands, and what
 * the arithmetic gives is compared as plain text, so the number of places counts as well as the
 * value. Sums and products must be exact, while rounding to given places goes half to even.
 * Comparison and display, in contrast, ignore trailing zeros.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

using kavori::Decimal;

namespace {

// A text that does not parse is reported with its spelling, and the test goes on with a default
// Decimal.
Decimal d(const char* text) {
  auto v = Decimal::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Decimal());
}

}  // namespace

// Written places survive parsing (12.50 stays 12.50), exponents are written out (2.5e-3 gives
// 0.0025), leading zeros go, and a negative zero loses its sign.
TEST(Decimal, ParsesOrdinaryNotation) {
  struct Case {
    const char* text;
    const char* plain;
  } cases[] = {
      {"0", "0"},
      {"  12.50 ", "12.50"},
      {"-3", "-3"},
      {"+4.0", "4.0"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e1", "10"},
      {"1E+2", "100"},
      {"2.5e-3", "0.0025"},
      {"-0.00", "0.00"},
      {"007.10", "7.10"},
      {"\u30001.5\u3000", "1.5"},
      {"123456789012345678901234567890.123", "123456789012345678901234567890.123"},
  };
  for (const auto& c : cases) EXPECT_EQ(d(c.text).to_plain_string(), c.plain) << c.text;
}

// Full-width digits are refused, although full-width spaces around a number are accepted; extreme
// exponents are refused in both directions.
TEST(Decimal, RefusesMalformedAndNonFiniteText) {
  for (const char* text :
       {"",    "   ",      "abc",  "1.2.3", "1e",  "e5",   ".",       "-",        "+.",    "1 2", "1,5",
        "inf", "Infinity", "-inf", "NaN",   "nan", "0x10", "1e99999", "1e-99999", "12abc", "１２"})
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
}

// A sum keeps the longer fraction of its operands, so 1.10 - 0.1 is 1.00; a product adds their
// places up, so -2 * 3.5 is -7.0.
TEST(Decimal, ArithmeticIsExact) {
  EXPECT_EQ((d("0.1") + d("0.2")).to_plain_string(), "0.3");
  EXPECT_EQ((d("1.10") - d("0.1")).to_plain_string(), "1.00");
  EXPECT_EQ((d("1.5") * d("0.25")).to_plain_string(), "0.375");
  EXPECT_EQ((d("-2") * d("3.5")).to_plain_string(), "-7.0");
  EXPECT_EQ((d("1e20") + d("1e-20")).to_plain_string(), "100000000000000000000.00000000000000000001");
  // Far beyond 64 bits.
  EXPECT_EQ((d("99999999999999999999") * d("99999999999999999999")).to_plain_string(),
            "9999999999999999999800000000000000000001");
}

TEST(Decimal, DivisionKeepsAtLeast28SignificantDigits) {
  EXPECT_EQ((d("100") / d("4")).to_plain_string(), "25");
  EXPECT_EQ((d("1") / d("8")).to_plain_string(), "0.125");
  EXPECT_EQ((d("100.00") / d("2")).to_plain_string(), "50.00");
  std::string third = (d("1") / d("3")).to_plain_string();
  EXPECT_EQ(third, "0." + std::string(Decimal::DIVISION_DIGITS, '3'));
  EXPECT_GE(Decimal::DIVISION_DIGITS, 28);
  EXPECT_EQ((d("2") / d("3")).to_plain_string(), "0." + std::string(Decimal::DIVISION_DIGITS - 1, '6') + "7");
  EXPECT_EQ((d("-1") / d("3")).to_plain_string(), "-0." + std::string(Decimal::DIVISION_DIGITS, '3'));
  EXPECT_EQ(Decimal::divide(d("1"), d("3"), 28).to_plain_string(), "0." + std::string(28, '3'));
  EXPECT_THROW(d("1") / d("0.00"), std::domain_error);
}

// 0.25 / 2 is 0.125, which goes to 0.12, and 0.35 / 2 is 0.175, which goes to 0.18. The quotient
// must be rounded straight to the asked places: a first rounding to more digits could turn a near
// tie into an exact one.
TEST(Decimal, DivideToPlacesRoundsOnce) {
  EXPECT_EQ(Decimal::divide_to_places(d("100"), d("3"), 2).to_plain_string(), "33.33");
  EXPECT_EQ(Decimal::divide_to_places(d("0.25"), d("2"), 2).to_plain_string(), "0.12");  // tie -> even
  EXPECT_EQ(Decimal::divide_to_places(d("0.35"), d("2"), 2).to_plain_string(), "0.18");  // tie -> even
  EXPECT_EQ(Decimal::divide_to_places(d("2"), d("3"), 2).to_plain_string(), "0.67");
  EXPECT_EQ(Decimal::divide_to_places(d("-2"), d("3"), 2).to_plain_string(), "-0.67");
  EXPECT_EQ(Decimal::divide_to_places(d("1e3"), d("0.5"), 0).to_plain_string(), "2000");
}

// A tie goes to the even cent: 0.125 to 0.12 but 0.135 to 0.14. Anything past the tie goes up, as
// 0.1251 to 0.13, and 999.995 carries into 1000.00.
TEST(Decimal, QuantizeHalfEven) {
  struct Case {
    const char* in;
    const char* cents;
  } cases[] = {
      {"0.125", "0.12"},   {"0.135", "0.14"},      {"0.1251", "0.13"}, {"2.675", "2.68"}, {"2.665", "2.66"},
      {"-0.125", "-0.12"}, {"-0.135", "-0.14"},    {"120", "120.00"},  {"0.004", "0.00"}, {"0.005", "0.00"},
      {"0.015", "0.02"},   {"999.995", "1000.00"}, {"1e-30", "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(d(c.in).round_to_cents().to_plain_string(), c.cents) << c.in;
  EXPECT_EQ(d("12.5").quantize(0).to_plain_string(), "12");
  EXPECT_EQ(d("13.5").quantize(0).to_plain_string(), "14");
}

TEST(Decimal, ComparisonIgnoresWrittenPlaces) {
  EXPECT_EQ(d("1.50"), d("1.5"));
  EXPECT_EQ(d("0.00"), d("-0"));
  EXPECT_LT(d("-1"), d("0"));
  EXPECT_LT(d("0.0999"), d("0.1"));
  EXPECT_GT(d("1e3"), d("999.999"));
  EXPECT_LT(d("-1e3"), d("-999.999"));
  EXPECT_TRUE(d("20.00").is_integer());
  EXPECT_TRUE(d("1e2").is_integer());
  EXPECT_FALSE(d("0.5").is_integer());
  EXPECT_FALSE(d("1.001").is_integer());
}

// Zeros are dropped after the decimal point only; those of 120000 are part of the value.
TEST(Decimal, DisplayDropsTrailingZerosWithoutExponent) {
  struct Case {
    const char* in;
    const char* shown;
  } cases[] = {
      {"1.0000", "1"},   {"20.00", "20"},    {"1e1", "10"},         {"0.00", "0"},        {"-0.0", "0"},
      {"1.5000", "1.5"}, {"0.2500", "0.25"}, {"1E-7", "0.0000001"}, {"1.2E+5", "120000"}, {"-50.50", "-50.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(d(c.in).to_display_string(), c.shown) << c.in;
}
