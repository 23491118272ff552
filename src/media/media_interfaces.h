// media_interfaces.h
//
// The interface family through which every producer, transformer and store of media buffers
// is reached: files, decoders, encoders, resamplers, channel mixers, prerollers, preloaders,
// recorders. One root, IMediaIfaceBase, carries a fixed set of cast operators; a component
// answers the cast to an interface it implements with itself and null to every other.
//
//   std::shared_ptr<media::IMediaSource> head = ...;
//   if (auto proc = media::Cast<media::IMediaProcessor>(head)) next = proc->QueryMediaSource();
//   media::MediaBuffer unit = head->GetMediaData();   // empty: nothing now
//
// An end unit (IsStreamEndUnit) is an audio buffer with its stream's format and no data: an
// origin that knows where its stream ends sends one; every stage passes it on after emitting
// what it still holds for that stream.
//
// The interfaces take no locks; each implementation states its threading rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "base/err_info.h"
#include "media/buffer/media_buffer.h"
#include "media/format/audio_format.h"
#include "media/format/video_format.h"

namespace media {

class IMediaMetadata;
struct BaseParamStruct;

class IMediaSource;
class IMediaConnPoint;
class ISyncClock;
class IMediaDemultiplexer;
class IPositionable;
class IPositionableMediaSource;
class IMediaFile;
class IMediaProcessor;
class IPositionableMediaProcessor;
class IAudioStreamDecoder;
class IVideoStreamDecoder;
class IAudioStreamEncoder;
class IVideoStreamEncoder;
class IAudioPrerollProcessor;
class IVideoPrerollProcessor;
class IMediaStreamGenerator;
class IMediaStreamRecorder;
class IAudioDeviceRecorder;
class IInternetAudioDeviceRecorder;
class IVideoDeviceRecorder;
class IMediaStreamRenderer;
class IAudioDeviceRender;
class IInternetAudioDeviceRender;
class IVideoDeviceRender;
class IAudioStreamResampler;
class IAudioStreamChannelMixer;
class IGainAdjuster;

// Cast targets without operations or implementations here.
class IMediaDemultiplexer {};
class IVideoStreamDecoder {};
class IVideoStreamEncoder {};
class IAudioPrerollProcessor {};
class IMediaStreamGenerator {};
class IVideoDeviceRecorder {};
class IMediaStreamRenderer {};
class IAudioDeviceRender {};
class IInternetAudioDeviceRender {};
class IVideoDeviceRender {};
class IGainAdjuster {};

class IMediaIfaceBase {
 public:
  virtual ~IMediaIfaceBase() = default;
  virtual operator IMediaSource*() { return nullptr; }
  virtual operator IMediaConnPoint*() { return nullptr; }
  virtual operator ISyncClock*() { return nullptr; }
  virtual operator IMediaDemultiplexer*() { return nullptr; }
  virtual operator IPositionable*() { return nullptr; }
  virtual operator IPositionableMediaSource*() { return nullptr; }
  virtual operator IMediaFile*() { return nullptr; }
  virtual operator IMediaProcessor*() { return nullptr; }
  virtual operator IPositionableMediaProcessor*() { return nullptr; }
  virtual operator IAudioStreamDecoder*() { return nullptr; }
  virtual operator IVideoStreamDecoder*() { return nullptr; }
  virtual operator IAudioStreamEncoder*() { return nullptr; }
  virtual operator IVideoStreamEncoder*() { return nullptr; }
  virtual operator IAudioPrerollProcessor*() { return nullptr; }
  virtual operator IVideoPrerollProcessor*() { return nullptr; }
  virtual operator IMediaStreamGenerator*() { return nullptr; }
  virtual operator IMediaStreamRecorder*() { return nullptr; }
  virtual operator IAudioDeviceRecorder*() { return nullptr; }
  virtual operator IInternetAudioDeviceRecorder*() { return nullptr; }
  virtual operator IVideoDeviceRecorder*() { return nullptr; }
  virtual operator IMediaStreamRenderer*() { return nullptr; }
  virtual operator IAudioDeviceRender*() { return nullptr; }
  virtual operator IInternetAudioDeviceRender*() { return nullptr; }
  virtual operator IVideoDeviceRender*() { return nullptr; }
  virtual operator IAudioStreamResampler*() { return nullptr; }
  virtual operator IAudioStreamChannelMixer*() { return nullptr; }
  virtual operator IGainAdjuster*() { return nullptr; }
};

class IMediaSource : public IMediaIfaceBase {
 public:
  operator IMediaSource*() override { return this; }
  // Empty: nothing available now.
  virtual MediaBuffer GetMediaData() = 0;
  // The type that will be delivered for the stream; 0 when not possible.
  virtual AudioCodecType SuggestAudioFormat(AudioCodecType wanted, MediaStreamID stream) = 0;
  virtual VideoCodecType SuggestVideoFormat(VideoCodecType wanted, MediaStreamID stream) = 0;
  // Frames per audio buffer that will be delivered; 0 when not this source's stream.
  virtual SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) = 0;
};

