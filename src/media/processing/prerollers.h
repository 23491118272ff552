// prerollers.h
//
// The stages a media file arms after positioning its reader early: each drops what of its
// stream lies before the requested point. The audio preroller trims the one buffer that
// straddles the point, so the first unit starts exactly there; the video preroller drops
// whole frames. Units of other streams, and end units, pass unchanged.
//
//   auto pre = media::CreateAudioPcmPrerollProcessor();
//   pre->ConnectMediaSource(decoder);
//   pre->ResetPreroll(media::SampleCounter(44100));   // deliver from 1 s on
//
// Pulled by the thread that pulls its chain; no locks.
#pragma once

#include <limits>
#include <memory>

#include "media/library_init.h"
#include "media/media_interfaces.h"
#include "media/processing/internal/stream_selector.h"

namespace media {

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor();
std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor();

// The two prerollers differ only in the buffer they look at and whether they trim.
template <class Iface>
class PrerollerBase : public Iface, private impl::LibraryInitTerm {
 public:
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID id) override {
    return _source ? _source->SuggestAudioFormat(type, id) : AudioCodecUndefined;
  }
  VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID id) override {
    return _source ? _source->SuggestVideoFormat(type, id) : VideoCodecUndefined;
  }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
    return _source ? _source->SuggestAudioBufferSampleSize(frames, id) : SampleCounter(0);
  }
  void Reset() override {
    _source.reset();
    _stream.Clear();
    ClearProcessingState();
  }
  void ClearProcessingState() override { _point = kNone; }
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
    _source.reset();
    ClearProcessingState();
    _source = std::move(source);
  }
  std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }

 protected:
  // Below every position: nothing is dropped.
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

  std::shared_ptr<IMediaSource> _source;
  int64_t _point = kNone;
  impl::StreamSelector _stream;
};

class AudioPcmPreroller : public PrerollerBase<IAudioPcmPrerollProcessor> {
 public:
  MediaBuffer GetMediaData() override;
  void ResetPreroll(SampleCounter point) override {
    ClearProcessingState();
    _point = int64_t(point);
  }
  void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
    if (type == MediaTypeAudio) _stream.Select(id);
  }
};

class VideoPreroller : public PrerollerBase<IVideoPrerollProcessor> {
 public:
  MediaBuffer GetMediaData() override;
  void ResetPreroll(FrameCounter point) override {
    ClearProcessingState();
    _point = int64_t(point);
  }
  void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
    if (type == MediaTypeVideo) _stream.Select(id);
  }
};

}  // namespace media
