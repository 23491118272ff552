/*
 * Reads a WAVE file as one audio stream: the header's audio type picks a codec part, PCM or MPEG
 * audio, and the file passes seeks and reads on to it. On opening, _SetupStreams creates the part,
 * whose Setup checks the header and adds the stream; the part's index and channel are usable only
 * after that. A read goes from _TryReadFileAudioData to the part, and an empty answer raises
 * _ended until a seek or a new streaming start clears it. The part's own position and the
 * channel's readPosition describe the same stream, so a seek moves the part first and the channel
 * after it.
 */
#include "media/file/riff_wave_file.h"

#include <algorithm>
#include <limits>

#include "base/fsapi.h"
#include "media/file/internal/sample_grid.h"
#include "media/library_init.h"

namespace media {

using impl::AlignToGrid;
using impl::EffectivePosition;
using impl::GridPosition;

// ---- Codec parts ---------------------------------------------------------------------------

_MediaFile_AudioChannel_Impl* RiffWaveCodecSpecificPart::_Channel() const {
  // The channel is looked up on every call, so no pointer is kept while the stream list changes.
  // Until Setup has added the stream, _streamIndex is all ones and fails the size check.
  if (!_file.IsFileOpened() || _streamIndex >= _file._audioStreams.size()) return nullptr;
  return _file._audioStreams[_streamIndex].get();
}

// The codec type and the zero fields are checked before _AddAudioStream, so a refused layout adds
// no stream. _streamIndex must be stored before _Channel is asked for the new channel.
bool RiffWavePcmSpecificPart::Setup() {
  const RIFF::AudioFileInfo& info = _file._info;
  _sampleRate = info.GetSampleRate();
  _channels = info.GetNumChannels();
  _samplePos = 0;
  _frameBytes = info.GetSampleUnitAlignBytes();
  // _frameBytes is a divisor in GetFileOriginalBuffer, so a zero must be refused here.
  if (_sampleRate == 0 || _channels == 0 || _frameBytes == 0) return false;
  _frameCount = int64_t(info.GetAudioSizeInSamples());
  const AudioCodecType type = GetCodecTypeForRiff(info);
  if (!IsPcmAudioType(type)) return false;
  _pcm = GetPcmFormatInfo(type);
  _streamIndex = _file._AddAudioStream(std::make_shared<AudioFormat>(type, _sampleRate, _channels, nullptr));
  auto* channel = _Channel();
  if (!channel) return false;
  channel->readPosition = AudioPosition(SampleCounter(0), _sampleRate);
  channel->originDuration = AudioPosition(SampleCounter(_frameCount), _sampleRate);
  return true;
}

bool RiffWavePcmSpecificPart::SetupStreaming() {
  _samplePos = 0;
  return true;
}

// Valid frames run from 0 to _frameCount - 1: with 88200 frames, 88199 is accepted and 88200 is
// refused. A refusal leaves _samplePos alone.
bool RiffWavePcmSpecificPart::SetAudioPosition(SampleCounter frame) {
  if (!_file.IsFileOpened() || frame < 0 || int64_t(frame) >= _frameCount) return false;
  _samplePos = frame;
  return true;
}

int64_t RiffWavePcmSpecificPart::GetAudioPosition() const { return _file.IsFileOpened() ? _samplePos : 0; }

// What is left is worked out from the channel's readPosition, but the file offset from _samplePos.
// Both advance by the same number of frames at the end, and a change that moves only one would
// read the wrong bytes or stop at the wrong place.
AudioBufferPtr RiffWavePcmSpecificPart::GetFileOriginalBuffer() {
  auto* channel = _Channel();
  if (!channel || !channel->sourceFormat) return AudioBufferPtr();
  const int64_t remaining = channel->originDuration.GetCount() - channel->readPosition.GetCount();
  if (remaining <= 0) return AudioBufferPtr();
  uint64_t size = channel->bufferSampleSize;
  // A channel without a block size of its own takes the file's default, and 4096 frames if that is
  // zero too.
  if (size == 0) size = _file._defaultBufferSize != 0 ? _file._defaultBufferSize : 4096;
  // One read moves at most 4 GiB.
  size = std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max() / _frameBytes);
  // The last block is cut to what is left: 10000 frames in blocks of 4096 give 4096, 4096 and
  // 1808.
  const int64_t count = std::min<int64_t>(int64_t(size), remaining);
  AudioBufferPtr buffer = AudioBuffer::Allocate(channel->sourceFormat, SampleCounter(count));
  if (!buffer || !buffer->GetMemoryPtr()) return buffer;
  uint32_t read = 0;
  // The product is taken in 64 bits, as data may lie beyond 4 GiB. With data at byte 44 and 4-byte
  // frames, frame 4096 starts at 44 + 16384 = 16428.
  const uint64_t offset = _file._info.GetDataOffset() + uint64_t(_samplePos) * _frameBytes;
  if (!_file._ReadAt(offset, buffer->GetMemoryPtr(), uint32_t(buffer->GetDataSize()), read))
    return AudioBufferPtr();
  // A file cut while open gives fewer bytes: hand out the whole frames that came, never
  // bytes that were not read.
  const int64_t got = read / _frameBytes;
  // Less than one whole frame counts as the end, and neither position moves.
  if (got == 0) return AudioBufferPtr();
  if (got < count) buffer->SetDataBufferSize(uint64_t(got) * _frameBytes, false);
  // The buffer is stamped before readPosition advances, so it carries the position of its first
  // frame.
  buffer->SetAudioPosition(channel->readPosition);
  channel->readPosition = channel->readPosition + SampleCounter(got);
  _samplePos += got;
  return buffer;
}

