#include "core/decimal.hpp"

#include "core/text.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace kavori {

namespace {

using Coefficient = Decimal::Coefficient;

// 10^n. Beyond the table the reference stays valid until the next call on
// this thread.
const Coefficient& pow10(unsigned n) {
  static const std::array<Coefficient, 64> table = [] {
    std::array<Coefficient, 64> t;
    Coefficient v = 1;
    for (auto& e : t) {
      e = v;
      v *= 10;
    }
    return t;
  }();
  if (n < table.size()) return table[n];
  thread_local Coefficient big;
  big = boost::multiprecision::pow(Coefficient(10), n);
  return big;
}

Coefficient scaled(const Coefficient& c, unsigned n) {
  if (n == 0) return c;
  return c * pow10(n);
}

// Number of decimal digits of |c| (1 for zero).
int digit_count(const Coefficient& c) {
  if (c.is_zero()) return 1;
  Coefficient a = boost::multiprecision::abs(c);
  unsigned bits = boost::multiprecision::msb(a);  // index of the top bit
  // 2^bits <= a, so a has at least floor(bits*log10 2)+1 digits.
  int d = static_cast<int>(static_cast<unsigned long long>(bits) * 30103ULL / 100000ULL) + 1;
  while (a >= pow10(static_cast<unsigned>(d))) ++d;
  return d;
}

// q rounded by one unit away from zero when the dropped part asks for it:
// twice the remainder against the divisor decides, ties go to the even
// neighbour unless `inexact_tail` says the true value lies beyond the tie.
void round_half_even(Coefficient& q, const Coefficient& remainder, const Coefficient& divisor, bool negative,
                     bool inexact_tail = false) {
  if (remainder.is_zero()) return;
  Coefficient twice = remainder * 2;
  int cmp = twice.compare(divisor);
  bool up = cmp > 0 || (cmp == 0 && (inexact_tail || boost::multiprecision::bit_test(q, 0)));
  if (up) q += 1;
  if (negative) q = -q;
}

// Divides |n| by |d| (d > 0) and rounds half-even; sign applied after.
Coefficient divide_rounded(const Coefficient& n, const Coefficient& d, bool negative) {
  Coefficient q, r;
  boost::multiprecision::divide_qr(n, d, q, r);
  if (r.is_zero()) return negative ? Coefficient(-q) : q;
  round_half_even(q, r, d, negative);
  return q;
}

}  // namespace

Decimal::Decimal(long long value) : coefficient_(value), exponent_(0) {}

Decimal::Decimal(Coefficient coefficient, int exponent) : coefficient_(std::move(coefficient)), exponent_(exponent) {}

std::optional<Decimal> Decimal::parse(std::string_view raw) {
  std::string_view text = trim_view(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  std::uint64_t small = 0;
  int fraction_digits = 0;
  bool any_digit = false;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      if (seen_point) ++fraction_digits;
      if (digits.empty() && c == '0') continue;  // leading zeros add nothing
      digits.push_back(c);
      if (digits.size() <= 18) small = small * 10 + static_cast<std::uint64_t>(c - '0');
      if (fraction_digits > MAX_EXPONENT * 4) return std::nullopt;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  long long exp10 = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    bool any_exp_digit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      any_exp_digit = true;
      exp10 = exp10 * 10 + (text[i] - '0');
      if (exp10 > 100000000) return std::nullopt;
    }
    if (!any_exp_digit) return std::nullopt;
    if (exp_negative) exp10 = -exp10;
  }
  if (i != text.size()) return std::nullopt;

  long long exponent = exp10 - fraction_digits;
  if (digits.empty()) {
    // Zero: its exponent only says how many places it was written with.
    if (exponent < -MAX_EXPONENT || exponent > MAX_EXPONENT) return std::nullopt;
    return Decimal(Coefficient(0), static_cast<int>(exponent));
  }
  // Magnitude of the leading digit.
  long long adjusted = exponent + static_cast<long long>(digits.size()) - 1;
  if (adjusted > MAX_EXPONENT || adjusted < -MAX_EXPONENT || exponent < -MAX_EXPONENT * 5) return std::nullopt;
  Coefficient c = digits.size() <= 18 ? Coefficient(small) : Coefficient(digits.c_str());
  if (negative) c = -c;
  return Decimal(std::move(c), static_cast<int>(exponent));
}

bool Decimal::is_integer() const {
  if (exponent_ >= 0 || coefficient_.is_zero()) return true;
  unsigned places = static_cast<unsigned>(-exponent_);
  if (places >= static_cast<unsigned>(digit_count(coefficient_)) + 1) return false;
  Coefficient q, r;
  boost::multiprecision::divide_qr(coefficient_, pow10(places), q, r);
  return r.is_zero();
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (a.exponent_ == b.exponent_) return Decimal(a.coefficient_ + b.coefficient_, a.exponent_);
  if (a.exponent_ > b.exponent_)
    return Decimal(scaled(a.coefficient_, static_cast<unsigned>(a.exponent_ - b.exponent_)) + b.coefficient_,
                   b.exponent_);
  return Decimal(a.coefficient_ + scaled(b.coefficient_, static_cast<unsigned>(b.exponent_ - a.exponent_)),
                 a.exponent_);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  return Decimal(a.coefficient_ * b.coefficient_, a.exponent_ + b.exponent_);
}

