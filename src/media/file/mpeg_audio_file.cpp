/*
 * Serves a layer II or III file as one audio stream of coded frames and maps seek requests onto
 * the parser's sample positions. The constructor starts the base class's opening sequence, where
 * _SetupStreams must succeed before _FinalSetupAtOpenFile, which uses the parser unchecked. From
 * then on _parser, _streamIndex and _ended are shared state: reads advance the parser and may set
 * _ended, while a successful seek or a streaming start rewinds it and clears the flag. The public
 * seeks refuse a point at or past the end before the base class sees it.
 */
#include "media/file/mpeg_audio_file.h"

#include <algorithm>
#include <cmath>

#include "base/fsapi.h"
#include "media/file/internal/sample_grid.h"
#include "media/library_init.h"

namespace media {

using impl::AlignToGrid;
using impl::EffectivePosition;
using impl::GridPosition;

std::shared_ptr<IMediaFile> MpegV1AudioFile::CheckFileAndCreateFileObject(fs::IFile* file,
                                                                          const std::wstring& path,
                                                                          uint64_t fileSize, ReadAt) {
  // The extension is tested before a file object is built, so a file of another kind is turned
  // down without taking `file`.
  if (!IsFileExtEqual(L"MP3", path) && !IsFileExtEqual(L"MP2", path)) return nullptr;
  return _AcceptOrGiveBack<MpegV1AudioFile>(file, path, fileSize);
}

MpegV1AudioFile::MpegV1AudioFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize)
    : MediaFile(file, path, fileSize) {
  // An exception while opening ends as an unopened object. Dropping the parser also makes _Rate()
  // return 0, which the positioning methods treat as a refusal.
  try {
    _OpenMediaFile();
  } catch (...) {
    _ClearChannelsQueueMeta();
    _parser.reset();
    _opened = false;
  }
}

bool MpegV1AudioFile::_LocateMpegStreamData() {
  _region = MpegStreamRegion();
  return LocateMpegStreamData(*this, _fileSize, _region);
}

bool MpegV1AudioFile::_SetupStreams() {
  _parser.reset();
  // This index matches no stream, so after a failed setup the reads and seeks that compare against
  // it are refused.
  _streamIndex = ~uint64_t(0);
  _ended = false;
  if (!_LocateMpegStreamData()) return false;
  _parser = CreateMpeg1AudioStreamParser(*this, _region.offset, _region.size);
  if (!_parser->Setup(IndexIfNeeded) || (_parser->GetCodecType() != AudioCodecMP2 &&
                                         _parser->GetCodecType() != AudioCodecMP3) ||
      _parser->GetSampleRate() == 0 || _parser->GetNumChannels() == 0) {
    _parser.reset();
    return false;
  }
  const uint32_t rate = _parser->GetSampleRate();
  _streamIndex = _AddAudioStream(std::make_shared<AudioFormat>(_parser->GetCodecType(), rate,
                                                               _parser->GetNumChannels(),
                                                               _parser->GetCodecParameters()));
  auto& channel = *_audioStreams[_streamIndex];
  channel.readPosition = AudioPosition(SampleCounter(0), rate);
  channel.originDuration = AudioPosition(SampleCounter(int64_t(_parser->GetNumSamples())), rate);
  return true;
}

void MpegV1AudioFile::_FinalSetupAtOpenFile() { _parser->SetSamplePos(SampleCounter(0)); }

bool MpegV1AudioFile::_SetupAudioStreamingStart(uint64_t index) {
  _ended = false;
  return index == _streamIndex && _parser && _parser->SetSamplePos(SampleCounter(0));
}

AudioBufferPtr MpegV1AudioFile::_TryReadFileAudioData(uint64_t index) {
  // These early returns leave _ended alone: an empty buffer means the end only once the parser was
  // asked and had nothing.
  if (!_mediaQueue.IsEmpty() || !IsFileOpened() || index != _streamIndex || index >= _audioStreams.size() ||
      !_parser)
    return AudioBufferPtr();
  AudioBufferPtr frame = _parser->GetMpegAudioFrame();
  _ended = !frame;
  // The parser already stands behind the frame it returned. After the frame at 4608 of a 44.1 kHz
  // layer III file, readPosition is 5760.
  if (frame) _audioStreams[index]->readPosition = AudioPosition(SampleCounter(_parser->GetCurrentSamplePos()), _Rate());
  return frame;
}

