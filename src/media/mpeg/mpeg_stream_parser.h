// mpeg_stream_parser.h
//
// Walks a byte range of a file that holds MPEG audio frames (MPEG-1, 2 and 2.5, layers I-III)
// without decoding them: finds where the frames begin and end, measures the stream (rate,
// channels, frame size, bit rate, frame count), decides how a sample position becomes a byte
// offset (from the bit rate, a fixed frame length or a frame index) and hands the stream out one
// coded frame per AudioBuffer, stamped with the sample position of its first sample.
//
//   auto parser = media::CreateMpeg1AudioStreamParser(reader, dataOffset, dataSize);
//   if (parser->Setup(media::IndexIfNeeded))
//     while (auto frame = parser->GetMpegAudioFrame()) ...;   // empty: end or stream error
//
// Every file access is bracketed by the reader's Lock/Unlock. One thread at a time per parser.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/buffer/audio_buffer.h"
#include "media/format/audio_format.h"
#include "media/media_interfaces.h"

namespace MPEG {
class Decoder;
struct StreamInfo;
}  // namespace MPEG

namespace media {

enum Mpeg1StreamIndexUsage : uint32_t {
  NoIndex = 0,        // a stream whose bit rate changes is refused
  IndexIfNeeded = 1,  // an index when the bit rate changes or the stream's tail shows no frame
  AlwaysIndex = 2,
};

class IMpeg1AudioStreamParser {
 public:
  // False leaves the parser unset.
  virtual bool Setup(Mpeg1StreamIndexUsage usage) = 0;
  virtual void Cleanup() = 0;
  // Positions on the frame that holds the sample.
  virtual bool SetSamplePos(SampleCounter sample) = 0;
  virtual int64_t GetCurrentSamplePos() const = 0;
  // Bytes from the first frame to the consumption point.
  virtual uint64_t GetCurrentBytePos() const = 0;
  // The next coded frame; empty at the end of the stream or after a stream error.
  virtual AudioBufferPtr GetMpegAudioFrame() = 0;
  virtual AudioCodecType GetCodecType() const = 0;
  virtual uint64_t GetNumSamples() const = 0;
  virtual uint32_t GetNumChannels() const = 0;
  virtual uint32_t GetSampleRate() const = 0;
  virtual uint32_t GetBitRate() const = 0;  // kbit/s; 1 when it varies
  virtual uint32_t GetFrameSamples() const = 0;
  // Samples the decoder needs before the wanted one sounds right; 0 after a stream error.
  virtual uint32_t GetPrerollSamples() const = 0;
  virtual std::shared_ptr<CodecParameters> GetCodecParameters() const = 0;
  virtual ~IMpeg1AudioStreamParser() = default;
};

// An unset parser over [rangeStart, rangeStart + rangeSize) of the reader's file.
std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader,
                                                                      uint64_t rangeStart,
                                                                      uint64_t rangeSize);

class Mpeg1AudioStreamParser final : public IMpeg1AudioStreamParser {
 public:
  enum SeekMethod : uint32_t {
    SeekUnset = 0,
    SeekByBitRate = 1,       // offsets estimated, then corrected to a frame start
    SeekFixedPadded = 2,     // one frame length, every frame padded
    SeekFixed = 3,           // one frame length
    SeekByIndex = 4,
  };

  Mpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t rangeStart, uint64_t rangeSize);
  ~Mpeg1AudioStreamParser() override;

  bool Setup(Mpeg1StreamIndexUsage usage) override;
  void Cleanup() override;
  bool SetSamplePos(SampleCounter sample) override;
  int64_t GetCurrentSamplePos() const override;
  uint64_t GetCurrentBytePos() const override { return _bufferPos + _consumed; }
  AudioBufferPtr GetMpegAudioFrame() override;
  AudioCodecType GetCodecType() const override { return _codecType; }
  uint64_t GetNumSamples() const override { return _sampleCount; }
  uint32_t GetNumChannels() const override { return _channels; }
  uint32_t GetSampleRate() const override { return _sampleRate; }
  uint32_t GetBitRate() const override { return _bitRate; }
  uint32_t GetFrameSamples() const override { return _frameSamples; }
  uint32_t GetPrerollSamples() const override;
  std::shared_ptr<CodecParameters> GetCodecParameters() const override { return _codecPars; }

  // How the analysis laid the stream out.
  SeekMethod GetSeekMethod() const { return _seekMethod; }
  uint32_t GetFrameLength() const { return _frameLength; }
  uint64_t GetFrameCount() const { return _frameCount; }
  uint64_t GetDataStart() const { return _dataStart; }   // from the range start
  uint64_t GetStreamEnd() const { return _streamEnd; }   // from the range start
  size_t GetIndexEntries() const { return _index.size(); }

 private:
  struct MpegStreamParseRequest {
    uint64_t start = 0;  // frame position
    uint64_t length = 0;
    uint64_t maxFrames = ~uint64_t(0);
    bool buildIndex = false;
    bool firstPass = false;
  };
  struct MpegStreamParseResult {
    uint64_t skipped = 0;
    uint32_t frameCount = 0;
    uint32_t smallestLength = 0;
    uint32_t largestLength = 0;
    uint64_t resetAt = 0;  // frame position of the decoder's last reset
    uint32_t firstFrameLength = 0;
    uint64_t firstFramePos = 0;  // frame position of the first frame counted
    uint64_t lastFramePos = 0;
    uint64_t lastFrameEnd = 0;
    uint16_t lastPadding = 0;
    uint32_t firstBitRate = 0;
    bool bitRateChanged = false;
    struct Tag {
      uint64_t pos = 0;  // of the tag frame
      int32_t frames = 0;
      int32_t bytes = 0;  // from the tag frame's start; 0 when not given
    } tag;                // the Xing/Info tag that begins a first pass
  };
  enum class FrameVerdict { Counted, Ignored, Restart, EndPass };

  bool _AnalyzeMpegStream();
  bool _RunSecondPass(MpegStreamParseResult& result);
  bool _TagVouches(const MpegStreamParseResult::Tag& tag) const;
  bool _ParseMpegStream(const MpegStreamParseRequest& request, MpegStreamParseResult& result);
  void _NoteTag(MpegStreamParseResult& result) const;
  uint64_t _TagEndAfterFrames(uint64_t position, uint64_t passEnd);
  FrameVerdict _HandleParsedFrameResult(const MPEG::StreamInfo& info,
                                        const MpegStreamParseRequest& request,
                                        MpegStreamParseResult& result);
  void _SetupCodecParameters(const MPEG::StreamInfo& info);
  void _DescribeAverageBitRate();
  bool _BuildFrameIndex();
  bool _FinalSetDurSizeViaIndex();
  bool _IsIndexBuiltAndUsed() const;
  bool _CalculateStreamOffset(uint64_t frame, uint64_t& position) const;
  bool _FindFrameBoundary(uint64_t& position);
  uint32_t _CalculateBufferSize(uint64_t position, uint64_t end) const;
  bool _RefuelBuffer();
  bool _FillFrameBuffer(AudioBuffer& frame, uint64_t length);
  AudioBufferPtr _GetMpegAudioFrameViaScanner();
  AudioBufferPtr _GetMpegAudioFrameViaIndex();
  AudioBufferPtr _NewFrameBuffer(uint64_t bytes) const;
  AudioBufferPtr _TakeIndexedFrame(uint64_t length);
  AudioBufferPtr _TakeScannedFrame(const std::vector<uint8_t>& carried, uint64_t carriedStart);
  // The scanned frame at `at` copied out of the carried bytes and the read block; false when it
  // lies behind the reading point or is not whole there.
  bool _CopyScannedFrame(AudioBuffer& frame, uint64_t at, const std::vector<uint8_t>& carried,
                         uint64_t carriedStart);
  void _FinishFrame(AudioBuffer& frame);
  AudioBufferPtr _RaiseErrorStreaming();
  void _ResetReading(uint64_t position);
  bool _Ready() const;
  uint64_t _DataLength() const { return _streamEnd > _dataStart ? _streamEnd - _dataStart : 0; }
  // Seek to the frame position and read; false on any failure.
  bool _ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read);

  IAbstractFileReader& _reader;
  uint64_t _rangeStart;
  uint64_t _rangeSize;
  uint64_t _streamEnd;
  Mpeg1StreamIndexUsage _usage = IndexIfNeeded;
  std::unique_ptr<MPEG::Decoder> _decoder;
  uint16_t _version = 0;
  uint16_t _layer = 0;
  uint32_t _sampleRate = 0;
  uint32_t _frameSamples = 0;
  uint32_t _channels = 0;
  SeekMethod _seekMethod = SeekUnset;
  uint32_t _bitRate = 0;
  uint32_t _frameLength = 0;
  uint32_t _smallestFrame = 0;  // bytes, from the analysis or the index: how far the reservoir reaches
  uint64_t _dataStart = 0;
  std::shared_ptr<CodecParameters> _codecPars;
  AudioCodecType _codecType = AudioCodecUndefined;
  std::shared_ptr<AudioFormat> _frameFormat;
  uint64_t _frameCount = 0;
  uint64_t _sampleCount = 0;
  uint64_t _currentFrame = 0;
  uint64_t _decoderBase = 0;
  uint64_t _bufferPos = 0;
  uint64_t _nextReadPos = 0;
  // Bytes a resize adds stay uninitialised: every block is read over at once.
  struct UninitAllocator : std::allocator<uint8_t> {
    template <class U>
    struct rebind {
      using other = UninitAllocator;
    };
    void construct(uint8_t*) noexcept {}
    void construct(uint8_t* p, uint8_t v) noexcept { *p = v; }
  };
  std::vector<uint8_t, UninitAllocator> _readBuffer;
  uint64_t _consumed = 0;
  const uint8_t* _pending = nullptr;
  uint32_t _pendingSize = 0;
  bool _streamError = false;
  std::vector<uint64_t> _index;
};

}  // namespace media
