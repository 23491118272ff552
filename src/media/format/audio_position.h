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

class VideoPosition;

class AudioPosition {
 public:
  constexpr AudioPosition() = default;
  constexpr AudioPosition(const SampleCounter& count, unsigned rate) : _count(count), _rate(rate) {}
  constexpr AudioPosition(long count, unsigned rate) : _count(count), _rate(rate) {}

  int64_t GetCount() const { return _count; }
  SampleCounter GetSampleCounter() const { return SampleCounter(_count); }
  unsigned GetSampleRate() const { return _rate; }
  bool IsValid() const { return _rate != 0; }
  void SetInvalid() { _count = 0; _rate = 0; }

  // rate x seconds, truncated toward zero, saturating; invalid for rate 0 or seconds that are
  // not finite.
  static AudioPosition FromSeconds(unsigned rate, double seconds);
  // The same rounded to the nearest frame (halves away from zero): a time given as k / rate
  // seconds comes back as k frames, where truncation can give k - 1.
  static AudioPosition FromSecondsNearest(unsigned rate, double seconds);
  // Rounded toward minus infinity; count 0 when the result does not fit.
  static AudioPosition FromMillisecs(unsigned rate, long ms);
  static AudioPosition FromMicrosecs(unsigned rate, long us);

  double GetSeconds() const;
  // Rounded toward plus infinity; 0 when invalid or when the result does not fit.
  int64_t GetMillisecs() const;
  int64_t GetMicrosecs() const;

  // Each keeps the rate; false (count unchanged) when invalid or not representable.
  bool SetSeconds(double seconds);
  bool SetMillisecs(long ms);
  bool SetMicrosecs(long us);
  bool Set(const AudioPosition& other);
  bool Set(const VideoPosition& video);
  // Drops the remainder modulo q (toward zero); false for q 0.
  bool Quantify(unsigned q);

  AudioPosition& operator+=(const AudioPosition& other);
  AudioPosition& operator-=(const AudioPosition& other);
  AudioPosition& operator+=(const VideoPosition& video);
  AudioPosition& operator-=(const VideoPosition& video);
  AudioPosition operator+(const AudioPosition& other) const;
  AudioPosition operator-(const AudioPosition& other) const;
  AudioPosition operator+(const VideoPosition& video) const;
  AudioPosition operator-(const VideoPosition& video) const;
  AudioPosition operator+(const SampleCounter& n) const;
  AudioPosition operator-(const SampleCounter& n) const;
  AudioPosition& AddSeconds(double seconds);
  AudioPosition& SubtractSeconds(double seconds);

  bool operator==(const AudioPosition& other) const;
  bool operator!=(const AudioPosition& other) const { return !(*this == other); }
  bool operator<(const AudioPosition& other) const;
  bool operator>(const AudioPosition& other) const;
  bool operator==(const VideoPosition& video) const;
  bool operator<(const VideoPosition& video) const;
  bool operator>(const VideoPosition& video) const;

  // {"Fs": rate, "pos": count}
  void GetToJson(JSON::Value& json) const;
  // True when the rate read is not 0.
  bool SetFromJson(const JSON::Value& json);

 private:
  // The other amount at this rate; false when it cannot be converted.
  bool _Convert(const AudioPosition& other, ratio::Rounding mode, int64_t& result) const;
  bool _Convert(const VideoPosition& video, ratio::Rounding mode, int64_t& result) const;

  int64_t _count = 0;
  uint32_t _rate = 0;
};

}  // namespace media
