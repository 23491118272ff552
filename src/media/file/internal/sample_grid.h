// Snapping times and positions to an audio stream's sample grid, shared by the readers whose
// streams start on any sample frame.
#pragma once

#include "media/format/audio_position.h"
#include "media/format/video_position.h"

namespace media::impl {

// Frames at `rate` for the seconds, truncated toward zero.
inline AudioPosition GridPosition(unsigned rate, double seconds) {
  AudioPosition p(SampleCounter(0), rate);
  p.SetSeconds(seconds);
  return p;
}

// Each gives its input unchanged when the rate is 0 or the conversion fails.
inline double AlignToGrid(unsigned rate, double seconds) {
  return rate != 0 ? GridPosition(rate, seconds).GetSeconds() : seconds;
}

inline AudioPosition AlignToGrid(unsigned rate, const AudioPosition& position) {
  AudioPosition at(SampleCounter(0), rate);
  return rate != 0 && at.Set(position) ? at : position;
}

inline VideoPosition AlignToGrid(unsigned rate, const VideoPosition& position) {
  AudioPosition audio(SampleCounter(0), rate);
  VideoPosition back(position.GetFramePeriod());
  return rate != 0 && audio.Set(position) && back.Set(audio) ? back : position;
}

// A reader's current sample in the three forms its callers ask for; video at 1/25 s.
inline bool EffectivePosition(unsigned rate, int64_t sample, AudioPosition& position) {
  if (rate == 0) return false;
  position = AudioPosition(SampleCounter(sample), rate);
  return true;
}
inline bool EffectivePosition(unsigned rate, int64_t sample, double& seconds) {
  AudioPosition p;
  if (!EffectivePosition(rate, sample, p)) return false;
  seconds = p.GetSeconds();
  return true;
}
inline bool EffectivePosition(unsigned rate, int64_t sample, VideoPosition& position) {
  AudioPosition p;
  if (!EffectivePosition(rate, sample, p)) return false;
  position = VideoPosition(ratio::NaturalRatio32(1, 25));
  return position.Set(p);
}

}  // namespace media::impl