Decimal operator/(const Decimal& a, const Decimal& b) { return Decimal::divide(a, b, Decimal::DIVISION_DIGITS); }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  int sa = a.sign();
  int sb = b.sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  int cmp;
  if (a.exponent_ == b.exponent_) {
    cmp = a.coefficient_.compare(b.coefficient_);
  } else if (a.exponent_ > b.exponent_) {
    cmp = scaled(a.coefficient_, static_cast<unsigned>(a.exponent_ - b.exponent_)).compare(b.coefficient_);
  } else {
    cmp = a.coefficient_.compare(scaled(b.coefficient_, static_cast<unsigned>(b.exponent_ - a.exponent_)));
  }
  return cmp <=> 0;
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int significant_digits) {
  if (b.is_zero()) throw std::domain_error("decimal division by zero");
  const int ideal = a.exponent_ - b.exponent_;
  if (a.is_zero()) return Decimal(Coefficient(0), ideal);
  if (significant_digits < 1) significant_digits = 1;
  const bool negative = (a.sign() < 0) != (b.sign() < 0);
  Coefficient na = boost::multiprecision::abs(a.coefficient_);
  Coefficient nb = boost::multiprecision::abs(b.coefficient_);
  // Scale the dividend so that the integer quotient has more digits than asked.
  int k = significant_digits + digit_count(nb) - digit_count(na) + 1;
  if (k < 0) k = 0;
  Coefficient q, r;
  boost::multiprecision::divide_qr(scaled(na, static_cast<unsigned>(k)), nb, q, r);
  int exponent = ideal - k;
  if (r.is_zero()) {
    // Terminating quotient: exact, with the zeros the scaling added removed.
    while (exponent < ideal && !q.is_zero()) {
      Coefficient q10, r10;
      boost::multiprecision::divide_qr(q, Coefficient(10), q10, r10);
      if (!r10.is_zero()) break;
      q = std::move(q10);
      ++exponent;
    }
    return Decimal(negative ? Coefficient(-q) : q, exponent);
  }
  int drop = digit_count(q) - significant_digits;
  if (drop <= 0) {
    // Cannot happen with the scaling above; keep the truncated digits then.
    return Decimal(negative ? Coefficient(-q) : q, exponent);
  }
  const Coefficient& divisor = pow10(static_cast<unsigned>(drop));
  Coefficient q2, r2;
  boost::multiprecision::divide_qr(q, divisor, q2, r2);
  // The true quotient lies strictly above q (r != 0), so a dropped part of
  // exactly one half is really more than half.
  // (All dropped digits zero: only the tail remains, below one half.)
  if (!r2.is_zero()) round_half_even(q2, r2, divisor, false, /*inexact_tail=*/true);
  return Decimal(negative ? Coefficient(-q2) : q2, exponent + drop);
}

Decimal Decimal::divide_to_places(const Decimal& a, const Decimal& b, int places) {
  if (b.is_zero()) throw std::domain_error("decimal division by zero");
  const bool negative = (a.sign() < 0) != (b.sign() < 0);
  Coefficient n = boost::multiprecision::abs(a.coefficient_);
  Coefficient d = boost::multiprecision::abs(b.coefficient_);
  // a/b × 10^places = n/d × 10^shift
  long long shift = static_cast<long long>(a.exponent_) - b.exponent_ + places;
  if (shift >= 0)
    n = scaled(n, static_cast<unsigned>(shift));
  else
    d = scaled(d, static_cast<unsigned>(-shift));
  return Decimal(divide_rounded(n, d, negative), -places);
}

Decimal Decimal::quantize(int places) const {
  const int target = -places;
  if (exponent_ == target) return *this;
  if (exponent_ > target) return Decimal(scaled(coefficient_, static_cast<unsigned>(exponent_ - target)), target);
  const bool negative = is_negative();
  Coefficient n = boost::multiprecision::abs(coefficient_);
  return Decimal(divide_rounded(n, pow10(static_cast<unsigned>(target - exponent_)), negative), target);
}

Decimal Decimal::normalized() const {
  if (coefficient_.is_zero()) return Decimal();
  Coefficient c = coefficient_;
  int e = exponent_;
  Coefficient q, r;
  while (true) {
    boost::multiprecision::divide_qr(c, Coefficient(10), q, r);
    if (!r.is_zero()) break;
    c.swap(q);
    ++e;
  }
  return Decimal(std::move(c), e);
}

std::string Decimal::to_plain_string() const {
  std::string digits = boost::multiprecision::abs(coefficient_).str();
  std::string out;
  if (is_negative()) out.push_back('-');
  if (exponent_ >= 0) {
    out += digits;
    if (!coefficient_.is_zero()) out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  std::size_t places = static_cast<std::size_t>(-exponent_);
  if (digits.size() <= places) {
    out += "0.";
    out.append(places - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - places);
    out.push_back('.');
    out.append(digits, digits.size() - places, std::string::npos);
  }
  return out;
}

}  // namespace kavori
