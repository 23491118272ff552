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

class VideoPosition : public impl::BasicPosition<VideoPosition, FrameCounter> {
 public:
  constexpr VideoPosition() = default;
  constexpr explicit VideoPosition(const ratio::NaturalRatio32& period) : BasicPosition(0, period) {}
  constexpr VideoPosition(const FrameCounter& count, const ratio::NaturalRatio32& period)
      : BasicPosition(count, period) {}
  constexpr VideoPosition(long count, const ratio::NaturalRatio32& period) : BasicPosition(count, period) {}

  FrameCounter GetFrameCounter() const { return FrameCounter(_count); }
  const ratio::NaturalRatio32& GetFramePeriod() const { return _base; }

  // {"FP": [num, den], "pos": count}
  void GetToJson(JSON::Value& json) const;
  // The count, then the period; false when "FP" is missing or unusable (period unchanged).
  bool SetFromJson(const JSON::Value& json);
};

// The difference of the two frame counts; the periods are not looked at.
FrameCounter FrameCountDifference(const VideoPosition& a, const VideoPosition& b);

}  // namespace media
