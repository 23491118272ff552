// media_source_with_marking.cpp
#include "media/playback/media_source_with_marking.h"

#include <algorithm>

namespace media {
namespace {

// Frames in `seconds` at `rate`, to the nearest as the file's seek counts them. The roll-in and
// the length are counted apart: their sum in seconds truncates to a frame less at some rates.
int64_t FramesIn(double seconds, unsigned rate) {
  // Zero and negative times give frame 0; half a second at 44100 Hz gives 22050.
  return seconds > 0 ? AudioPosition::FromSecondsNearest(rate, seconds).GetCount() : 0;
}

// Plays the marked part of a source as if it were a whole file. Callers count time from the
// roll-in while the source counts from the start of its file, so seeking adds the roll-in and
// reading subtracts it. The marked duration is cached when the marking or the source is replaced,
// and _endReached makes further reads return empty until a seek or ClearProcessingState clears it.
class MediaSourceWithMarking final : public IMediaSourceWithMarking {
 public:
  explicit MediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking)
      : _marking(std::move(marking)) {
    _ObtainMarkingDuration();
  }

  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType wanted, MediaStreamID stream) override {
    return _source ? _source->SuggestAudioFormat(wanted, stream) : AudioCodecUndefined;
  }
  VideoCodecType SuggestVideoFormat(VideoCodecType wanted, MediaStreamID stream) override {
    return _source ? _source->SuggestVideoFormat(wanted, stream) : VideoCodecUndefined;
  }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override {
    return _source ? _source->SuggestAudioBufferSampleSize(frames, stream) : SampleCounter(0);
  }
  void Reset() override {
    _source.reset();
    _marking.reset();
    _markedDuration = 0;
    _endReached = false;
  }
  // Only the end flag is cleared; the source is not moved, so reading goes on from where it
  // stands.
  void ClearProcessingState() override { _endReached = false; }
  void SetMarking(std::shared_ptr<IMediaElemMarking> marking) override {
    // Setting the same marking again keeps the playing position. It also leaves the cached
    // duration alone, even if the marking object was changed in place.
    if (marking == _marking) return;
    _marking = std::move(marking);
    _ObtainMarkingDuration();
    SetMediaPosition(0.0);
  }
  std::shared_ptr<IMediaElemMarking> GetMarking() const override { return _marking; }
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
    if (source == _source) return;
    _source = std::move(source);
    // The duration has to be measured before the seek, because SetMediaPosition compares against
    // it to set _endReached.
    _ObtainMarkingDuration();
    SetMediaPosition(0.0);
  }
  std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
  void SelectStreamToProcess(MediaStreamID, MediaType) override {}
  bool SetMediaPosition(double seconds) override;
  bool SetMediaPosition(const AudioPosition& position) override {
    return SetMediaPosition(position.GetSeconds());
  }
  bool SetMediaPosition(const VideoPosition& position) override {
    return SetMediaPosition(position.GetSeconds());
  }
  double GetMediaDuration() const override { return _markedDuration; }

 private:
  // Null without a source, or when the source offers no positioning; callers check for both at
  // once.
  IPositionable* _Positionable() const { return _source ? _source->operator IPositionable*() : nullptr; }
  // A marking's duration takes precedence over the source's own; with neither to ask, the duration
  // is 0.
  void _ObtainMarkingDuration() {
    _markedDuration = 0;
    if (_marking) {
      _markedDuration = _marking->GetDuration();
    } else if (IPositionable* p = _Positionable()) {
      _markedDuration = p->GetMediaDuration();
    }
  }
  // Cuts PCM audio to the marked range, whose first frame is `first`: frames before the roll-in
  // and past its end are not played. False when nothing of the buffer is left.
  bool _CutToRange(AudioBuffer& audio, int64_t first);

  std::shared_ptr<IMediaSource> _source;
  std::shared_ptr<IMediaElemMarking> _marking;
  double _markedDuration = 0;
  bool _endReached = false;
};

