/*
 * Implements arithmetic on fractions of two 32-bit terms and rescales 64-bit counts from one
 * fraction to another. Comparing two ratios, dividing them with rounding and ResampleCounter all
 * cross-multiply the terms in 64 bits, which a product of two 32-bit factors cannot overflow.
 * Functions that divide test for a zero divisor first and return 0 or false. MulDiv64 and MulShr64
 * work in double precision instead and share one clamping conversion back to int64.
 */
#include "base/natural_ratio.h"

#include <cmath>
#include <limits>
#include <numeric>

#include "base/json_value.h"

namespace ratio {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool IsValid(const NaturalRatio32& r) { return r.denominator != 0; }

}  // namespace

double NaturalRatio32::GetValue() const {
  return denominator == 0 ? 0.0 : static_cast<double>(numerator) / denominator;
}

double NaturalRatio32::GetInversionValue() const {
  return numerator == 0 ? 0.0 : static_cast<double>(denominator) / numerator;
}

// Multiplies before dividing, as a fraction such as 1/3 has no exact double and would carry its
// error into the product.
double NaturalRatio32::GetScaledValue(double x) const {
  return denominator == 0 ? 0.0 : (x * numerator) / denominator;
}

uint32_t NaturalRatio32::GetRoundedUp() const {
  if (denominator == 0) return 0;
  return static_cast<uint32_t>((uint64_t{numerator} + denominator - 1) / denominator);
}

uint32_t NaturalRatio32::GetRoundedDown() const {
  return denominator == 0 ? 0 : numerator / denominator;
}

// Adding half the denominator before the truncating division rounds halves up: 5/2 gives (5 + 1) /
// 2 = 3, 7/3 gives (7 + 1) / 3 = 2.
uint32_t NaturalRatio32::GetRoundedNearest() const {
  if (denominator == 0) return 0;
  return static_cast<uint32_t>((uint64_t{numerator} + denominator / 2) / denominator);
}

bool NaturalRatio32::operator==(const NaturalRatio32& o) const {
  return uint64_t{numerator} * o.denominator == uint64_t{o.numerator} * denominator;
}

bool NaturalRatio32::operator<(const NaturalRatio32& o) const {
  return uint64_t{numerator} * o.denominator < uint64_t{o.numerator} * denominator;
}

bool NaturalRatio32::operator<(unsigned long v) const {
  return uint64_t{numerator} < v * denominator;
}

NaturalRatio32& NaturalRatio32::Invert() {
  std::swap(numerator, denominator);
  return *this;
}

bool NaturalRatio32::Reduce() {
  if (numerator == 0 || denominator == 0) return false;
  const uint32_t g = std::gcd(numerator, denominator);
  if (g == 1) return false;
  numerator /= g;
  denominator /= g;
  return true;
}