class IMediaConnPoint : public IMediaIfaceBase {
 public:
  virtual void ConnectMediaSource(std::shared_ptr<IMediaSource> source) = 0;
  virtual std::shared_ptr<IMediaSource> QueryMediaSource() const = 0;
  virtual void SelectStreamToProcess(MediaStreamID stream, MediaType type) = 0;
};

class ISyncClock : public IMediaIfaceBase {
 public:
  operator ISyncClock*() override { return this; }
  virtual double GetClock() const = 0;
  virtual void SetClockCallback(std::function<void(double)> callback) = 0;
};

class IMediaProcessor : public IMediaSource, public IMediaConnPoint {
 public:
  operator IMediaSource*() override { return this; }
  operator IMediaConnPoint*() override { return this; }
  operator IMediaProcessor*() override { return this; }
  // Source dropped, stream selection, negotiated types and state discarded.
  virtual void Reset() = 0;
  // Partial data and positions of the current run dropped; source, stream and types kept.
  virtual void ClearProcessingState() = 0;
};

class IPositionable {
 public:
  virtual ~IPositionable() = default;
  virtual bool SetMediaPosition(double seconds) = 0;
  virtual bool SetMediaPosition(const AudioPosition& position) = 0;
  virtual bool SetMediaPosition(const VideoPosition& position) = 0;
  virtual double GetMediaDuration() const = 0;
};

class IPositionableMediaSource : public IMediaSource, public IPositionable {
 public:
  operator IPositionable*() override { return this; }
  operator IPositionableMediaSource*() override { return this; }
};

class IMediaFile : public IPositionableMediaSource {
 public:
  operator IMediaFile*() override { return this; }
  virtual const std::wstring& GetFilePath() const = 0;
  virtual uint64_t GetFileByteSize() const = 0;
  virtual int64_t GetFileLastWriteTimestamp() const = 0;
  virtual std::shared_ptr<IMediaMetadata> GetFileMetadata() const = 0;
  virtual uint64_t GetNumberOfStreams(MediaType type) const = 0;
  virtual std::shared_ptr<AudioFormat> GetOriginAudioFormat(uint64_t index) const = 0;
  virtual std::shared_ptr<VideoFormat> GetOriginVideoFormat(uint64_t index) const = 0;
  virtual bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                   const std::wstring& streamId) = 0;
  virtual bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                   const std::wstring& streamId) = 0;
  virtual std::shared_ptr<AudioFormat> GetStreamAudioFormat(uint64_t index) const = 0;
  virtual std::shared_ptr<VideoFormat> GetStreamVideoFormat(uint64_t index) const = 0;
  virtual AudioPosition GetOriginAudioDuration(uint64_t index) const = 0;
  virtual VideoPosition GetOriginVideoDuration(uint64_t index) const = 0;
  virtual AudioPosition GetStreamAudioDuration(uint64_t index) const = 0;
  virtual VideoPosition GetStreamVideoDuration(uint64_t index) const = 0;
  virtual AudioPosition GetStreamAudioPosition(uint64_t index) const = 0;
  virtual VideoPosition GetStreamVideoPosition(uint64_t index) const = 0;
  virtual double GetStreamingPosition() const = 0;
  virtual void SetDefaultBufferSize(uint64_t frames) = 0;
};