// Takes seconds from the roll-in. With a roll-in of 2 s and a duration of 5 s, seeking to 1 moves
// the source to 3; seeking to 5 also sets _endReached, so the next read is empty. Without a
// positionable source nothing changes.
bool MediaSourceWithMarking::SetMediaPosition(double seconds) {
  IPositionable* positionable = _Positionable();
  if (positionable == nullptr) return false;
  _endReached = seconds >= _markedDuration;
  return positionable->SetMediaPosition(seconds + (_marking ? _marking->GetRollIn() : 0.0));
}

// With a first frame of 100 and a length of 1000, the range ends before frame 1100. A 500-frame
// buffer at 0 loses 100 frames and is labelled 100; one at 1000 keeps its first 100 frames and
// sets _endReached.
bool MediaSourceWithMarking::_CutToRange(AudioBuffer& audio, int64_t first) {
  const int64_t end = first + FramesIn(_markedDuration, audio.GetAudioPosition().GetSampleRate());
  int64_t start = audio.GetAudioPosition().GetCount();
  const int64_t frames = int64_t(audio.GetNumPcmSamples());
  // Nothing has been changed when this returns false, so the caller can still read the buffer's
  // original position to learn which side of the range it lies on.
  if (start + frames <= first || start >= end) return false;
  if (start < first) {
    audio.DropFrontAudioSamples(SampleCounter(first - start));
    audio.SetAudioPositionCounter(SampleCounter(first));
    start = first;
  }
  // The sample count is read again because the front may have been dropped. A buffer ending
  // exactly at the range's end also sets the flag, which saves reading one more.
  if (start + int64_t(audio.GetNumPcmSamples()) >= end) {
    audio.SetPcmSampleSize(SampleCounter(end - start), false);
    _endReached = true;
  }
  return true;
}

MediaBuffer MediaSourceWithMarking::GetMediaData() {
  // Loops past end units and past audio that lies before the roll-in, so the caller does not
  // receive an empty unit for either.
  for (;;) {
    if (!_source || _endReached) return MediaBuffer();
    MediaBuffer unit = _source->GetMediaData();
    // A player has no stage to flush: the file's end unit stops here.
    if (IsStreamEndUnit(unit)) continue;
    // Without a marking the unit passes through with its own positions, uncut.
    if (!_marking || unit.IsEmpty()) return unit;
    // The roll-in is asked for anew with each unit, unlike the duration, which is cached.
    const double rollIn = _marking->GetRollIn();
    if (unit.audio) {
      AudioBuffer& audio = *unit.audio;
      if (audio.IsPcmAudioBuffer()) {
        const unsigned rate = audio.GetAudioPosition().GetSampleRate();
        const int64_t first = FramesIn(rollIn, rate);
        if (rate != 0 && !_CutToRange(audio, first)) {  // without a rate there is no time line to cut on
          // Wholly before the roll-in (a seek lands early): read on. Wholly past the end: done.
          if (int64_t(audio.GetAudioPositionCounter()) >= first) {
            _endReached = true;
            return MediaBuffer();
          }
          // The audio is too early but the unit also carries video, so only the audio part is
          // removed.
          if (!unit.video) continue;
          unit.audio.reset();
        } else {
          // The fades run after the cut and before the relabelling, so they see the buffer with
          // its position still counted from the start of the file.
          _marking->ApplyFadesRubberGain(audio);
          // Labelled in whole frames from the roll-in: seconds would round the label off by one.
          audio.SetAudioPositionCounter(SampleCounter(int64_t(audio.GetAudioPositionCounter()) - first));
        }
      } else {
        // Audio that is not PCM is not cut, only shifted in time. The first buffer starting at or
        // after the marked duration is still returned, and it sets the flag.
        if (rollIn != 0) audio.AddAudioPosition(-rollIn);
        _endReached = audio.GetAudioPositionSeconds() >= _markedDuration;
      }
    }
    if (unit.video) {
      VideoBuffer& video = *unit.video;
      if (rollIn != 0) video.AddVideoPosition(-rollIn);
      // Pictures are returned whole; the end is judged by when the picture stops showing, not by
      // when it starts.
      _endReached = video.GetEndingVideoPosition().GetSeconds() >= _markedDuration;
    }
    return unit;
  }
}

