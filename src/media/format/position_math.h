// Saturating 64-bit steps and the time-base arithmetic shared by the audio and video positions:
// a position is a whole number of units of a time base (seconds per unit), 1/rate for audio and
// the frame period for video, so one set of conversions, sums and comparisons serves both.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/natural_ratio.h"

namespace media::impl {

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinCount = std::numeric_limits<int64_t>::min();

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMaxCount : kMinCount;
}

inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kMaxCount : kMinCount;
}

// Truncated toward zero and clamped to the 64-bit range; the caller refuses non-finite values.
inline int64_t TruncSat(long double x) {
  if (x >= 9223372036854775808.0L) return kMaxCount;
  if (x <= -9223372036854775808.0L) return kMinCount;
  return static_cast<int64_t>(x);
}

inline bool Finite(double x) { return std::isfinite(x); }

// a - a % q with the remainder taking the sign of a.
inline int64_t QuantifyCount(int64_t a, unsigned q) { return a - a % static_cast<int64_t>(q); }

// A count of units of a time base. Invalid while either term of the base is 0. Comparisons
// across bases are exact; sums convert the other amount to this base (rounded down when adding,
// up when subtracting) and saturate.
class TimeCount {
 public:
  int64_t GetCount() const { return _count; }
  bool IsValid() const { return _base.numerator != 0 && _base.denominator != 0; }
  void SetInvalid() {
    _count = 0;
    _base = {};
  }

  double GetSeconds() const;
  // Rounded toward plus infinity; 0 when invalid or when the result does not fit.
  int64_t GetMillisecs() const;
  int64_t GetMicrosecs() const;

  // Each keeps the time base; false (count unchanged) when invalid or not representable.
  bool SetSeconds(double seconds);
  bool SetMillisecs(long ms);
  bool SetMicrosecs(long us);
  bool Set(const TimeCount& other);
  // Drops the remainder modulo q (toward zero); false for q 0.
  bool Quantify(unsigned q);

  // Inline: positions are compared for every unit that passes a stage.
  bool operator==(const TimeCount& other) const {
    if (!IsValid() || !other.IsValid()) return !IsValid() && !other.IsValid();
    return _Compare(other) == 0;
  }
  bool operator!=(const TimeCount& other) const { return !(*this == other); }
  bool operator<(const TimeCount& other) const { return IsValid() && other.IsValid() && _Compare(other) < 0; }
  bool operator>(const TimeCount& other) const { return IsValid() && other.IsValid() && _Compare(other) > 0; }

 protected:
  constexpr TimeCount() = default;
  constexpr TimeCount(int64_t count, const ratio::NaturalRatio32& base) : _count(count), _base(base) {}

  // Adds (sign +1) or subtracts (-1) the other amount; false when either side is invalid or
  // the amount cannot be converted, with the count unchanged.
  bool _Step(const TimeCount& other, int sign);
  void _StepSeconds(double seconds, int sign);

  int64_t _count = 0;
  ratio::NaturalRatio32 _base;

 private:
  // The other amount at this base; false when it cannot be converted.
  bool _Convert(const TimeCount& other, ratio::Rounding mode, int64_t& result) const;
  // Both valid: count x num / den against the other's, cross-multiplied (each product of the
  // terms fits 64 bits, each side 127).
  int _Compare(const TimeCount& other) const {
    if (_base.numerator == other._base.numerator && _base.denominator == other._base.denominator)
      return (_count > other._count) - (_count < other._count);
    if (_base.numerator == 1 && other._base.numerator == 1) {  // two sample rates
      const __int128 x = __int128{_count} * other._base.denominator;
      const __int128 y = __int128{other._count} * _base.denominator;
      return (x > y) - (x < y);
    }
    const __int128 x = __int128{_count} * (uint64_t{_base.numerator} * other._base.denominator);
    const __int128 y = __int128{other._count} * (uint64_t{other._base.numerator} * _base.denominator);
    return (x > y) - (x < y);
  }
};

// The sums that return the position type itself; Count is its own counter type.
template <class Self, class Count>
class BasicPosition : public TimeCount {
 public:
  // A conversion that cannot be done leaves `+=`/`-=` unchanged and makes `+`/`-` invalid.
  Self& operator+=(const TimeCount& other) {
    _Step(other, +1);
    return _Self();
  }
  Self& operator-=(const TimeCount& other) {
    _Step(other, -1);
    return _Self();
  }
  Self operator+(const TimeCount& other) const { return _Sum(other, +1); }
  Self operator-(const TimeCount& other) const { return _Sum(other, -1); }
  Self operator+(const Count& n) const { return _WithCount(SatAdd(_count, n)); }
  Self operator-(const Count& n) const { return _WithCount(SatSub(_count, n)); }
  Self& AddSeconds(double seconds) {
    _StepSeconds(seconds, +1);
    return _Self();
  }
  Self& SubtractSeconds(double seconds) {
    _StepSeconds(seconds, -1);
    return _Self();
  }

 protected:
  using TimeCount::TimeCount;

 private:
  Self& _Self() { return static_cast<Self&>(*this); }
  const Self& _Self() const { return static_cast<const Self&>(*this); }
  Self _WithCount(int64_t count) const {
    Self result = _Self();
    result._count = count;
    return result;
  }
  Self _Sum(const TimeCount& other, int sign) const {
    Self result = _Self();
    return result._Step(other, sign) ? result : Self();
  }
};

}  // namespace media::impl