// Positioned there, the parser would stand behind its last frame and the end unit would carry
// the preroll's start for a position.
bool MpegV1AudioFile::_AtOrPastTheEnd(const AudioPosition& position) {
  if (_streamIndex >= _audioStreams.size() || position.GetSampleRate() == 0) return false;
  // Aligning first puts both counts on the file's own sample grid. With a duration of 176400
  // samples, 176400 is refused and 176399 still passes.
  return _AlignMediaPosition(position).GetCount() >= _audioStreams[_streamIndex]->originDuration.GetCount();
}

bool MpegV1AudioFile::SetMediaPosition(double seconds) {
  // Turned into a sample as the file base does it.
  if (std::isfinite(seconds) && _AtOrPastTheEnd(AudioPosition::FromSecondsNearest(_Rate(), seconds))) return false;
  return MediaFile::SetMediaPosition(seconds);
}

bool MpegV1AudioFile::SetMediaPosition(const AudioPosition& position) {
  return !_AtOrPastTheEnd(position) && MediaFile::SetMediaPosition(position);
}

bool MpegV1AudioFile::SetMediaPosition(const VideoPosition& position) {
  // An invalid position skips the end check and is left to the base class to judge.
  return !(position.IsValid() && _AtOrPastTheEnd(GridPosition(_Rate(), position.GetSeconds()))) &&
         MediaFile::SetMediaPosition(position);
}

bool MpegV1AudioFile::_SetMediaPositionInternal(double seconds) {
  const uint32_t rate = _Rate();
  return rate != 0 && _ImplSetMediaPosition(GridPosition(rate, seconds));
}

bool MpegV1AudioFile::_SetMediaPosition(const AudioPosition& position) {
  const uint32_t rate = _Rate();
  if (rate == 0) return false;
  // `at` starts on the file's rate because _ImplSetMediaPosition refuses a position whose rate
  // differs from the duration's.
  AudioPosition at(SampleCounter(0), rate);
  return at.Set(position) && _ImplSetMediaPosition(at);
}

bool MpegV1AudioFile::_ImplSetMediaPosition(const AudioPosition& position) {
  if (!IsFileOpened() || !_parser || _streamIndex >= _audioStreams.size()) return false;
  auto& channel = *_audioStreams[_streamIndex];
  if (channel.originDuration.GetSampleRate() != position.GetSampleRate()) return false;
  const int64_t target = std::min(position.GetCount(), channel.originDuration.GetCount());
  // The parser moves before anything is recorded, so a failed seek leaves the channel's positions
  // and _ended as they were.
  if (!_parser->SetSamplePos(SampleCounter(target))) return false;
  channel.readPosition.Set(position);
  channel.streamingPosition.Set(position);
  _ended = false;
  return true;
}

double MpegV1AudioFile::_GetPrerollValue(double) {
  const uint32_t rate = _Rate();
  // A nonzero rate implies a parser, so no separate check is needed. A preroll of 3456 samples at
  // 44100 Hz gives about 0.078 s.
  return rate != 0 ? double(_parser->GetPrerollSamples()) / rate : 0;
}

double MpegV1AudioFile::_AlignMediaPosition(double seconds) { return AlignToGrid(_Rate(), seconds); }

AudioPosition MpegV1AudioFile::_AlignMediaPosition(const AudioPosition& position) {
  return AlignToGrid(_Rate(), position);
}

VideoPosition MpegV1AudioFile::_AlignMediaPosition(const VideoPosition& position) {
  return AlignToGrid(_Rate(), position);
}

bool MpegV1AudioFile::_GetEffectiveFileMediaPosition(double& seconds) const {
  return _parser && EffectivePosition(_Rate(), _parser->GetCurrentSamplePos(), seconds);
}

bool MpegV1AudioFile::_GetEffectiveFileMediaPosition(AudioPosition& position) const {
  return _parser && EffectivePosition(_Rate(), _parser->GetCurrentSamplePos(), position);
}

bool MpegV1AudioFile::_GetEffectiveFileMediaPosition(VideoPosition& position) const {
  return _parser && EffectivePosition(_Rate(), _parser->GetCurrentSamplePos(), position);
}

}  // namespace media