// Only gathers header values and creates the parser; whether they can be used is decided in Setup,
// which can report failure.
RiffWaveMpeg1SpecificPart::RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& file) : RiffWaveCodecSpecificPart(file) {
  const RIFF::AudioFileInfo& info = file._info;
  _sampleRate = info.GetSampleRate();
  _channels = info.GetNumChannels();
  _codecType = GetCodecTypeForRiff(info);
  // The parser sees only the bytes the file holds, whatever the chunk claims.
  const uint64_t offset = info.GetDataOffset();
  // The comparison keeps the unsigned subtraction from wrapping to a huge size when the data
  // offset lies at or past the end of the file.
  const uint64_t present = file._fileSize > offset ? file._fileSize - offset : 0;
  _parser = CreateMpeg1AudioStreamParser(file, offset, std::min(info.GetDataSize(), present));
}

RiffWaveMpeg1SpecificPart::~RiffWaveMpeg1SpecificPart() {
  if (_parser) _parser->Cleanup();
}

// The stream is added only once the parser has been set up and its channel count and rate agree
// with the header. A header that says 48000 over frames of 44100 is refused.
bool RiffWaveMpeg1SpecificPart::Setup() {
  if (_sampleRate == 0 || _channels == 0 || !_parser) return false;
  if (_codecType != AudioCodecMP2 && _codecType != AudioCodecMP3) return false;
  if (!_parser->Setup(IndexIfNeeded)) return false;
  if (_parser->GetNumChannels() != _channels || _parser->GetSampleRate() != _sampleRate) return false;
  _streamIndex = _file._AddAudioStream(
      std::make_shared<AudioFormat>(_codecType, _sampleRate, _channels, _parser->GetCodecParameters()));
  auto* channel = _Channel();
  if (!channel) return false;
  channel->readPosition = AudioPosition(SampleCounter(0), _sampleRate);
  // The duration comes from the parser's sample count, since the size of a coded chunk does not
  // give it directly.
  channel->originDuration = AudioPosition(SampleCounter(int64_t(_parser->GetNumSamples())), _sampleRate);
  return true;
}

bool RiffWaveMpeg1SpecificPart::SetupStreaming() { return _parser && _parser->SetSamplePos(SampleCounter(0)); }

