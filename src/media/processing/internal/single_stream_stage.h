// single_stream_stage.h
//
// What the audio stages that work on one stream share: the source they pull from, the stream
// they take (every other unit passes unchanged), no video, and the library kept initialised
// while they live. A derived stage says what a new source resets in `_SourceChanged`.
#pragma once

#include <cstdint>
#include <memory>

#include "media/library_init.h"
#include "media/media_interfaces.h"
#include "media/processing/internal/stream_selector.h"

namespace media::impl {

template <class Iface>
class SingleStreamStage : public Iface, private LibraryInitTerm {
 public:
  VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecUndefined; }
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
    if (source == _source) return;
    _source = std::move(source);
    _SourceChanged();
  }
  std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
  void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
    if (type == MediaTypeAudio) _stream.Select(id);
  }
  // Lets go of the source and the stream; the stage's own state goes back in `_ResetStage`.
  void Reset() final {
    _ResetStage();
    _source.reset();
    _stream.Clear();
  }
  void ClearProcessingState() override {}

 protected:
  static constexpr int64_t kMaxBufferFrames = int64_t(1) << 20;

  virtual void _SourceChanged() {}
  virtual void _ResetStage() = 0;
  // For stages that size their own buffers: a size of 0, below 0 or above 2^20 frames is
  // refused and the kept size stays.
  SampleCounter _KeepBufferSize(SampleCounter frames, const MediaStreamID& id, SampleCounter& kept) {
    if (_IsMyStream(id) && frames > 0 && frames <= kMaxBufferFrames) kept = frames;
    return kept;
  }
  SampleCounter _SourceBufferSize(SampleCounter frames, const MediaStreamID& id) {
    return _source ? _source->SuggestAudioBufferSampleSize(frames, id) : SampleCounter(0);
  }
  MediaBuffer _GetSourceMediaData() { return _source ? _source->GetMediaData() : MediaBuffer(); }
  bool _IsMyStream(const MediaStreamID& id) { return _stream.Matches(id); }
  bool _IsMyBuffer(const MediaBuffer& unit) { return _stream.MatchesUnit(unit); }

  std::shared_ptr<IMediaSource> _source;
  StreamSelector _stream;
};

}  // namespace media::impl
