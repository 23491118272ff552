// lavx_media_file.h
//
// The reader of every file the WAVE and MPEG readers do not take: audio and video containers
// and still pictures, demultiplexed and decoded with FFmpeg. FFmpeg reaches the bytes only
// through a custom I/O context over the file's own reader operations: nested opens (playlists,
// references) are refused, and so are input formats that open paths themselves (image2), so a
// file never reads anything but itself. Decoders run inside the reader: streams hand the base
// PCM audio and raster pictures. While only audio plays, a seek is sample-exact: the reader
// prerolls and decodes to the point itself (lavx_audio_seek.cpp).
//
//   auto file = media::LavxMediaFile::CheckFileAndCreateFileObject(f, L"/a/b.m4a", size, {});
//   if (file) file->SetupAudioStreaming(0, pcm16, L"a");   // empty: refused, f still the caller's
//
// One thread drives a file; its streams share one packet and one frame.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/natural_ratio.h"
#include "media/file/media_file.h"

struct SwsContext;

namespace media {

// The 48 extensions this reader accepts, upper case, in the order they are tried.
extern const wchar_t* const supported_file_ext[48];

// Converts a count of `from` units (seconds per unit) into `to` units, in place; `alignment`
// above 1 rounds the result to a multiple of it. Negative counts become 0.
void RecalculatePosition(const AVRational& from, const ratio::NaturalRatio32& to, int64_t& value,
                         uint32_t alignment);

// An audio stream's length in samples at `rate`: its duration, else (MP2, MP3) its frame count
// times the frame size, else the container's duration (in AV_TIME_BASE units), else 0.
int64_t LavxAudioDurationSamples(const AVStream& stream, int64_t containerDuration, unsigned rate);

// One queued packet; owns its FFmpeg packet and moves, never copies.
class MyAvPacket {
 public:
  MyAvPacket() : _packet(av_packet_alloc()) {}
  MyAvPacket(MyAvPacket&& other) noexcept : _packet(other._packet) { other._packet = nullptr; }
  MyAvPacket& operator=(MyAvPacket&& other) noexcept {
    std::swap(_packet, other._packet);
    return *this;
  }
  MyAvPacket(const MyAvPacket&) = delete;
  MyAvPacket& operator=(const MyAvPacket&) = delete;
  ~MyAvPacket() { av_packet_free(&_packet); }
  AVPacket* get() const { return _packet; }

 private:
  AVPacket* _packet;
};

// What a stream of either kind needs for decoding.
struct LavxStreamState {
  int32_t streamIndex = -1;
  ratio::NaturalRatio32 timeBase;
  int64_t startTicks = 0;  // the file's start time in the time base: position 0
  ratio::NaturalRatio32 preroll;  // seconds
  std::deque<MyAvPacket> packets;
  AVCodecContext* decoder = nullptr;
  bool draining = false;  // the decoder was sent the end of the stream
  bool ended = false;     // and has given its last frame

  // Frees the decoder and every queued packet.
  void Release();
  // After a seek: the decoder forgets what it holds and the queue goes.
  void Restart();
};

class _LavxMediaFile_AudioChannel_Impl : public _MediaFile_AudioChannel_Impl {
 public:
  using _MediaFile_AudioChannel_Impl::_MediaFile_AudioChannel_Impl;
  ~_LavxMediaFile_AudioChannel_Impl() override { ReleaseChannelLavxResources(); }

  bool CreateSourceFormat();
  // The frame's samples, unlabelled; empty for a frame of another shape than at set-up.
  AudioBufferPtr CopyFrame(AVFrame& frame);
  // Where the frame starts by its own timestamp, in samples; false without one.
  bool FrameStart(const AVFrame& frame, int64_t& at) const;
  // Labels the buffer with the read position and moves the position past it.
  void Stamp(AudioBuffer& buffer);
  AudioBufferPtr CreateAudioBuffer(AVFrame& frame);
  void ReleaseChannelLavxResources() {
    av.Release();
    held.clear();
  }

