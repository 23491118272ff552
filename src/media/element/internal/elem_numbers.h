// Number conversions shared by the element records: doubles to integers without undefined
// behaviour, and fade types as the numbers their forms carry (the type minus 1).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/json_value.h"
#include "media/element/elem_types.h"

namespace media::impl {

// Truncated toward zero and clamped to I's range; NaN gives 0. Client values may be anything.
template <class I>
I SatCast(double x) {
  if (std::isnan(x)) return 0;
  constexpr I kMin = std::numeric_limits<I>::min();
  constexpr I kMax = std::numeric_limits<I>::max();
  // 2^bits as a double is exact, unlike kMax itself for 64-bit types.
  if (x >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return kMax;
  if (x <= static_cast<double>(kMin)) return kMin;
  return static_cast<I>(x);
}

// Samples of a time at a rate, truncated toward zero; a time a reader made from a count
// (count / rate) gives that count back although the product may fall an ulp short of it.
template <class I>
I SamplesOf(double seconds, double rate) {
  double x = seconds * rate;
  const double whole = std::nearbyint(x);
  if (std::fabs(whole) > std::fabs(x) && std::fabs(whole - x) <= std::fabs(whole) * 1e-12)
    x = whole;
  return SatCast<I>(x);
}

// The number a form carries for a fade type: Linear 0, DBLinear 1, None -1.
inline int32_t FadeTypeNumber(FadeType type) { return static_cast<int32_t>(type) - 1; }

inline FadeType FadeTypeFromNumber(int64_t number) {
  if (number == 0) return FadeTypeLinear;
  if (number == 1) return FadeTypeDBLinear;
  return FadeTypeNone;
}

// A missing member or one that is no 32-bit number gives Linear; the unsigned form the legacy
// writer uses for None (4294967295) reads as None.
inline FadeType ReadFadeType(const JSON::Value& json, std::wstring_view key) {
  const JSON::Value* member = json.Find(key);
  if (member == nullptr || member->Type() != JSON::Integer) return FadeTypeLinear;
  const auto number = static_cast<long>(*member);
  if (number == 4294967295L) return FadeTypeNone;
  if (number < INT32_MIN || number > INT32_MAX) return FadeTypeLinear;
  return FadeTypeFromNumber(number);
}

}  // namespace media::impl
