// video_position.h
//
// Video time as a whole number of frames at a frame period (seconds per frame: 1/25, or
// 1001/30000 for 29.97 Hz), with the same rules as audio positions: fixed rounding
// directions, exact comparisons across periods and with audio positions, saturating sums.
//
//   media::VideoPosition pos(100, {1, 25});   // 4 s
//   pos.GetMillisecs();                        // 4000
//
// A plain value: copy it freely, no locks.
#pragma once

#include "media/format/audio_position.h"

namespace media {

class VideoPosition {
 public:
  constexpr VideoPosition() = default;
  constexpr explicit VideoPosition(const ratio::NaturalRatio32& period) : _period(period) {}
  constexpr VideoPosition(const FrameCounter& count, const ratio::NaturalRatio32& period)
      : _count(count), _period(period) {}
  constexpr VideoPosition(long count, const ratio::NaturalRatio32& period)
      : _count(count), _period(period) {}

  int64_t GetCount() const { return _count; }
  FrameCounter GetFrameCounter() const { return FrameCounter(_count); }
  const ratio::NaturalRatio32& GetFramePeriod() const { return _period; }
  bool IsValid() const { return _period.numerator != 0 && _period.denominator != 0; }
  void SetInvalid() { _count = 0; _period = {}; }

  double GetSeconds() const;
  // Rounded toward plus infinity; 0 when invalid or when the result does not fit.
  int64_t GetMillisecs() const;
  int64_t GetMicrosecs() const;

  // False (count unchanged) when invalid or not representable.
  bool SetSeconds(double seconds);
  bool SetMillisecs(long ms);
  bool SetMicrosecs(long us);
  bool Set(const AudioPosition& audio);
  bool Set(const VideoPosition& other);
  bool Quantify(unsigned n);

  VideoPosition& operator+=(const VideoPosition& other);
  VideoPosition& operator-=(const VideoPosition& other);
  VideoPosition& operator+=(const AudioPosition& audio);
  VideoPosition& operator-=(const AudioPosition& audio);
  VideoPosition operator+(const FrameCounter& n) const;
  VideoPosition operator-(const FrameCounter& n) const;
  VideoPosition operator+(const VideoPosition& other) const;
  VideoPosition operator-(const VideoPosition& other) const;
  VideoPosition operator+(const AudioPosition& audio) const;
  VideoPosition operator-(const AudioPosition& audio) const;
  VideoPosition& AddSeconds(double seconds);
  VideoPosition& SubtractSeconds(double seconds);

  bool operator==(const VideoPosition& other) const;
  bool operator!=(const VideoPosition& other) const { return !(*this == other); }
  bool operator<(const VideoPosition& other) const;
  bool operator>(const VideoPosition& other) const;
  bool operator==(const AudioPosition& audio) const { return audio == *this; }
  bool operator<(const AudioPosition& audio) const { return audio > *this; }
  bool operator>(const AudioPosition& audio) const { return audio < *this; }

  // {"FP": [num, den], "pos": count}
  void GetToJson(JSON::Value& json) const;
  // The count, then the period; false when "FP" is missing or unusable (period unchanged).
  bool SetFromJson(const JSON::Value& json);

 private:
  bool _Convert(const VideoPosition& other, ratio::Rounding mode, int64_t& result) const;
  bool _Convert(const AudioPosition& audio, ratio::Rounding mode, int64_t& result) const;

  int64_t _count = 0;
  ratio::NaturalRatio32 _period;
};

// The difference of the two frame counts; the periods are not looked at.
FrameCounter FrameCountDifference(const VideoPosition& a, const VideoPosition& b);

}  // namespace media
