// media_file.h
//
// The common base of every media-file reader. It owns the open file and the file's streams
// (one channel per stream, the plain source at the origin of that stream's processing chain),
// runs the opening sequence, positions the file, and merges the chains of all selected
// streams so that their units come out in time order. A reader supplies only the
// format-specific steps through the protected operations that begin with an underscore.
//
//   class WaveFile : public media::MediaFile { ... };   // reader
//   file->SetupAudioStreaming(0, pcm16, L"a");
//   media::MediaBuffer unit = file->GetMediaData();     // earliest unit of every stream
//
// One thread drives a file (opening, positioning, pulling); no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/fsapi.h"
#include "diag/statistics.h"
#include "diag/usage_counters.h"
#include "media/buffer/video_buffer.h"
#include "media/library_init.h"
#include "media/media_interfaces.h"
#include "media/processing/buffer_pts_checker.h"

namespace media {

class MediaFile;

namespace impl {
struct AudioChannelTypes {
  using Format = AudioFormat;
  using Position = AudioPosition;
  using BufferPtr = AudioBufferPtr;
  using Preroller = IAudioPcmPrerollProcessor;
};
struct VideoChannelTypes {
  using Format = VideoFormat;
  using Position = VideoPosition;
  using BufferPtr = VideoBufferPtr;
  using Preroller = IVideoPrerollProcessor;
};
}  // namespace impl

// One stream of a file; the audio and video channels differ only in their types.
template <class Types>
class _MediaFile_Channel_Impl : public IMediaSource {
 public:
  using Format = typename Types::Format;
  using Position = typename Types::Position;
  using BufferPtr = typename Types::BufferPtr;

  _MediaFile_Channel_Impl(MediaFile* owner, uint64_t streamIndex) : file(owner), index(streamIndex) {}
  ~_MediaFile_Channel_Impl() override { index = ~uint64_t(0); }

  MediaBuffer GetMediaData() override;
  VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override;
  AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

  void SetChainPosition(const Position& end) {
    chainPosition = end;
    chainEndUs = end.IsValid() ? end.GetMicrosecs() : 0;
  }
  void EnqueueBuffer(BufferPtr buffer) {
    if (buffer) queue.push_back(std::move(buffer));
  }
  void CreatePreroller();
  bool SetupProcChain(std::shared_ptr<IMediaSource> origin);
  void ResetProcChain();
  void StartPreroll(const Position& position);
  void StartPreroll(double seconds);
  // The chain's next unit; `end` tells whether it is the stream's end unit.
  MediaBuffer ExecDecodingProc(bool& end);
  void ClearOrigin();
  void ClearStreaming();
  void ClearAll() {
    ClearOrigin();
    ClearStreaming();
    queue.clear();
  }

  // Origin part.
  std::shared_ptr<Format> originFormat;
  Position readPosition;
  Position originDuration;
  std::shared_ptr<Format> sourceFormat;
  // Streaming part.
  std::shared_ptr<const Format> streamingFormat;
  Position streamingPosition;
  Position streamingDuration;
  Position chainPosition;  // end of the last unit the chain produced; invalid when none
  int64_t chainEndUs = 0;  // chainPosition in microseconds, asked for at every merge step
  std::deque<BufferPtr> queue;
  std::shared_ptr<IMediaSource> chain;
  std::shared_ptr<typename Types::Preroller> preroller;
  // What the chain pulls while its preroller is not armed: the preroller then hands on every
  // unit of its stream as it comes, so it is passed by. Held by the chain.
  IMediaSource* unarmedHead = nullptr;
  bool prerollArmed = false;
  uint64_t bufferSampleSize = 0;
  MediaStreamID streamId;
  MediaFile* file;
  uint64_t index;
  bool endSent = false;     // the end unit went into the chain
  bool endReached = false;  // the chain gave the end unit: the merge no longer waits

 private:
  // The end unit when the stream has just ended, else an empty unit.
  MediaBuffer _EndUnitOrNothing();

  bool _suggesting = false;  // a buffer-size call of ours is travelling the chain
};

using _MediaFile_AudioChannel_Impl = _MediaFile_Channel_Impl<impl::AudioChannelTypes>;
using _MediaFile_VideoChannel_Impl = _MediaFile_Channel_Impl<impl::VideoChannelTypes>;

class MediaFile : public IMediaFile, public IAbstractFileReader, private impl::LibraryInitTerm {
 public:
  struct MediaQueueElem {
    int64_t key = 0;  // the unit's start in microseconds
    uint64_t index = 0;
    MediaBuffer unit;
    AudioPosition audioEnd;  // the end of the unit's audio, known when the unit came in
    cmn::UsageCounter<MediaQueueElem> counter{"MediaQueueElem"};
  };

