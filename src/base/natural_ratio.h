// natural_ratio.h
//
// Exact fractions of two 32-bit integers (time bases such as 1/48000 or 1001/30000) and
// exact rescaling of 64-bit counts between them, plus the double-precision helpers
// MulDiv64/MulShr64 that the clock code converts ticks with.
//
//   int64_t ms = 0;
//   ratio::ResampleCounter(samples, {1, 48000}, {1, 1000}, ms, ratio::RoundTowardZero);
//
// Plain value types and pure functions: safe on any thread.
#pragma once

#include <cstdint>

namespace JSON {
class Value;
}

namespace ratio {

// How ResampleCounter rounds a result that is not a whole number.
enum Rounding : int {
  RoundTowardZero = 0,
  RoundUp = 1,       // toward plus infinity
  RoundDown = 2,     // toward minus infinity
  RoundNearest = 3,  // halves away from zero
};

// numerator / denominator; a zero denominator makes the ratio invalid. Not kept reduced:
// 2/50 and 1/25 hold different terms but compare equal.
struct NaturalRatio32 {
  uint32_t numerator = 0;
  uint32_t denominator = 0;

  constexpr NaturalRatio32() = default;
  constexpr NaturalRatio32(uint32_t n, uint32_t d) : numerator(n), denominator(d) {}

  double GetValue() const;
  double GetInversionValue() const;
  double GetScaledValue(double x) const;
  uint32_t GetRoundedUp() const;
  uint32_t GetRoundedDown() const;
  uint32_t GetRoundedNearest() const;
  NaturalRatio32 GetInversion() const { return {denominator, numerator}; }

  // Cross products in 64 bits, so ratios of different terms compare by value.
  bool operator==(const NaturalRatio32& o) const;
  bool operator!=(const NaturalRatio32& o) const { return !(*this == o); }
  bool operator<(const NaturalRatio32& o) const;
  bool operator<(double x) const { return GetValue() < x; }
  bool operator<(float x) const { return GetValue() < static_cast<double>(x); }
  bool operator<(unsigned long v) const;
  bool operator<(unsigned int v) const { return *this < static_cast<unsigned long>(v); }
  bool operator<(long v) const { return v >= 0 && *this < static_cast<unsigned long>(v); }
  bool operator<(int v) const { return *this < static_cast<long>(v); }

  NaturalRatio32& Invert();
  // Divides both terms by their greatest common divisor; true when the terms changed.
  bool Reduce();
  NaturalRatio32& operator*=(unsigned int m);
  NaturalRatio32& operator/=(unsigned int m);
  NaturalRatio32& operator*=(const NaturalRatio32& o);
  NaturalRatio32& operator/=(const NaturalRatio32& o);

  // JSON form: the array [numerator, denominator].
  void GetToJson(JSON::Value& out) const;
  // Accepts only an array of two integers in 0..4294967295; otherwise false, ratio unchanged.
  bool SetFromJson(const JSON::Value& in);
};

// The larger of two ratios, preferring a valid one; a on a tie.
NaturalRatio32 max(const NaturalRatio32& a, const NaturalRatio32& b);
// The smaller of two ratios, preferring a valid one; b on a tie.
NaturalRatio32 min(const NaturalRatio32& a, const NaturalRatio32& b);

// Ceiling of a / b, at least 1; 0 for a zero term or a result beyond 32 bits.
uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b);
// Floor of a / b; 0 for a zero term or a result beyond 32 bits.
uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b);

// result = count * from / to, exactly. False with result 0 for an invalid ratio, false with
// result INT64_MAX when the result does not fit.
bool ResampleCounter(int64_t count, const NaturalRatio32& from, const NaturalRatio32& to,
                     int64_t& result, Rounding mode);

}  // namespace ratio

// (a * b) / divisor in double precision, truncated toward zero (saturating at the int64 range).
int64_t MulDiv64(int64_t a, int64_t b, int64_t divisor);
// (a * b) / 2^s in double precision, truncated toward zero (saturating at the int64 range).
int64_t MulShr64(int64_t a, int64_t b, unsigned char s);