  LavxStreamState av;
  // Decoded by a seek, from its point on, and not yet handed out.
  std::deque<AudioBufferPtr> held;
  int32_t frameSize = 0;
  bool lengthKnown = false;  // the origin duration is counted or read, not guessed from the bit rate
  AVSampleFormat decodeSampleFormat = AV_SAMPLE_FMT_NONE;  // what the decoder gave at set-up
  bool shapeChangeLogged = false;
  std::shared_ptr<IDebugLog> log;
};

class _LavxMediaFile_VideoChannel_Impl : public _MediaFile_VideoChannel_Impl {
 public:
  using _MediaFile_VideoChannel_Impl::_MediaFile_VideoChannel_Impl;
  ~_LavxMediaFile_VideoChannel_Impl() override { ReleaseChannelLavxResources(); }

  bool CreateDecodeFormat();
  bool CreateSourceFormat();
  bool CheckAndCreateResampler();
  VideoBufferPtr CreateVideoBuffer(AVFrame& frame);
  VideoBufferPtr CopyToVideoBuffer(AVFrame& frame);
  VideoBufferPtr ResampleToVideoBuffer(AVFrame& frame);
  void ReleaseChannelLavxResources();

  std::shared_ptr<VideoFormat> decodeFormat;
  LavxStreamState av;
  SwsContext* converter = nullptr;
  bool stillPicture = false;
};

class LavxMediaFile : public MediaFile {
 public:
  struct MappingIndexItem {
    uint32_t channelIndex = ~uint32_t(0);
    MediaType type = MediaTypeUndefined;
  };

  // The factory's entry: the opened file, or empty with `file` left to the caller. `readAt` is
  // not used.
  static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(
      fs::IFile* file, const std::wstring& path, uint64_t fileSize,
      std::function<bool(uint64_t offset, void* buffer, uint64_t count)> readAt);

  LavxMediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize);
  ~LavxMediaFile() override;

  bool IsOpened() const { return _opened; }
  // Seconds of preroll of a set-up stream; 0/0 before set-up.
  ratio::NaturalRatio32 GetStreamPreroll(MediaType type, uint64_t index) const;
  // Packets waiting in a stream's queue.
  size_t GetQueuedPackets(MediaType type, uint64_t index) const;
  // The demuxer's name ("mp3", "jpeg_pipe", ...); empty when not open.
  std::string GetInputFormatName() const;
  bool HasVideoConverter(uint64_t index) const;
  // What the reader hands the stream's chain: the decoder's output.
  std::shared_ptr<const AudioFormat> GetAudioSourceFormat(uint64_t index) const {
    return index < _audioStreams.size() ? _audioStreams[index]->sourceFormat : nullptr;
  }
  // The FFmpeg stream a seek would use; -1 when none.
  int32_t GetPositioningStream() {
    ratio::NaturalRatio32 timeBase;
    return _SelectAvStreamForPositioning(timeBase);
  }

  static int _avfmt_ReadFile(void* opaque, uint8_t* buffer, int size);
  static int64_t _avfmt_SeekFile(void* opaque, int64_t offset, int whence);

 protected:
  bool _SetupStreams() override;
  _MediaFile_AudioChannel_Impl* _CreateAudioChannelInfo(uint64_t index) override;
  _MediaFile_VideoChannel_Impl* _CreateVideoChannelInfo(uint64_t index) override;
  void _SetupMetadata() override;
  void _FinalSetupAtOpenFile() override {}
  bool _SetupAudioStreamingReader(uint64_t index) override;
  bool _SetupAudioStreamingStart(uint64_t index) override;
  bool _SetupVideoStreamingReader(uint64_t index) override;
  bool _SetupVideoStreamingStart(uint64_t index) override;
  AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
  VideoBufferPtr _TryReadFileVideoData(uint64_t index) override;
  bool _IsStreamAtEnd(uint64_t index) override;
  bool _SetMediaPosition(double seconds) override;
  bool _SetMediaPosition(const AudioPosition& position) override;
  bool _SetMediaPosition(const VideoPosition& position) override;
  bool _SetMediaPositionInternal(double) override { return false; }
  double _GetPrerollValue(double seconds) override;
  double _AlignMediaPosition(double seconds) override;
  AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
  VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

