#pragma once
// Exact decimal numbers for quantities, prices and amounts: an arbitrary-size
// integer coefficient times a power of ten. Addition, subtraction and
// multiplication are exact; division keeps DIVISION_DIGITS significant digits
// (or is exact when the quotient terminates). Never goes through double.
#include <boost/multiprecision/cpp_int.hpp>

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavori {

class Decimal {
 public:
  // Expression templates off: values, not lazy expressions, in every auto.
  using Coefficient =
      boost::multiprecision::number<boost::multiprecision::cpp_int_backend<>, boost::multiprecision::et_off>;

  // Significant digits kept by operator/ for quotients that do not terminate.
  static constexpr int DIVISION_DIGITS = 34;
  // Parsed texts whose exponent lies beyond this are refused: such values
  // cannot be written out in plain notation.
  static constexpr int MAX_EXPONENT = 1000;

  Decimal() = default;
  Decimal(long long value);  // NOLINT: implicit on purpose, Decimal(2) reads well
  // coefficient × 10^exponent
  Decimal(Coefficient coefficient, int exponent);

  // Ordinary decimal notation after trimming white space: optional sign,
  // digits with an optional point, optional exponent ("1e3", "-.5", "2.").
  // Anything else, including infinities and NaN, gives no value.
  static std::optional<Decimal> parse(std::string_view text);

  const Coefficient& coefficient() const { return coefficient_; }
  int exponent() const { return exponent_; }

  int sign() const { return coefficient_.sign(); }
  bool is_zero() const { return coefficient_.is_zero(); }
  bool is_negative() const { return sign() < 0; }
  bool is_positive() const { return sign() > 0; }
  // True when the value has no fractional part (whatever zeros it is written with).
  bool is_integer() const;

  Decimal operator-() const { return Decimal(-coefficient_, exponent_); }
  Decimal abs() const { return Decimal(boost::multiprecision::abs(coefficient_), exponent_); }

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Throws std::domain_error when b is zero.
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }
  Decimal& operator/=(const Decimal& b) { return *this = *this / b; }

  // Numeric comparison: 1.50 == 1.5.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // a ÷ b rounded to `significant_digits` digits, ties to even (exact when it terminates).
  static Decimal divide(const Decimal& a, const Decimal& b, int significant_digits);
  // a ÷ b rounded once, exactly, to `places` decimal places with ties to even.
  static Decimal divide_to_places(const Decimal& a, const Decimal& b, int places);

  // Rounds to `places` decimal places, ties to even (0.125 -> 0.12, 0.135 ->
  // 0.14). The result is written with exactly that many places.
  Decimal quantize(int places) const;
  Decimal round_to_cents() const { return quantize(2); }
  // The same value without trailing zeros (1.500 -> 1.5, 20.00 -> 2E1 internally).
  Decimal normalized() const;

  // Plain fixed-point text without exponent, keeping the written places:
  // "1.50", "120", "0.001", "-3.2".
  std::string to_plain_string() const;
  // Plain text without trailing zeros: "1.5", "20", "0".
  std::string to_display_string() const { return normalized().to_plain_string(); }

 private:
  Coefficient coefficient_{0};
  int exponent_ = 0;
};

// Decimal::parse of a value's text; the name the callers know.
inline std::optional<Decimal> decimal_or_none(std::string_view text) { return Decimal::parse(text); }

}  // namespace kavori
