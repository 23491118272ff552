/*
 * Answers time queries from a single block: the audio block when its position has a sample rate,
 * otherwise the video frame when its period is usable, otherwise zero. The choice is made anew on
 * every call, so a position, an ending and a duration belong to the same clock only while the
 * blocks stay unchanged between calls.
 */
#include "media/buffer/media_buffer.h"

namespace media {

bool MediaBuffer::_UseVideo() const {
  if (!video) return false;
  // A zero on either side of the period gives no usable time scale, so such a frame counts as
  // absent and the getters fall through to 0.
  const ratio::NaturalRatio32& period = video->GetVideoPosition().GetFramePeriod();
  return period.numerator != 0 && period.denominator != 0;
}

double MediaBuffer::GetPosSeconds() const {
  if (_UseAudio()) return audio->GetAudioPosition().GetSeconds();
  return _UseVideo() ? video->GetVideoPosition().GetSeconds() : 0.0;
}

int64_t MediaBuffer::GetPosMicroseconds() const {
  if (_UseAudio()) return audio->GetAudioPosition().GetMicrosecs();
  return _UseVideo() ? video->GetVideoPosition().GetMicrosecs() : 0;
}

double MediaBuffer::GetEndingPosSeconds() const {
  if (_UseAudio()) return audio->GetEndingAudioPosition().GetSeconds();
  return _UseVideo() ? video->GetEndingVideoPosition().GetSeconds() : 0.0;
}

int64_t MediaBuffer::GetEndingPosMicroseconds() const {
  if (_UseAudio()) return audio->GetEndingAudioPosition().GetMicrosecs();
  return _UseVideo() ? video->GetEndingVideoPosition().GetMicrosecs() : 0;
}

double MediaBuffer::GetDurationSeconds() const {
  if (_UseAudio()) return audio->GetBufferDuration().GetSeconds();
  return _UseVideo() ? video->GetBufferDuration().GetSeconds() : 0.0;
}

int64_t MediaBuffer::GetDurationMicrosecs() const {
  if (_UseAudio()) return audio->GetBufferDuration().GetMicrosecs();
  return _UseVideo() ? video->GetBufferDuration().GetMicrosecs() : 0;
}

}  // namespace media