  // The merge queue: units by start, equal starts in arrival order. Its entries are kept and
  // reused, so a unit passing through costs no allocation and no count: "MediaQueueElem"
  // counts the most entries the queue has held at once.
  class MediaQueue {
   public:
    bool IsEmpty() const { return _begin == _end; }
    // The earliest element, while the queue is not empty.
    MediaQueueElem& First() { return _slots[_begin]; }
    // Moves the earliest unit out and drops its element, which keeps no unit to release.
    MediaBuffer TakeFirst();
    void Add(int64_t key, uint64_t index, MediaBuffer&& unit, const AudioPosition& audioEnd = AudioPosition());
    void Clear();

   private:
    std::vector<MediaQueueElem> _slots;  // the queue is [_begin, _end); the rest are spare
    size_t _begin = 0;
    size_t _end = 0;
  };

  ~MediaFile() override;

  // IMediaSource
  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
  VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;
  // IPositionable
  bool SetMediaPosition(double seconds) override;
  bool SetMediaPosition(const AudioPosition& position) override;
  bool SetMediaPosition(const VideoPosition& position) override;
  double GetMediaDuration() const override;
  // IMediaFile
  const std::wstring& GetFilePath() const override { return _path; }
  uint64_t GetFileByteSize() const override { return _fileSize; }
  int64_t GetFileLastWriteTimestamp() const override { return _lastWrite; }
  std::shared_ptr<IMediaMetadata> GetFileMetadata() const override { return _metadata; }
  uint64_t GetNumberOfStreams(MediaType type) const override;
  std::shared_ptr<AudioFormat> GetOriginAudioFormat(uint64_t index) const override;
  std::shared_ptr<VideoFormat> GetOriginVideoFormat(uint64_t index) const override;
  bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                           const std::wstring& streamId) override;
  bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                           const std::wstring& streamId) override;
  std::shared_ptr<AudioFormat> GetStreamAudioFormat(uint64_t index) const override;
  std::shared_ptr<VideoFormat> GetStreamVideoFormat(uint64_t index) const override;
  AudioPosition GetOriginAudioDuration(uint64_t index) const override;
  VideoPosition GetOriginVideoDuration(uint64_t index) const override;
  AudioPosition GetStreamAudioDuration(uint64_t index) const override;
  VideoPosition GetStreamVideoDuration(uint64_t index) const override;
  AudioPosition GetStreamAudioPosition(uint64_t index) const override;
  VideoPosition GetStreamVideoPosition(uint64_t index) const override;
  double GetStreamingPosition() const override;
  void SetDefaultBufferSize(uint64_t frames) override { _defaultBufferSize = frames; }
  // IAbstractFileReader
  void Lock() override {}
  void Unlock() override {}
  bool IsFileOpened() const override { return _file != nullptr; }
  bool SetFilePointer(uint64_t offset, int origin, uint64_t& newPosition) override;
  uint64_t GetFilePointer() const override;
  bool ReadRawFileBytes(void* buffer, uint32_t count, uint32_t& read) override;

  // The extension given in upper case: "WAV" matches ".wav", ".WAV" and ".Wav".
  static bool IsFileExtEqual(const wchar_t* ext, const std::wstring& path);

 protected:
  // Takes ownership of `file`.
  MediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize);

  void _OpenMediaFile();
  uint64_t _AddAudioStream(std::shared_ptr<AudioFormat> format);
  uint64_t _AddVideoStream(std::shared_ptr<VideoFormat> format);
  void _ClearChannelsQueueMeta();
  void _ClearAudioChannels();
  void _ClearVideoChannels();
  void _LogAudioFormat(uint64_t index, const wchar_t* kind, const std::shared_ptr<const AudioFormat>& format);
  void _LogVideoFormat(uint64_t index, const wchar_t* kind, const std::shared_ptr<const VideoFormat>& format);
  // A reader's acceptance: builds the reader around `file` (its constructor runs the opening
  // sequence and catches what that throws) and keeps it when opened; otherwise, or when the
  // construction throws, the file is left open and the caller's, for the next reader.
  template <class Reader, class... Args>
  static std::shared_ptr<IMediaFile> _AcceptOrGiveBack(fs::IFile* file, Args&&... args) {
    std::unique_ptr<Reader> reader;
    try {
      reader = std::make_unique<Reader>(file, std::forward<Args>(args)...);
    } catch (...) {
      return nullptr;  // a throw before the base was whole never ran the destructor that closes it
    }
    if (reader->_opened) return std::shared_ptr<IMediaFile>(std::move(reader));
    reader->_file = nullptr;
    return nullptr;
  }

  // Reader steps.
  virtual bool _SetupStreams() = 0;
  virtual _MediaFile_AudioChannel_Impl* _CreateAudioChannelInfo(uint64_t index) {
    return new _MediaFile_AudioChannel_Impl(this, index);
  }
  virtual _MediaFile_VideoChannel_Impl* _CreateVideoChannelInfo(uint64_t index) {
    return new _MediaFile_VideoChannel_Impl(this, index);
  }
  virtual void _SetupMetadata() = 0;
  virtual void _FinalSetupAtOpenFile() = 0;
  virtual bool _SetupAudioStreamingReader(uint64_t) { return true; }
  virtual bool _SetupAudioStreamingStart(uint64_t index) = 0;
  virtual bool _SetupVideoStreamingReader(uint64_t) { return true; }
  virtual bool _SetupVideoStreamingStart(uint64_t index) = 0;
  virtual AudioBufferPtr _TryReadFileAudioData(uint64_t index) = 0;
  virtual VideoBufferPtr _TryReadFileVideoData(uint64_t index) = 0;
  // True once the reader has handed out the stream's last data: the channel then sends one
  // end unit down its chain, so the stages give what they still hold.
  virtual bool _IsStreamAtEnd(uint64_t) { return false; }
  virtual bool _SetMediaPosition(double seconds) { return _SetMediaPositionInternal(seconds); }
  virtual bool _SetMediaPosition(const AudioPosition& p) { return _SetMediaPositionInternal(p.GetSeconds()); }
  virtual bool _SetMediaPosition(const VideoPosition& p) { return _SetMediaPositionInternal(p.GetSeconds()); }
  virtual bool _SetMediaPositionInternal(double seconds) = 0;
  virtual double _GetPrerollValue(double) { return 0; }
  virtual double _AlignMediaPosition(double seconds) { return seconds; }
  virtual AudioPosition _AlignMediaPosition(const AudioPosition& p) { return p; }
  virtual VideoPosition _AlignMediaPosition(const VideoPosition& p) { return p; }

  // Streaming steps.
  MediaBuffer _GetMediaData();
  void _TryFillMediaQueue();
  void _TryGetAudioChannels(bool drain);
  void _TryGetVideoChannels(bool drain);
  bool _CheckMediaQueuePosition();
  // Moves every stream to the sample (prerolled, aligned) and resets streaming there.
  bool _SeekToSample(const AudioPosition& position);
  void _ResetCodecsAllChannels();
  template <class P>
  void _ResetPrerollAllChannels(const P& aligned);
  // A seek starts every stream's timeline afresh.
  void _DropQueuedMediaBuffers() {
    _mediaQueue.Clear();
    _ptsChecker.ForgetUnits();
  }

  cmn::UsageCounter<MediaFile> _counter{"MediaFile"};
  std::shared_ptr<IDebugLog> _log;
  bool _logOn = false;
  bool _statOn = false;
  DurStatistic _statistic;
  fs::IFile* _file = nullptr;
  std::wstring _path;
  uint64_t _fileSize = 0;
  int64_t _lastWrite = 0;
  std::vector<std::shared_ptr<_MediaFile_AudioChannel_Impl>> _audioStreams;
  std::vector<std::shared_ptr<_MediaFile_VideoChannel_Impl>> _videoStreams;
  std::shared_ptr<IMediaMetadata> _metadata;
  MediaQueue _mediaQueue;
  // The end of the last unit handed out, turned into seconds only when asked for.
  AudioPosition _streamedAudioEnd;
  VideoPosition _streamedVideoEnd;
  bool _streamedVideo = false;
  BufferPtsChecker _ptsChecker;
  uint64_t _defaultBufferSize = 4096;
  bool _fileRead = false;
  bool _opened = false;

  template <class>
  friend class _MediaFile_Channel_Impl;

 private:
  template <class Channel, class Format>
  bool _SetupStreaming(Channel* channel, uint64_t index, std::shared_ptr<const Format> format,
                       const std::wstring& streamId);
  template <class Channels>
  void _PullChannels(Channels& channels, bool drain);
  void _LogSetPosition(double seconds, const wchar_t* kind, bool ok);
  void _Log(int level, const std::wstring& text);
};

}  // namespace media
