// Saturating 64-bit steps shared by the audio and video positions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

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

}  // namespace media::impl
