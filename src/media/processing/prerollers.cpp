/*
 * Makes the two prerollers and holds their pull loops, which draw from the source until a unit may
 * pass and discard what lies before `_point`. While no stream is chosen the loop runs even when
 * disarmed, so that the first fitting unit's identity is adopted.
 */
#include "media/processing/prerollers.h"

#include "media/buffer/video_buffer.h"

namespace media {

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor() {
  return std::make_shared<AudioPcmPreroller>();
}

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor() {
  return std::make_shared<VideoPreroller>();
}

MediaBuffer AudioPcmPreroller::GetMediaData() {
  if (!_source) return MediaBuffer();
  // Not armed, with its stream chosen: every unit passes as it comes.
  if (_point == kNone && !_stream.IsCleared()) return _source->GetMediaData();
  for (;;) {
    MediaBuffer unit = _source->GetMediaData();
    // End units have no frames and so never straddle the point: they pass.
    if (!unit.audio || unit.streamId.IsCleared() || !_stream.Matches(unit.streamId) || IsStreamEndUnit(unit))
      return unit;
    const int64_t p = int64_t(unit.audio->GetAudioPositionCounter());
    if (p >= _point) return unit;
    const int64_t n = int64_t(unit.audio->GetNumPcmSamples());
    // Here p < _point, so the difference is above 0. With the point at 1000, a buffer at 400 with
    // 400 frames goes whole (600 >= 400); one at 800 loses 200 frames and then starts at 1000.
    if (_point - p < n) {
      const SampleCounter drop(_point - p);
      unit.audio->DropFrontAudioSamples(drop);
      unit.audio->AddAudioPositionCounter(drop);
      return unit;
    }
  }
}

MediaBuffer VideoPreroller::GetMediaData() {
  if (!_source) return MediaBuffer();
  if (_point == kNone && !_stream.IsCleared()) return _source->GetMediaData();
  for (;;) {
    MediaBuffer unit = _source->GetMediaData();
    if (!unit.video || unit.streamId.IsCleared() || !_stream.Matches(unit.streamId)) return unit;
    if (int64_t(unit.video->GetVideoPositionCounter()) >= _point) return unit;
  }
}

}  // namespace media