// Builds the format to decode to: codec and rate come from the caller, the channel count from the
// file's first audio stream. Null means that the file has no usable audio.
std::shared_ptr<AudioFormat> AudioTarget(const IMediaFile& file, uint32_t rate, AudioCodecType codec) {
  if (file.GetNumberOfStreams(MediaTypeAudio) == 0) return nullptr;
  const auto origin = file.GetOriginAudioFormat(0);
  if (!origin || !origin->IsValidAudioFormat()) return nullptr;
  auto target = std::make_shared<AudioFormat>();
  target->Setup(codec, rate, origin->GetNumberOfChannels(), nullptr);
  return target;
}

// The file's streams must be set up beforehand, since connecting seeks at once. The marking goes
// in first, so that seek lands on the roll-in.
std::shared_ptr<IMediaSourceWithMarking> Connect(std::shared_ptr<IMediaFile> file,
                                                 std::shared_ptr<IMediaElemMarking> marking) {
  auto source = std::make_shared<MediaSourceWithMarking>(std::move(marking));
  source->ConnectMediaSource(std::move(file));
  return source;
}

}  // namespace

// The source starts out unconnected and returns empty units until ConnectMediaSource is called.
std::shared_ptr<IMediaSourceWithMarking> CreateMediaSourceWithMarking(
    std::shared_ptr<IMediaElemMarking> marking) {
  return std::make_shared<MediaSourceWithMarking>(std::move(marking));
}

std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(
    std::shared_ptr<IMediaFile> file, std::shared_ptr<IMediaElemMarking> marking,
    uint64_t bufferSize, uint32_t sampleRate, AudioCodecType audioCodec,
    const std::wstring& audioStreamId) {
  if (!IsPcmAudioType(audioCodec) || !file) return nullptr;
  auto target = AudioTarget(*file, sampleRate, audioCodec);
  if (!target) return nullptr;
  file->SetDefaultBufferSize(bufferSize);
  if (!file->SetupAudioStreaming(0, target, audioStreamId)) return nullptr;
  return Connect(std::move(file), std::move(marking));
}

std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    std::shared_ptr<IMediaFile> file, std::shared_ptr<IMediaElemMarking> marking,
    uint64_t bufferSize, uint32_t sampleRate, AudioCodecType audioCodec,
    const std::wstring& audioStreamId, VideoCodecType videoCodec, const std::wstring& videoStreamId) {
  if (videoCodec == VideoCodecUndefined || videoStreamId.empty()) {
    return CreateAudioSourceWithMarking(std::move(file), std::move(marking), bufferSize, sampleRate,
                                        audioCodec, audioStreamId);
  }
  if (!IsPcmAudioType(audioCodec) || !IsRasterVideoType(videoCodec) || !file) return nullptr;
  std::shared_ptr<VideoFormat> video;
  // A file without video is accepted and may still play its audio, but a video stream whose format
  // is unusable refuses the whole request.
  if (file->GetNumberOfStreams(MediaTypeVideo) > 0) {
    const auto origin = file->GetOriginVideoFormat(0);
    if (!origin || !origin->IsValidVideoFormat()) return nullptr;
    // BT.601 stands in when the file does not state its color space.
    const ColorSpace space = origin->GetColorSpace() == ColorSpaceUndefined ? ColorSpaceBT601 : origin->GetColorSpace();
    video = std::make_shared<VideoFormat>();
    video->Setup(videoCodec, origin->GetFrameRate(), origin->GetPixelWidth(), origin->GetPixelHeight(), space);
  }
  // Missing audio is tolerated here as long as there is video, whereas
  // CreateAudioSourceWithMarking refuses such a file.
  auto audio = AudioTarget(*file, sampleRate, audioCodec);
  if (audio) file->SetDefaultBufferSize(bufferSize);
  // A file with neither stream usable has nothing to play.
  if (!video && !audio) return nullptr;
  // Once a stream has been chosen, failing to set it up fails the whole call; there is no fallback
  // to the other stream alone.
  if (video && !file->SetupVideoStreaming(0, video, videoStreamId)) return nullptr;
  if (audio && !file->SetupAudioStreaming(0, audio, audioStreamId)) return nullptr;
  return Connect(std::move(file), std::move(marking));
}

}  // namespace media
