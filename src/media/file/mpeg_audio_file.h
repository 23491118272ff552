// mpeg_audio_file.h
//
// The reader of bare MPEG audio files (.mp3, .mp2: layer II and III, MPEG-1, 2 and 2.5 rates).
// The tags at both ends are measured off, the bytes between go to the MPEG stream parser, and
// the one audio stream is handed out one coded frame per buffer (the stream's chain puts a
// decoder in front). Tag contents are not read: the metadata stays empty.
//
//   auto file = media::MpegV1AudioFile::CheckFileAndCreateFileObject(f, L"a.mp3", size, {});
//   if (file) file->SetupAudioStreaming(0, pcm16, L"a");   // empty: refused, f is still ours
//
// One thread drives a file; every seek-and-read is bracketed by the file's Lock/Unlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/file/media_file.h"
#include "media/mpeg/mpeg_stream_parser.h"
#include "media/mpeg/mpeg_tags.h"

namespace media {

class MpegV1AudioFile : public MediaFile {
 public:
  using ReadAt = std::function<bool(uint64_t offset, void* buffer, uint64_t count)>;

  // The factory's entry: the opened file, or empty with `file` left open and still the caller's.
  static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                  uint64_t fileSize, ReadAt readAt);

  // Takes `file` and runs the opening sequence; IsOpened tells the outcome.
  MpegV1AudioFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize);

  // A point at or past the end is refused, as the WAVE reader refuses it.
  bool SetMediaPosition(double seconds) override;
  bool SetMediaPosition(const AudioPosition& position) override;
  bool SetMediaPosition(const VideoPosition& position) override;

  bool IsOpened() const { return _opened; }
  // Where the stream lies between the tags.
  const MpegStreamRegion& GetStreamRegion() const { return _region; }

  bool _LocateMpegStreamData();
  bool _ImplSetMediaPosition(const AudioPosition& position);
  uint32_t _GetOriginalAudioSampleFrequency() const { return _Rate(); }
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
  bool _IsStreamAtEnd(uint64_t index) override { return _ended && index == _streamIndex; }
  bool _SetMediaPosition(const AudioPosition& position) override;
  bool _SetMediaPositionInternal(double seconds) override;
  double _GetPrerollValue(double) override;
  double _AlignMediaPosition(double seconds) override;
  AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
  VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

 private:
  uint32_t _Rate() const { return _parser ? _parser->GetSampleRate() : 0; }
  bool _AtOrPastTheEnd(const AudioPosition& position);

  std::shared_ptr<IMpeg1AudioStreamParser> _parser;
  uint64_t _streamIndex = ~uint64_t(0);
  MpegStreamRegion _region;
  bool _ended = false;  // the parser gave nothing although the merge wanted more
};

}  // namespace media