NaturalRatio32& NaturalRatio32::operator*=(unsigned int m) {
  if (denominator == 0) return *this;
  if (m == 0) {
    numerator = 0;
  } else if (m == denominator) {
    denominator = 1;
  } else {
    // Cancelling the common factor first keeps the terms small: 3/10 times 4 has g = 2 and becomes
    // 6/5, not 12/10.
    const uint32_t g = std::gcd(denominator, m);
    denominator /= g;
    numerator *= m / g;
  }
  return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(unsigned int m) {
  if (denominator == 0) return *this;
  if (m == 0) {
    // Dividing by zero makes the ratio invalid instead of trapping.
    denominator = 0;
  } else if (numerator == 0) {
    denominator *= m;
  } else if (m == numerator) {
    numerator = 1;
  } else {
    const uint32_t g = std::gcd(numerator, m);
    numerator /= g;
    denominator *= m / g;
  }
  return *this;
}

NaturalRatio32& NaturalRatio32::operator*=(const NaturalRatio32& o) {
  numerator *= o.numerator;
  denominator *= o.denominator;
  return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(const NaturalRatio32& o) {
  // The new numerator waits in n because o may be this same object; the next line must still read
  // the old o.numerator.
  const uint32_t n = numerator * o.denominator;
  denominator *= o.numerator;
  numerator = n;
  return *this;
}

void NaturalRatio32::GetToJson(JSON::Value& out) const {
  out.Clear();
  out[0u] = numerator;
  out[1u] = denominator;
}

bool NaturalRatio32::SetFromJson(const JSON::Value& in) {
  if (in.Type() != JSON::Array || in.ArraySize() != 2) return false;
  const JSON::Value& n = in[0u];
  const JSON::Value& d = in[1u];
  if (n.Type() != JSON::Integer || d.Type() != JSON::Integer) return false;
  // Range-checked here: the value's own conversion would throw on a negative or too large
  // term, and a stored value must not bring its reader down.
  const long nv = n, dv = d;
  // Needs a 64-bit long to hold 4294967295. Both terms are checked before either is stored, and a
  // zero denominator is accepted, giving an invalid ratio.
  constexpr long kMaxTerm = std::numeric_limits<uint32_t>::max();
  if (nv < 0 || nv > kMaxTerm || dv < 0 || dv > kMaxTerm) return false;
  numerator = static_cast<uint32_t>(nv);
  denominator = static_cast<uint32_t>(dv);
  return true;
}

NaturalRatio32 max(const NaturalRatio32& a, const NaturalRatio32& b) {
  if (!IsValid(a)) return b;
  if (IsValid(b) && a < b) return b;
  return a;
}

NaturalRatio32 min(const NaturalRatio32& a, const NaturalRatio32& b) {
  if (IsValid(a) && (!IsValid(b) || a < b)) return a;
  return b;
}

uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b) {
  if (!a.numerator || !a.denominator || !b.numerator || !b.denominator) return 0;
  // For 1/2 by 1/3, n = 3 and d = 2, so (3 + 1) / 2 = 2. The zero test above keeps d at least 1.
  const uint64_t n = uint64_t{a.numerator} * b.denominator;
  const uint64_t d = uint64_t{a.denominator} * b.numerator;
  if (n > std::numeric_limits<uint64_t>::max() - (d - 1)) return 0;
  const uint64_t q = (n + d - 1) / d;
  if (q > std::numeric_limits<uint32_t>::max()) return 0;
  return q == 0 ? 1 : static_cast<uint32_t>(q);
}

uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b) {
  if (!a.numerator || !a.denominator || !b.numerator || !b.denominator) return 0;
  const uint64_t q = (uint64_t{a.numerator} * b.denominator) / (uint64_t{a.denominator} * b.numerator);
  return q > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(q);
}

bool ResampleCounter(int64_t count, const NaturalRatio32& from, const NaturalRatio32& to,
                     int64_t& result, Rounding mode) {
  result = 0;
  if (!from.numerator || !from.denominator || !to.numerator || !to.denominator) return false;
  if (count == 0) return true;
  uint64_t n = uint64_t{from.numerator} * to.denominator;
  uint64_t d = uint64_t{from.denominator} * to.numerator;
  // Equal scales, such as 1/25 and 2/50, return the count untouched. This is also the one path
  // that can yield INT64_MIN, whose magnitude exceeds kMaxCount below.
  if (n == d) {
    result = count;
    return true;
  }
  const uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;

  // The magnitude as unsigned, so INT64_MIN works; 128-bit products keep every step exact
  // whatever the size of the reduced terms.
  const uint64_t a = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // With a = q * d + r, the result is q * n plus r * n / d, so only the second part needs
  // rounding. For 100 from 1/25 to 1001/30000, n/d reduces to 1200/1001, q = 0, r = 100 and part =
  // 120000, which truncates to 119; RoundNearest adds 500 first and gets 120.
  const uint64_t q = a / d;
  const uint64_t r = a % d;
  u128 part = u128{n} * r;
  if (r != 0) {
    // Rounding acts on the magnitude, so RoundUp enlarges it only for positive counts and
    // RoundDown only for negative ones.
    if ((mode == RoundUp && count > 0) || (mode == RoundDown && count < 0)) part += d - 1;
    else if (mode == RoundNearest) part += d / 2;
  }
  const u128 magnitude = u128{q} * n + part / d;
  if (magnitude > kMaxCount) {
    result = std::numeric_limits<int64_t>::max();
    return false;
  }
  result = count < 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace ratio

namespace {

// Truncates toward zero; values outside the int64 range (and NaN) would be undefined
// behaviour in a plain cast.
int64_t TruncateToInt64(double x) {
  if (std::isnan(x)) return 0;
  // The bound is 2^63, since INT64_MAX itself has no exact double. NaN is handled earlier because
  // it fails both comparisons.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace

int64_t MulDiv64(int64_t a, int64_t b, int64_t divisor) {
  return TruncateToInt64(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(divisor));
}

int64_t MulShr64(int64_t a, int64_t b, unsigned char s) {
  // Scaling by a power of two and then truncating differs from an arithmetic shift for negatives:
  // -30 with s = 2 is -7.5 and gives -7, where a shift gives -8.
  return TruncateToInt64(std::ldexp(static_cast<double>(a) * static_cast<double>(b), -s));
}