bool RiffWaveMpeg1SpecificPart::SetAudioPosition(SampleCounter frame) {
  return _Channel() && _parser && _parser->SetSamplePos(frame);
}

// The parser keeps the position in the data, so readPosition is copied from it after each frame
// instead of being counted up here. Without a frame it stays where it was.
AudioBufferPtr RiffWaveMpeg1SpecificPart::GetFileOriginalBuffer() {
  auto* channel = _Channel();
  if (!channel || !_parser) return AudioBufferPtr();
  AudioBufferPtr frame = _parser->GetMpegAudioFrame();
  if (frame) channel->readPosition = AudioPosition(SampleCounter(_parser->GetCurrentSamplePos()), _sampleRate);
  return frame;
}

double RiffWaveMpeg1SpecificPart::GetPrerollValue() const {
  return _parser && _sampleRate != 0 ? double(_parser->GetPrerollSamples()) / _sampleRate : 0;
}

int64_t RiffWaveMpeg1SpecificPart::GetAudioPosition() const {
  return _Channel() && _parser ? _parser->GetCurrentSamplePos() : 0;
}

// Positions move in steps of a coded frame here, where the PCM part answers 1. The fallback is
// also 1, so the step is not zero when there is no channel or parser.
uint32_t RiffWaveMpeg1SpecificPart::GetAudioPositionQuant() const {
  return _Channel() && _parser ? _parser->GetFrameSamples() : 1;
}

// ---- The file ------------------------------------------------------------------------------

std::shared_ptr<IMediaFile> RiffWaveAudioFile::CheckFileAndCreateFileObject(fs::IFile* file,
                                                                            const std::wstring& path,
                                                                            uint64_t fileSize, ReadAt) {
  // The extension is tested before the header, so a file with another name is turned away without
  // being read.
  if (!IsFileExtEqual(L"WAV", path)) return nullptr;
  RIFF::AudioFileInfo info;
  if (!info.Setup(file)) return nullptr;
  return _AcceptOrGiveBack<RiffWaveAudioFile>(file, path, fileSize, info);
}

// _OpenMediaFile calls back into this class's overrides, which works because the base and _info
// are already built. An exception ends here as a file that is not opened, so callers must ask
// IsOpened.
RiffWaveAudioFile::RiffWaveAudioFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize,
                                     const RIFF::AudioFileInfo& info)
    : MediaFile(file, path, fileSize), _info(info) {
  try {
    _OpenMediaFile();
  } catch (...) {
    _ClearChannelsQueueMeta();
    _part.reset();
    _opened = false;
  }
}

// The part is stored in _part before its Setup runs and dropped again if that fails, so a part
// that stays has passed its checks.
bool RiffWaveAudioFile::_SetupStreams() {
  _part.reset();
  _ended = false;
  switch (_info.GetAudioType()) {
    case RIFF::AudioTypePcm: _part = std::make_shared<RiffWavePcmSpecificPart>(*this); break;
    // Both MPEG types share one part; its Setup then accepts only the MP2 and MP3 codec types.
    case RIFF::AudioTypeMpegLayer12:
    case RIFF::AudioTypeMpegLayer3: _part = std::make_shared<RiffWaveMpeg1SpecificPart>(*this); break;
    default: return false;
  }
  if (_part->Setup()) return true;
  _part.reset();
  return false;
}

void RiffWaveAudioFile::_FinalSetupAtOpenFile() {
  uint64_t at = 0;
  SetFilePointer(_info.GetDataOffset(), 0, at);
}

bool RiffWaveAudioFile::_SetupAudioStreamingStart(uint64_t) {
  _ended = false;
  return _part && _part->SetupStreaming();
}

// _ended changes only when the part was really asked. A return because the queue still holds
// units, or because the index is another stream's, says nothing about the end and leaves the flag
// alone.
AudioBufferPtr RiffWaveAudioFile::_TryReadFileAudioData(uint64_t index) {
  if (!_mediaQueue.IsEmpty() || !_part || index != _part->GetStreamIndex() || index >= _audioStreams.size())
    return AudioBufferPtr();
  AudioBufferPtr buffer = _part->GetFileOriginalBuffer();
  _ended = !buffer;
  return buffer;
}

