// audio_position.h
//
// Audio time as a whole number of sample frames at a sample rate: buffers carry the position of
// their first frame, and the processing chain converts positions between the rates of its
// stages with fixed rounding directions. Comparisons across rates (and with video positions)
// are exact; sums that leave the 64-bit range saturate; a conversion that cannot be done leaves
// `+=`/`-=` unchanged and makes `+`/`-` invalid.
//
//   media::AudioPosition pos(480, 48000);            // 10 ms
//   pos += media::AudioPosition(441, 44100);         // converted to 48000 Hz, rounded down
//   int64_t ms = pos.GetMillisecs();                 // 20
//
// A plain value: copy it freely, no locks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <type_traits>

#include "base/json_value.h"
#include "base/natural_ratio.h"
#include "media/format/position_math.h"

namespace media {

// A signed 64-bit count of something, kept apart from plain integers and other counts. It reads
// as an int64_t (comparisons, arguments) but takes no raw arithmetic: `+=`/`-=` saturate like the
// positions do, and `+`, `-`, `*` on a count do not compile, so a sum that could wrap is written
// as one (`position + count`, or an explicit int64_t with its own overflow check).
template <class Tag>
struct Counter {
  int64_t value = 0;
  constexpr Counter() = default;
  constexpr explicit Counter(int64_t v) : value(v) {}
  constexpr operator int64_t() const { return value; }
  constexpr Counter& operator+=(int64_t n) {
    if (__builtin_add_overflow(value, n, &value)) value = n > 0 ? INT64_MAX : INT64_MIN;
    return *this;
  }
  constexpr Counter& operator-=(int64_t n) {
    if (__builtin_sub_overflow(value, n, &value)) value = n < 0 ? INT64_MAX : INT64_MIN;
    return *this;
  }
};

template <class Tag>
std::ostream& operator<<(std::ostream& os, const Counter<Tag>& c) {
  return os << c.value;
}

template <class T>
concept CounterOperand = std::is_arithmetic_v<T>;
template <class Tag, CounterOperand T> void operator+(Counter<Tag>, T) = delete;
template <class Tag, CounterOperand T> void operator+(T, Counter<Tag>) = delete;
template <class Tag> void operator+(Counter<Tag>, Counter<Tag>) = delete;
template <class Tag, CounterOperand T> void operator-(Counter<Tag>, T) = delete;
template <class Tag, CounterOperand T> void operator-(T, Counter<Tag>) = delete;
template <class Tag> void operator-(Counter<Tag>, Counter<Tag>) = delete;
template <class Tag> void operator-(Counter<Tag>) = delete;
template <class Tag, CounterOperand T> void operator*(Counter<Tag>, T) = delete;
template <class Tag, CounterOperand T> void operator*(T, Counter<Tag>) = delete;

// Sample frames: one sample of every channel.
using SampleCounter = Counter<struct SampleCounterTag>;
// Video frames.
using FrameCounter = Counter<struct FrameCounterTag>;


class AudioPosition : public impl::BasicPosition<AudioPosition, SampleCounter> {
 public:
  constexpr AudioPosition() = default;
  constexpr AudioPosition(const SampleCounter& count, unsigned rate) : BasicPosition(count, {1, rate}) {}
  constexpr AudioPosition(long count, unsigned rate) : BasicPosition(count, {1, rate}) {}

  SampleCounter GetSampleCounter() const { return SampleCounter(_count); }
  unsigned GetSampleRate() const { return _base.denominator; }

  // rate x seconds, truncated toward zero, saturating; invalid for rate 0 or seconds that are
  // not finite.
  static AudioPosition FromSeconds(unsigned rate, double seconds);
  // The same rounded to the nearest frame (halves away from zero): a time given as k / rate
  // seconds comes back as k frames, where truncation can give k - 1.
  static AudioPosition FromSecondsNearest(unsigned rate, double seconds);
  // Rounded toward minus infinity; count 0 when the result does not fit.
  static AudioPosition FromMillisecs(unsigned rate, long ms);
  static AudioPosition FromMicrosecs(unsigned rate, long us);

  // {"Fs": rate, "pos": count}
  void GetToJson(JSON::Value& json) const;
  // True when the rate read is not 0.
  bool SetFromJson(const JSON::Value& json);
};

}  // namespace media
