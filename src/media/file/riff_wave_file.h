// riff_wave_file.h
//
// The reader of WAVE files: one audio stream, either linear PCM read straight from the data
// chunk in blocks of sample frames, or MPEG audio stored in the data chunk and handed out one
// coded frame per buffer (the stream's chain puts a decoder in front). What differs between
// the two lives in a codec part the file owns; everything else is the media-file base's.
//
//   auto file = media::RiffWaveAudioFile::CheckFileAndCreateFileObject(f, L"a.wav", size, {});
//   if (file) file->SetupAudioStreaming(0, pcm16, L"a");   // empty: refused, f is still ours
//
// One thread drives a file; every seek-and-read is bracketed by the file's Lock/Unlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/file/media_file.h"
#include "media/file/riff_wave_header.h"
#include "media/mpeg/mpeg_stream_parser.h"

namespace media {

class RiffWaveAudioFile;

// What the PCM and the MPEG data chunk need of their own.
class RiffWaveCodecSpecificPart {
 public:
  virtual ~RiffWaveCodecSpecificPart() = default;
  // Checks the header, adds the stream, sets its read position and origin duration.
  virtual bool Setup() = 0;
  virtual bool SetupStreaming() = 0;
  virtual bool SetAudioPosition(SampleCounter frame) = 0;
  // The next buffer in the stream's origin format; empty at the end or on failure.
  virtual AudioBufferPtr GetFileOriginalBuffer() = 0;
  virtual double GetPrerollValue() const = 0;
  virtual int64_t GetAudioPosition() const = 0;
  virtual uint32_t GetAudioPositionQuant() const = 0;

  uint64_t GetStreamIndex() const { return _streamIndex; }

 protected:
  explicit RiffWaveCodecSpecificPart(RiffWaveAudioFile& file) : _file(file) {}
  // The stream's channel when the file is open and the index names one; null otherwise.
  _MediaFile_AudioChannel_Impl* _Channel() const;

  RiffWaveAudioFile& _file;
  uint64_t _streamIndex = ~uint64_t(0);
};

class RiffWavePcmSpecificPart final : public RiffWaveCodecSpecificPart {
 public:
  explicit RiffWavePcmSpecificPart(RiffWaveAudioFile& file) : RiffWaveCodecSpecificPart(file) {}

  bool Setup() override;
  bool SetupStreaming() override;
  bool SetAudioPosition(SampleCounter frame) override;
  AudioBufferPtr GetFileOriginalBuffer() override;
  double GetPrerollValue() const override { return 0; }
  int64_t GetAudioPosition() const override;
  uint32_t GetAudioPositionQuant() const override { return 1; }

  // Frames present in the file: a data chunk may claim more than the file holds.
  int64_t GetFrameCount() const { return _frameCount; }

 private:
  uint32_t _sampleRate = 0;
  uint32_t _channels = 0;
  int64_t _samplePos = 0;
  uint32_t _frameBytes = 0;
  int64_t _frameCount = 0;
  PcmFormatInfo _pcm = {};
};

class RiffWaveMpeg1SpecificPart final : public RiffWaveCodecSpecificPart {
 public:
  explicit RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& file);
  ~RiffWaveMpeg1SpecificPart() override;

  bool Setup() override;
  bool SetupStreaming() override;
  bool SetAudioPosition(SampleCounter frame) override;
  AudioBufferPtr GetFileOriginalBuffer() override;
  double GetPrerollValue() const override;
  int64_t GetAudioPosition() const override;
  uint32_t GetAudioPositionQuant() const override;

 private:
  uint32_t _sampleRate = 0;
  uint32_t _channels = 0;
  AudioCodecType _codecType = AudioCodecUndefined;
  std::shared_ptr<IMpeg1AudioStreamParser> _parser;
};

class RiffWaveAudioFile : public MediaFile {
 public:
  using ReadAt = std::function<bool(uint64_t offset, void* buffer, uint64_t count)>;

  // The factory's entry: the opened file, or empty with `file` left open and still the caller's.
  static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                  uint64_t fileSize, ReadAt readAt);

  // Takes `file` and runs the opening sequence; IsOpened tells the outcome.
  RiffWaveAudioFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize,
                    const RIFF::AudioFileInfo& info);

  bool IsOpened() const { return _opened; }
  const RIFF::AudioFileInfo& GetHeader() const { return _info; }

  bool _ImplSetMediaPosition(const AudioPosition& position);
  uint32_t _GetOriginalAudioSampleFrequency() const;
  bool _GetEffectiveFileMediaPosition(double& seconds) const;
  bool _GetEffectiveFileMediaPosition(AudioPosition& position) const;
  bool _GetEffectiveFileMediaPosition(VideoPosition& position) const;

 protected:
  bool _SetupStreams() override;
  void _SetupMetadata() override {}
  void _FinalSetupAtOpenFile() override;
  bool _SetupAudioStreamingStart(uint64_t index) override;
  bool _SetupVideoStreamingStart(uint64_t) override { return true; }
  AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
  VideoBufferPtr _TryReadFileVideoData(uint64_t) override { return VideoBufferPtr(); }
  bool _IsStreamAtEnd(uint64_t index) override;
  bool _SetMediaPosition(const AudioPosition& position) override;
  bool _SetMediaPositionInternal(double seconds) override;
  double _GetPrerollValue(double) override { return _part ? _part->GetPrerollValue() : 0; }
  double _AlignMediaPosition(double seconds) override;
  AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
  VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

 private:
  friend class RiffWaveCodecSpecificPart;
  friend class RiffWavePcmSpecificPart;
  friend class RiffWaveMpeg1SpecificPart;

  // The stream's origin rate, or 0 when there is no part or no stream.
  uint32_t _OriginRate() const;
  // Seeks to `offset` and reads up to `count` bytes under Lock/Unlock.
  bool _ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t& read);

  RIFF::AudioFileInfo _info;
  std::shared_ptr<RiffWaveCodecSpecificPart> _part;
  bool _ended = false;  // the part gave nothing although the merge wanted more
};

}  // namespace media