bool RiffWaveAudioFile::_IsStreamAtEnd(uint64_t index) {
  return _ended && _part && index == _part->GetStreamIndex();
}

// Zero serves the callers as the sign that there is no stream to position.
uint32_t RiffWaveAudioFile::_OriginRate() const {
  if (!_part || _part->GetStreamIndex() >= _audioStreams.size()) return 0;
  const auto& format = _audioStreams[_part->GetStreamIndex()]->originFormat;
  return format ? format->GetSampleFrequency() : 0;
}

bool RiffWaveAudioFile::_SetMediaPositionInternal(double seconds) {
  const uint32_t rate = _OriginRate();
  return rate != 0 && _ImplSetMediaPosition(GridPosition(rate, seconds));
}

// The position is first carried over to the stream's own rate, because _ImplSetMediaPosition
// refuses one at a different rate.
bool RiffWaveAudioFile::_SetMediaPosition(const AudioPosition& position) {
  const uint32_t rate = _OriginRate();
  if (rate == 0) return false;
  AudioPosition at(SampleCounter(0), rate);
  return at.Set(position) && _ImplSetMediaPosition(at);
}

// The part is asked first and the channel's positions change only if it agrees, so a refused seek
// leaves reading where it was. A target past the end is cut to the duration, which the PCM part
// refuses: of 88200 frames, 88205 becomes 88200 and fails.
bool RiffWaveAudioFile::_ImplSetMediaPosition(const AudioPosition& position) {
  if (_OriginRate() == 0) return false;
  auto& channel = *_audioStreams[_part->GetStreamIndex()];
  if (channel.originDuration.GetSampleRate() != position.GetSampleRate()) return false;
  const int64_t target = std::min(position.GetCount(), channel.originDuration.GetCount());
  if (!_part->SetAudioPosition(SampleCounter(target))) return false;
  channel.readPosition.Set(position);
  channel.streamingPosition.Set(position);
  _ended = false;
  return true;
}

double RiffWaveAudioFile::_AlignMediaPosition(double seconds) { return AlignToGrid(_OriginRate(), seconds); }

AudioPosition RiffWaveAudioFile::_AlignMediaPosition(const AudioPosition& position) {
  return AlignToGrid(_OriginRate(), position);
}

VideoPosition RiffWaveAudioFile::_AlignMediaPosition(const VideoPosition& position) {
  return _part ? AlignToGrid(_info.GetSampleRate(), position) : position;
}

uint32_t RiffWaveAudioFile::_GetOriginalAudioSampleFrequency() const { return _OriginRate(); }

// The answer comes from the part, not from the position that was asked for. The two can differ for
// MPEG audio, where a seek to sample 5000 lands on the frame starting at 4608.
bool RiffWaveAudioFile::_GetEffectiveFileMediaPosition(double& seconds) const {
  return _part && EffectivePosition(_info.GetSampleRate(), _part->GetAudioPosition(), seconds);
}

bool RiffWaveAudioFile::_GetEffectiveFileMediaPosition(AudioPosition& position) const {
  return _part && EffectivePosition(_info.GetSampleRate(), _part->GetAudioPosition(), position);
}

bool RiffWaveAudioFile::_GetEffectiveFileMediaPosition(VideoPosition& position) const {
  return _part && EffectivePosition(_info.GetSampleRate(), _part->GetAudioPosition(), position);
}

// The seek and the read share one lock, so the file pointer cannot be moved between them by
// another holder of it. The outcome is kept in ok so that Unlock runs after a failure too. Fewer
// bytes than asked for need not be a failure; the caller has to go by read.
bool RiffWaveAudioFile::_ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t& read) {
  Lock();
  uint64_t at = 0;
  const bool ok = SetFilePointer(offset, 0, at) && at == offset && ReadRawFileBytes(buffer, count, read);
  Unlock();
  return ok;
}

}  // namespace media