  // The set-up audio channel a seek goes by when no picture stream plays; null otherwise.
  _LavxMediaFile_AudioChannel_Impl* _AudioPositioningChannel(uint64_t& index) const;
  // Puts the audio channel's next sample at `target`: decoding starts early enough for the
  // decoder to settle and what lies before the target is decoded and dropped here, so the next
  // buffer starts exactly there. A refused seek leaves the stream where it was.
  bool _SeekAudioToSample(uint64_t index, int64_t target, bool restoreOnFailure);
  int32_t _SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase);
  int32_t _SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase, int64_t& startTicks);
  bool _SetAvPosition(uint32_t streamIndex, int64_t value, const ratio::NaturalRatio32& from,
                      const ratio::NaturalRatio32& to);
  void _SetupAvBuffers();
  void _CloseFileCleanup();
  bool _ReleaseAvfmtContextReturnFalse();
  _LavxMediaFile_AudioChannel_Impl* _GetAudioChannel(uint64_t index) const;
  _LavxMediaFile_VideoChannel_Impl* _GetVideoChannel(uint64_t index) const;

  // Decoding.
  bool _DoOpenAvCodecContext(uint32_t streamIndex, AVCodecContext*& decoder, AVDictionary** options);
  bool _TryReadFramesFromFile(MediaType type, uint64_t channelIndex);
  bool _TryFeedDecoderFromChanQueue(AVCodecContext* decoder, std::deque<MyAvPacket>& queue, bool video);

 private:
  const AVInputFormat* _ProbeInputFormat(const std::string& url);
  bool _OpenAndFindStreams();
  int64_t _CountAdtsSamples();
  bool _OggEndsOnItsFirstAudioPage();
  int64_t _CountDecodedSamples(uint32_t streamIndex);
  bool _SetupAudioStream(AVStream& stream, uint32_t i);
  bool _SetupVideoStream(AVStream& stream, uint32_t i);
  LavxStreamState* _StateOf(MediaType type, uint64_t channelIndex) const;
  // Moves the demuxer to the packet holding sample `at` of the channel's stream, or before it.
  bool _SeekDemuxer(const _LavxMediaFile_AudioChannel_Impl& c, int64_t at);
  // After a demuxer seek: decoders, queues and read positions start afresh; `fresh` opens the
  // audio decoders anew.
  void _RestartStreams(bool fresh);
  // Decodes the channel's next frames into its held buffers until at least one more is labelled;
  // false when the stream gives none, or none with a timestamp while `unlabelledAt` is below 0.
  bool _DecodeHeld(_LavxMediaFile_AudioChannel_Impl& c, uint64_t index, int64_t unlabelledAt);
  int64_t _AudioPrerollSamples(unsigned rate) const;
  // Drops the packets of the other set-up audio streams that end before `sample` (at `rate`).
  void _DropPacketsBefore(uint64_t positioning, int64_t sample, unsigned rate);
  // Leaves the stream's next decoded frame in _frame; false when there is none now.
  bool _ReceiveFrame(LavxStreamState& s, MediaType type, uint64_t index);
  int _Send(AVCodecContext* decoder, const AVPacket* packet, bool video);
  // Moves the shared packet into the stream's queue.
  void _Enqueue(LavxStreamState& s);
  void _DropFileOpened() { _file = nullptr; }

  AVFormatContext* _formatContext = nullptr;
  AVIOContext* _ioContext = nullptr;
  std::vector<MappingIndexItem> _mapping;
  int32_t _packetsPerRead = 32;
  AVPacket* _packet = nullptr;
  AVFrame* _frame = nullptr;
  bool _fileAtEnd = false;  // the demuxer gave its last packet
  bool _opening = false;    // reads are counted against the allowance below
  uint64_t _openingBytesLeft = 0;
  DurStatistic _statDecoderSnd;
  DurStatistic _statDecoderRcv;
  DurStatistic _statResampler;
};

namespace impl {
void init_module_lavx_mediafile();
void term_module_lavx_mediafile();
}  // namespace impl

}  // namespace media