// Raw byte access to an opened file; Lock/Unlock bracket a seek-and-read sequence.
class IAbstractFileReader {
 public:
  virtual ~IAbstractFileReader() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual bool IsFileOpened() const = 0;
  virtual bool SetFilePointer(uint64_t offset, int origin, uint64_t& newPosition) = 0;
  virtual uint64_t GetFilePointer() const = 0;
  virtual bool ReadRawFileBytes(void* buffer, uint32_t count, uint32_t& read) = 0;
};

class IPositionableMediaProcessor : public IMediaProcessor, public IPositionable {
 public:
  operator IPositionable*() override { return this; }
  operator IPositionableMediaProcessor*() override { return this; }
};

class IAudioStreamDecoder : public IMediaProcessor {
 public:
  operator IAudioStreamDecoder*() override { return this; }
  virtual bool SetupAudioDecoder(std::shared_ptr<const AudioFormat> coded) = 0;
};

class IAudioStreamEncoder : public IMediaProcessor {
 public:
  operator IAudioStreamEncoder*() override { return this; }
  virtual bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> target) = 0;
  virtual std::shared_ptr<AudioFormat> QueryEncoderAudioFormat() = 0;
};

class IAudioStreamResampler : public IMediaProcessor {
 public:
  operator IAudioStreamResampler*() override { return this; }
  // False when any argument is 0.
  virtual bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) = 0;
};

class IAudioStreamChannelMixer : public IMediaProcessor {
 public:
  operator IAudioStreamChannelMixer*() override { return this; }
  virtual bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels,
                                  uint32_t sampleRate) = 0;
};

// Answers only the processor casts: not its own.
class IAudioPcmPrerollProcessor : public IMediaProcessor {
 public:
  virtual void ResetPreroll(SampleCounter position) = 0;
};

class IVideoPrerollProcessor : public IMediaProcessor {
 public:
  operator IVideoPrerollProcessor*() override { return this; }
  virtual void ResetPreroll(FrameCounter position) = 0;
};

// Recognised only as a processor.
class IBufferPreloader : public IMediaProcessor {};

class IMediaStreamRecorder : public IMediaSource, public ISyncClock {
 public:
  operator ISyncClock*() override { return this; }
  operator IMediaStreamRecorder*() override { return this; }
  virtual ErrInfo Init(BaseParamStruct& params) = 0;
  virtual void Deinit() = 0;
  virtual ErrInfo Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsStarted() = 0;
};

class IAudioDeviceRecorder : public IMediaStreamRecorder {
 public:
  operator IAudioDeviceRecorder*() override { return this; }
  virtual std::shared_ptr<AudioFormat> QueryAudioRecordFormat() = 0;
  virtual AudioPosition GetAudioRecordPosition() const = 0;
};

class IInternetAudioDeviceRecorder : public IAudioDeviceRecorder {
 public:
  operator IInternetAudioDeviceRecorder*() override { return this; }
};

// The object behind `obj` asked for interface T through its first root sub-object; a processor
// answers the same on either.
template <class T, class U>
T* QueryInterface(U* obj) {
  if (obj == nullptr) return nullptr;
  if constexpr (std::is_convertible_v<U*, IMediaSource*>) {
    return static_cast<IMediaIfaceBase*>(static_cast<IMediaSource*>(obj))->operator T*();
  } else {
    return static_cast<IMediaIfaceBase*>(obj)->operator T*();
  }
}

// `source` as interface T, sharing its ownership; empty when the object does not answer T.
template <class T>
std::shared_ptr<T> Cast(const std::shared_ptr<IMediaSource>& source) {
  if (!source) return {};
  T* target = source->operator T*();
  if (target == nullptr) return {};
  return std::shared_ptr<T>(source, target);
}

// ---- End of a stream.

// An audio buffer with the stream's format and no data, under the stream's identity.
MediaBuffer MakeStreamEndUnit(std::shared_ptr<const AudioFormat> format, const MediaStreamID& stream);
bool IsStreamEndUnit(const MediaBuffer& unit);

}  // namespace media
