// media_buffer.h
//
// The unit every media source hands on: an audio block and/or a video frame with the identity
// of the stream they belong to. Copies share the blocks and the identity; a move hands them
// over and leaves the source null.
//
//   media::MediaBuffer out;
//   out.audio = block;  out.streamId = stream;
//   out.GetPosSeconds();   // the audio start, or the video start when audio has no rate
//
// A media buffer is a value; the blocks it holds are used by one thread at a time.
#pragma once

#include <cstdint>

#include "media/buffer/audio_buffer.h"
#include "media/buffer/video_buffer.h"
#include "media/format/media_stream_id.h"

namespace media {

class MediaBuffer {
 public:
  MediaBuffer() = default;
  MediaBuffer(const MediaBuffer&) = default;
  MediaBuffer& operator=(const MediaBuffer&) = default;
  MediaBuffer(MediaBuffer&&) noexcept = default;
  MediaBuffer& operator=(MediaBuffer&&) noexcept = default;
  virtual ~MediaBuffer() = default;

  bool IsEmpty() const { return !audio && !video; }
  bool IsNull() const { return IsEmpty() && streamId.IsCleared(); }
  double GetPosSeconds() const;
  int64_t GetPosMicroseconds() const;
  double GetEndingPosSeconds() const;
  int64_t GetEndingPosMicroseconds() const;
  double GetDurationSeconds() const;
  int64_t GetDurationMicrosecs() const;

  // Declared in this order so destruction releases the identity, then the frame, then the block.
  AudioBufferPtr audio;
  VideoBufferPtr video;
  MediaStreamID streamId;

 private:
  bool _UseAudio() const { return audio && audio->GetAudioPosition().GetSampleRate() != 0; }
  bool _UseVideo() const;
};

}  // namespace media
