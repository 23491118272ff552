#include "media/mpeg/mpeg_stream_parser.h"

#include <algorithm>
#include <cstring>

#include "base/fsapi.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/library_init.h"
#include "media/mpeg/mpeg_decoder.h"
#include "media/mpeg/mpeg_tags.h"

namespace media {

namespace {

constexpr uint64_t kBlockBytes = 16384;
constexpr uint64_t kPassFrames = 100;
constexpr unsigned kMaxNeedMoreInRow = 50;
// Zeros in a row that still leave the search going: far more than any padding or gap seen, few
// enough that a file of nothing but zeros is refused after a few milliseconds.
constexpr uint64_t kMaxZerosInRow = 16 << 20;
constexpr uint64_t kNoLimit = ~uint64_t(0);

// a × b × c / d / e in 128 bits: byte offsets from frame counts must not wrap on long streams.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  using u128 = unsigned __int128;
  const u128 v = u128(a) * b * c / d / e;
  return v > u128(kNoLimit) ? kNoLimit : uint64_t(v);
}

class ReaderLock {
 public:
  explicit ReaderLock(IAbstractFileReader& reader) : _reader(reader) { _reader.Lock(); }
  ~ReaderLock() { _reader.Unlock(); }

 private:
  IAbstractFileReader& _reader;
};

}  // namespace

std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader,
                                                                      uint64_t rangeStart,
                                                                      uint64_t rangeSize) {
  return std::make_shared<Mpeg1AudioStreamParser>(reader, rangeStart, rangeSize);
}

Mpeg1AudioStreamParser::Mpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t rangeStart,
                                               uint64_t rangeSize)
    : _reader(reader),
      _rangeStart(rangeStart),
      _rangeSize(rangeSize),
      _streamEnd(rangeSize),
      _decoder(MPEG::Decoder::Create(nullptr)) {}

Mpeg1AudioStreamParser::~Mpeg1AudioStreamParser() = default;

// ---- Set-up ---------------------------------------------------------------------------------

bool Mpeg1AudioStreamParser::Setup(Mpeg1StreamIndexUsage usage) {
  if (_sampleRate != 0) Cleanup();
  // A repeated set-up measures the whole range again and never reuses an older index.
  _streamEnd = _rangeSize;
  _index.clear();
  uint32_t none;
  if (!_reader.IsFileOpened() || _streamEnd == 0 || !_decoder || !_ReadAt(0, nullptr, 0, none)) {
    Cleanup();
    return false;
  }
  _usage = usage;
  _decoder->ResetDecoder(false);
  if (!_AnalyzeMpegStream() || !_ReadAt(0, nullptr, 0, none)) {
    Cleanup();
    return false;
  }
  _currentFrame = 0;
  _ResetReading(0);
  _frameFormat = std::make_shared<AudioFormat>();
  _frameFormat->Setup(_codecType, _sampleRate, _channels, _codecPars);
  return true;
}

void Mpeg1AudioStreamParser::Cleanup() {
  _version = _layer = 0;
  _sampleRate = _frameSamples = _channels = 0;
  _seekMethod = SeekUnset;
  _bitRate = _frameLength = 0;
  _smallestFrame = 0;
  _dataStart = 0;
  _codecPars.reset();
  _codecType = AudioCodecUndefined;
  _frameFormat.reset();
  _frameCount = _sampleCount = 0;
  _currentFrame = 0;
  _decoderBase = _bufferPos = _nextReadPos = 0;
  _readBuffer.clear();
  _consumed = 0;
  _pending = nullptr;
  _pendingSize = 0;
  _streamError = false;
  // The decoder may read the read block in place: it must not outlive it.
  if (_decoder) _decoder->ResetDecoder(false);
}

bool Mpeg1AudioStreamParser::_AnalyzeMpegStream() {
  MpegStreamParseResult result;
  MpegStreamParseRequest first;
  first.length = _streamEnd;
  first.maxFrames = _usage == AlwaysIndex ? kNoLimit : kPassFrames;
  first.buildIndex = _usage == AlwaysIndex;
  first.firstPass = true;
  if (!_ParseMpegStream(first, result)) return false;
  _dataStart = result.firstFramePos;
  if (_dataStart >= _streamEnd) return false;
  // One frame leaves no second frame to measure by: it is its own smallest and largest.
  if (result.smallestLength == 0) result.smallestLength = result.largestLength = result.firstFrameLength;
  const MpegStreamParseResult::Tag tag = result.tag;
  // The length is the frames found: a stream the first pass saw whole is counted, a longer one
  // is taken from its bytes only where its tag vouches for them (junk inside would count too).
  const bool whole = !result.bitRateChanged && result.frameCount < first.maxFrames;
  // The first pass counted from 0; later passes count from the data start.
  uint64_t lastPassBase = 0;
  bool indexBuilt = _usage == AlwaysIndex;

  if (!indexBuilt && !result.bitRateChanged && !whole) {
    lastPassBase = _dataStart;
    if (!_RunSecondPass(result)) {
      if (result.frameCount > 0 || _usage == NoIndex || !_BuildFrameIndex()) return false;
      indexBuilt = true;
    }
  }

  if (result.bitRateChanged) {
    if (_usage == NoIndex) return false;
    _seekMethod = SeekByIndex;
    _frameLength = 1;
    _bitRate = 1;
    if (!indexBuilt && !_BuildFrameIndex()) return false;
    if (!_FinalSetDurSizeViaIndex()) return false;
    _DescribeAverageBitRate();
    return true;
  }

  if (result.frameCount > 0) _streamEnd = std::min(_streamEnd, lastPassBase + result.lastFrameEnd);
  _frameLength = result.smallestLength;
  _smallestFrame = result.smallestLength;
  if (result.smallestLength < result.largestLength) {
    _seekMethod = SeekByBitRate;
    const uint64_t frameBytes = uint64_t(_bitRate) * _frameSamples / 8;
    _frameCount = MulDiv(_streamEnd + 1 - _dataStart, _sampleRate, 1, frameBytes * 1000, 1);
  } else {
    _seekMethod = result.lastPadding ? SeekFixedPadded : SeekFixed;
    _frameCount = (_streamEnd - _dataStart) / _frameLength;
  }
  const bool vouched = !whole && _TagVouches(tag);
  if (whole) _frameCount = result.frameCount;
  if (vouched) _frameCount = uint64_t(tag.frames);
  // Otherwise the frames are indexed; a short stream too, so that every frame, the last as well,
  // is found by its position.
  if (!indexBuilt && _usage != NoIndex && !vouched) {
    if (!_BuildFrameIndex()) return false;
    indexBuilt = true;
  }
  if (indexBuilt) return _FinalSetDurSizeViaIndex();
  _sampleCount = _frameCount * _frameSamples;
  return true;
}

// The Xing/Info tag that began the stream names the bytes from its own frame to the end of the
// last: when they are the bytes measured and its frame count agrees with them, nothing but
// frames lies between.
bool Mpeg1AudioStreamParser::_TagVouches(const MpegStreamParseResult::Tag& tag) const {
  if (tag.frames <= 0 || tag.bytes <= 0 || tag.pos + uint64_t(tag.bytes) != _streamEnd) return false;
  const uint64_t frames = uint64_t(tag.frames);
  return frames + 1 >= _frameCount && frames <= _frameCount + 1;
}

// Measures the stream's tail, about the last 100 frames.
bool Mpeg1AudioStreamParser::_RunSecondPass(MpegStreamParseResult& result) {
  const uint64_t estimate = _streamEnd * 2 / (uint64_t(result.smallestLength) + result.largestLength);
  const uint64_t n = estimate > 2 * kPassFrames ? estimate - kPassFrames : kPassFrames;
  const uint64_t offset = result.smallestLength == result.largestLength
                              ? MulDiv(n, result.smallestLength, 1, 1, 1)
                              : MulDiv(n, _bitRate, 1000ull * _frameSamples, _sampleRate, 8);
  const uint64_t dataLength = _DataLength();
  const uint64_t tail = kPassFrames * result.smallestLength;
  // Junk before the frames can make the data shorter than the tail: start at 0 then.
  const uint64_t tailStart = dataLength > tail ? dataLength - tail : 0;
  MpegStreamParseRequest second;
  second.start = std::max(offset, tailStart);
  second.length = second.start < dataLength ? dataLength - second.start : 0;
  second.maxFrames = kPassFrames;
  return _ParseMpegStream(second, result);
}

bool Mpeg1AudioStreamParser::_BuildFrameIndex() {
  MpegStreamParseRequest request;
  request.length = _DataLength();
  request.buildIndex = true;
  MpegStreamParseResult result;
  return _ParseMpegStream(request, result);
}

bool Mpeg1AudioStreamParser::_FinalSetDurSizeViaIndex() {
  if (_index.empty()) {
    _frameCount = 0;
    return false;
  }
  _frameCount = _index.size() - 1;
  _sampleCount = _frameCount * _frameSamples;
  _streamEnd = std::min(_streamEnd, _dataStart + _index.back());
  _smallestFrame = 0;
  for (size_t i = 1; i < _index.size(); ++i) {
    const uint64_t bytes = _index[i] - _index[i - 1];
    if (bytes != 0 && (_smallestFrame == 0 || bytes < _smallestFrame)) _smallestFrame = uint32_t(bytes);
  }
  return true;
}

bool Mpeg1AudioStreamParser::_IsIndexBuiltAndUsed() const {
  return !_index.empty() && _index.size() >= _frameCount;
}

// ---- One analysis pass ----------------------------------------------------------------------

bool Mpeg1AudioStreamParser::_ParseMpegStream(const MpegStreamParseRequest& request,
                                              MpegStreamParseResult& result) {
  if (!_decoder) return false;
  const uint64_t dataLength = _DataLength();
  if (request.buildIndex && (request.start != 0 || request.length < dataLength)) return false;
  const uint64_t passEnd = request.start + std::min(request.length, dataLength - std::min(request.start, dataLength));
  std::vector<uint8_t> block(kBlockBytes);
  auto fail = [&] {
    if (request.buildIndex) _index.clear();
    return false;
  };
  result.skipped = 0;
  for (bool restart = true; restart;) {
    restart = false;
    _decoder->ResetDecoder(false);
    if (request.buildIndex) _index.clear();
    result.resetAt = request.start + result.skipped;
    result.frameCount = 0;
    result.firstFrameLength = 0;
    result.firstFramePos = 0;
    result.lastFramePos = result.lastFrameEnd = 0;
    if (request.firstPass) {
      result.smallestLength = result.largestLength = 0;
      result.lastPadding = 0;
      result.firstBitRate = 0;
      result.bitRateChanged = false;
      result.tag = {};
    }
    unsigned needMoreInRow = 0;
    uint64_t zerosInRow = 0;
    bool done = false;
    for (uint64_t pos = result.resetAt; !done && !restart && pos < passEnd;) {
      uint32_t got = 0;
      if (!_ReadAt(pos, block.data(), _CalculateBufferSize(pos, passEnd), got) || got == 0) break;
      // Zeros (a file's padding, a gap between joined files) may run much longer than other junk
      // before the search gives up; what follows a gap is a stream of its own.
      const bool zeros = std::all_of(block.begin(), block.begin() + got, [](uint8_t b) { return b == 0; });
      if (!zeros && zerosInRow >= kBlockBytes) {
        _decoder->ResetDecoder(false);
        result.resetAt = pos;
      }
      zerosInRow = zeros ? zerosInRow + got : 0;
      pos += got;
      for (int code = _decoder->SkipFrame(block.data(), got);; code = _decoder->SkipFrame(nullptr, 0)) {
        if (code == MPEG::kNeedMore) {
          // A long run without a frame: junk before any frame is no stream, junk after the
          // frames ends the stream at the last frame found.
          if (!zeros) ++needMoreInRow;
          const bool exhausted = needMoreInRow >= kMaxNeedMoreInRow || zerosInRow >= kMaxZerosInRow;
          if (exhausted && result.frameCount == 0) return fail();
          // The first block without a frame: a joined file's ID3v2 tag is passed over whole.
          if (needMoreInRow == 2 && result.frameCount > 0) {
            if (const uint64_t after = _TagEndAfterFrames(result.lastFrameEnd, passEnd); after != 0) {
              _decoder->ResetDecoder(false);
              result.resetAt = pos = after;
              needMoreInRow = 0;
              break;
            }
          }
          done = exhausted || (!request.buildIndex && result.frameCount >= request.maxFrames);
          break;
        }
        needMoreInRow = 0;
        if (code == MPEG::kFailure) return fail();
        if (code == MPEG::kTagFrame && request.firstPass && result.frameCount == 0) _NoteTag(result);
        if (code != MPEG::kOk) continue;
        const FrameVerdict verdict = _HandleParsedFrameResult(*_decoder->GetInfo(), request, result);
        restart = verdict == FrameVerdict::Restart;
        done = verdict == FrameVerdict::EndPass;
        if (restart || done) break;
      }
    }
  }
  if (result.frameCount == 0) return fail();
  if (request.buildIndex) _index.push_back(result.lastFrameEnd - result.firstFramePos);
  return true;
}

void Mpeg1AudioStreamParser::_NoteTag(MpegStreamParseResult& result) const {
  const MPEG::VbrTagData& tag = *_decoder->GetVbrTagData();
  result.tag.pos = result.resetAt + uint64_t(_decoder->GetInfo()->currentHeaderOffset);
  result.tag.frames = (tag.flags & 1) ? tag.frames : 0;
  result.tag.bytes = (tag.flags & 2) ? tag.bytes : 0;
}

// Where an ID3v2 tag that starts at the frame position ends, when it ends inside the pass; 0
// otherwise.
uint64_t Mpeg1AudioStreamParser::_TagEndAfterFrames(uint64_t position, uint64_t passEnd) {
  uint8_t header[kId3v2HeaderBytes];
  uint32_t got = 0;
  if (!_ReadAt(position, header, sizeof header, got) || got != sizeof header) return 0;
  const uint64_t size = Id3v2TagBytes(header);
  return size != 0 && position + size < passEnd ? position + size : 0;
}

Mpeg1AudioStreamParser::FrameVerdict Mpeg1AudioStreamParser::_HandleParsedFrameResult(
    const MPEG::StreamInfo& info, const MpegStreamParseRequest& request, MpegStreamParseResult& result) {
  if (info.sampleRate == 0 || info.bitRate == 0 || info.frameBytes == 0) return FrameVerdict::Ignored;
  const uint64_t offset = uint64_t(info.currentHeaderOffset);
  const uint64_t at = result.resetAt + offset;
  if (result.frameCount == 0) {
    if (request.firstPass) {
      _version = info.version;
      _layer = info.layer;
      _sampleRate = info.sampleRate;
      _bitRate = info.bitRate;
      _frameSamples = info.samplesPerFrame;
      _channels = info.channels;
      result.firstBitRate = info.bitRate;
      _SetupCodecParameters(info);
    } else if (!request.buildIndex &&
               (info.layer != _layer || info.sampleRate != _sampleRate || info.channels != _channels)) {
      // Every start before this header finds it again: move past it at once.
      result.skipped = at + 1 - request.start;
      return FrameVerdict::Restart;
    }
    result.firstFrameLength = info.frameBytes;
    result.firstFramePos = at;
  } else {
    if (result.frameCount == 1 && request.start == 0 && !request.buildIndex &&
        at != result.firstFramePos + result.firstFrameLength) {
      // Two frames must chain for a start to count.
      result.skipped = result.firstFramePos + 1 - request.start;
      return FrameVerdict::Restart;
    }
    if (result.smallestLength == 0 || (request.firstPass && result.frameCount == 1)) {
      // The first frame counts too: a fixed length that it lacks would misplace every seek.
      result.smallestLength = std::min(result.firstFrameLength, info.frameBytes);
      result.largestLength = std::max(result.firstFrameLength, info.frameBytes);
    } else {
      result.smallestLength = std::min(result.smallestLength, info.frameBytes);
      result.largestLength = std::max(result.largestLength, info.frameBytes);
    }
    if (info.bitRate != result.firstBitRate) {
      result.bitRateChanged = true;
      if (!request.buildIndex) return FrameVerdict::EndPass;
    }
  }
  ++result.frameCount;
  result.lastPadding = info.paddingBytes;
  result.lastFramePos = at;
  result.lastFrameEnd = at + info.frameBytes;
  if (request.buildIndex) _index.push_back(at - result.firstFramePos);
  return FrameVerdict::Counted;
}

// A stream whose bit rate varies is described by its average, not by its first frame's.
void Mpeg1AudioStreamParser::_DescribeAverageBitRate() {
  Mpeg1AudioCodecParameters* pars = nullptr;
  if (!_codecPars) return;
  if (Mp2AudioCodecParameters* mp2 = *_codecPars) pars = mp2;
  if (Mp3AudioCodecParameters* mp3 = *_codecPars) pars = mp3;
  if (pars == nullptr || _frameCount == 0 || _index.empty() || _sampleRate == 0) return;
  const uint64_t bits = _index.back() * 8 * _sampleRate;
  const uint64_t perKbit = _frameCount * _frameSamples * 1000;
  pars->bit_rate = uint32_t((bits + perKbit / 2) / perKbit);
}

void Mpeg1AudioStreamParser::_SetupCodecParameters(const MPEG::StreamInfo& info) {
  _codecType = info.layer == 2 ? AudioCodecMP2 : info.layer == 3 ? AudioCodecMP3 : AudioCodecUndefined;
  _codecPars.reset();
  if (_codecType == AudioCodecUndefined) return;
  _codecPars = AudioFormat::CreateCodecParameters(_codecType);
  Mpeg1AudioCodecParameters* pars = nullptr;
  if (Mp2AudioCodecParameters* mp2 = *_codecPars) pars = mp2;
  if (Mp3AudioCodecParameters* mp3 = *_codecPars) pars = mp3;
  if (pars == nullptr) return;
  pars->layer = static_cast<Mpeg1AudioLayer>(info.layer);
  pars->bit_rate = info.bitRate;
  pars->padding_bytes = info.paddingBytes;
  pars->flags = static_cast<uint16_t>((info.flags & 7u) | (info.privateBit ? uint32_t(Mpeg1FlagPrivate) : 0u));
  if (info.version >= 1 && info.version <= 3) pars->version = static_cast<Mpeg1AudioVersion>(info.version);
  if (info.mode <= 3) pars->mode = static_cast<Mpeg1AudioMode>(info.mode);
  if (info.emphasis <= 3) pars->emphasis = static_cast<Mpeg1AudioEmphasis>(info.emphasis);
}

// ---- Positioning ----------------------------------------------------------------------------

int64_t Mpeg1AudioStreamParser::GetCurrentSamplePos() const {
  return int64_t(_currentFrame * _frameSamples);
}

uint32_t Mpeg1AudioStreamParser::GetPrerollSamples() const {
  if (_streamError) return 0;
  if (_layer == 1 || _layer == 2) return 2 * _frameSamples;
  if (_layer != 3) return 0;
  // A layer III frame's data may begin up to 511 bytes back, in the frames before it (the bit
  // reservoir). A frame sounds right once the frame before it decoded right (overlap), and with
  // one granule per frame (MPEG-2 and 2.5) the one before that too (synthesis history).
  const uint32_t sideInfo = _version == 1 ? (_channels == 1 ? 17 : 32) : (_channels == 1 ? 9 : 17);
  const uint32_t overhead = 4 + 2 + sideInfo;  // header, CRC, side information
  const uint32_t payload = _smallestFrame > overhead ? _smallestFrame - overhead : 1;
  const uint32_t reservoir = (511 + payload - 1) / payload;
  return std::max<uint32_t>(3, (_version == 1 ? 1 : 2) + reservoir) * _frameSamples;
}

bool Mpeg1AudioStreamParser::_Ready() const {
  return _reader.IsFileOpened() && _streamEnd != 0 && _decoder && _frameSamples != 0 &&
         _frameLength != 0 && _sampleRate != 0 && _channels != 0 && _bitRate != 0 &&
         _seekMethod != SeekUnset;
}

bool Mpeg1AudioStreamParser::SetSamplePos(SampleCounter sample) {
  if (!_Ready()) return false;
  const uint64_t wanted = sample.value < 0 ? 0 : uint64_t(sample.value);
  const uint64_t frame = std::min(wanted, _sampleCount) / _frameSamples;
  if (frame == _currentFrame) return true;
  uint64_t position;
  if (!_CalculateStreamOffset(frame, position)) return false;
  if (!_IsIndexBuiltAndUsed() && !_FindFrameBoundary(position)) return false;
  if (position > _DataLength()) return false;
  _currentFrame = frame;
  _ResetReading(position);
  return true;
}

bool Mpeg1AudioStreamParser::_CalculateStreamOffset(uint64_t frame, uint64_t& position) const {
  if (_IsIndexBuiltAndUsed()) {
    if (frame >= _index.size()) return false;
    position = _index[frame];
    return true;
  }
  switch (_seekMethod) {
    case SeekByBitRate: {
      const uint64_t estimate = MulDiv(frame, _bitRate, 1000ull * _frameSamples, _sampleRate, 8);
      const uint64_t margin = _frameLength > 201 ? 100 : _frameLength / 2;
      position = estimate > margin ? estimate - margin : 0;
      return true;
    }
    case SeekFixedPadded:
    case SeekFixed:
      position = MulDiv(frame, _frameLength, 1, 1, 1);
      return true;
    default:
      return false;
  }
}

bool Mpeg1AudioStreamParser::_FindFrameBoundary(uint64_t& position) {
  if (!_reader.IsFileOpened() || _streamEnd == 0 || !_decoder || _frameLength == 0) return false;
  const uint64_t dataLength = _DataLength();
  if (position == dataLength) return true;
  const uint64_t left = position < dataLength ? dataLength - position : 0;
  const uint64_t window = std::min<uint64_t>(std::max<uint64_t>(8ull * _frameLength, kBlockBytes), left);
  if (window < 3ull * _frameLength) {
    // Too little left for a run of frames: the next read finds the end.
    position = dataLength;
    return true;
  }
  std::vector<uint8_t> bytes(window);
  uint32_t got = 0;
  if (!_ReadAt(position, bytes.data(), uint32_t(window), got)) return false;
  unsigned offset = 0;
  if (_decoder->DetectFrame(bytes.data(), got, offset, 3) != MPEG::kOk) return false;
  position += offset;
  return true;
}

void Mpeg1AudioStreamParser::_ResetReading(uint64_t position) {
  _decoderBase = _bufferPos = _nextReadPos = position;
  _readBuffer.clear();
  _consumed = 0;
  _pending = nullptr;
  _pendingSize = 0;
  _streamError = false;
  if (_decoder) _decoder->ResetDecoder(false);
}

// ---- Reading --------------------------------------------------------------------------------

bool Mpeg1AudioStreamParser::_ReadAt(uint64_t position, void* buffer, uint32_t count, uint32_t& read) {
  read = 0;
  ReaderLock lock(_reader);
  if (!_reader.IsFileOpened()) return false;
  const uint64_t at = _rangeStart + _dataStart + position;
  uint64_t moved = 0;
  if (!_reader.SetFilePointer(at, 0, moved) || moved != at) return false;
  if (count == 0) return true;
  if (!_reader.ReadRawFileBytes(buffer, count, read)) return false;
  read = std::min(read, count);
  return true;
}

// Blocks end on 16 KiB boundaries of the file.
uint32_t Mpeg1AudioStreamParser::_CalculateBufferSize(uint64_t position, uint64_t end) const {
  if (position >= end) return 0;
  const uint64_t fileOffset = _rangeStart + _dataStart + position;
  return uint32_t(std::min(kBlockBytes - fileOffset % kBlockBytes, end - position));
}

bool Mpeg1AudioStreamParser::_RefuelBuffer() {
  _pending = nullptr;
  _pendingSize = 0;
  _consumed = 0;
  const uint32_t size = _CalculateBufferSize(_nextReadPos, _DataLength());
  _readBuffer.resize(size);
  uint32_t got = 0;
  if (size == 0 || !_ReadAt(_nextReadPos, _readBuffer.data(), size, got) || got == 0) {
    _readBuffer.clear();
    _bufferPos = _nextReadPos;
    return false;
  }
  _readBuffer.resize(got);
  _bufferPos = _nextReadPos;
  _nextReadPos += got;
  _pending = _readBuffer.data();
  _pendingSize = got;
  return true;
}

bool Mpeg1AudioStreamParser::_FillFrameBuffer(AudioBuffer& frame, uint64_t length) {
  uint8_t* out = frame.GetMemoryPtr();
  for (uint64_t copied = 0; copied < length;) {
    if (_consumed >= _readBuffer.size() && !_RefuelBuffer()) return false;
    const uint64_t n = std::min<uint64_t>(length - copied, _readBuffer.size() - _consumed);
    std::memcpy(out + copied, _readBuffer.data() + _consumed, n);
    _consumed += n;
    copied += n;
  }
  return true;
}

AudioBufferPtr Mpeg1AudioStreamParser::GetMpegAudioFrame() {
  if (!_Ready() || _streamError) return AudioBufferPtr();
  return _IsIndexBuiltAndUsed() ? _GetMpegAudioFrameViaIndex() : _GetMpegAudioFrameViaScanner();
}

AudioBufferPtr Mpeg1AudioStreamParser::_NewFrameBuffer(uint64_t bytes) const {
  if (!_frameFormat) return AudioBufferPtr();
  return AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>(_frameFormat), (unsigned long)bytes);
}

void Mpeg1AudioStreamParser::_FinishFrame(AudioBuffer& frame) {
  // The buffer's position already runs at the frame format's rate, the stream's.
  frame.SetAudioPositionCounter(SampleCounter(int64_t(_currentFrame * _frameSamples)));
  ++_currentFrame;
}

AudioBufferPtr Mpeg1AudioStreamParser::_RaiseErrorStreaming() {
  _streamError = true;
  return AudioBufferPtr();
}

AudioBufferPtr Mpeg1AudioStreamParser::_GetMpegAudioFrameViaIndex() {
  if (_currentFrame + 1 >= _index.size()) return AudioBufferPtr();
  const uint64_t start = _index[_currentFrame], end = _index[_currentFrame + 1];
  // Bytes between frames travel with the frame before them.
  if (end <= start) return AudioBufferPtr();
  // A frame that could not be filled left the reading point inside it.
  if (_bufferPos + _consumed != start) {
    _readBuffer.clear();
    _consumed = 0;
    _bufferPos = _nextReadPos = start;
  }
  return _TakeIndexedFrame(end - start);
}

// Every return of the two takers below is their one named handle, so it is built in place:
// a moved handle would cost one more library-guard count per frame.
AudioBufferPtr Mpeg1AudioStreamParser::_TakeIndexedFrame(uint64_t length) {
  AudioBufferPtr frame = _NewFrameBuffer(length);
  if (frame) {
    _FinishFrame(*frame);
    if (!_FillFrameBuffer(*frame, length)) frame = AudioBufferPtr();
  }
  // Junk after a frame (a gap, a joined file's tags) stays behind: a decoder could take a frame
  // in it for audio that the count does not hold.
  MPEG::FrameHeader h;
  if (frame && length >= 4 && MPEG::ParseFrameHeader(frame->GetMemoryPtr(), h) && h.frameBytes < length)
    frame->SetDataBufferSize(h.frameBytes, false);
  return frame;
}

AudioBufferPtr Mpeg1AudioStreamParser::_GetMpegAudioFrameViaScanner() {
  // Bytes handed to the decoder before the current read buffer, in case the frame began there.
  std::vector<uint8_t> carried;
  uint64_t carriedStart = _bufferPos + _consumed;
  for (;;) {
    const int code = _decoder->SkipFrameInPlace(_pending, _pendingSize);
    _pending = nullptr;
    _pendingSize = 0;
    if (code == MPEG::kFirstHeader) continue;
    if (code == MPEG::kNeedMore) {
      if (carried.empty()) carriedStart = _bufferPos + _consumed;
      carried.insert(carried.end(), _readBuffer.begin() + std::ptrdiff_t(_consumed), _readBuffer.end());
      _consumed = _readBuffer.size();
      if (!_RefuelBuffer()) return AudioBufferPtr();  // the stream has ended
      continue;
    }
    if (code != MPEG::kOk) return _RaiseErrorStreaming();
    return _TakeScannedFrame(carried, carriedStart);
  }
}

AudioBufferPtr Mpeg1AudioStreamParser::_TakeScannedFrame(const std::vector<uint8_t>& carried,
                                                         uint64_t carriedStart) {
  const MPEG::StreamInfo& info = *_decoder->GetInfo();
  AudioBufferPtr frame = _NewFrameBuffer(info.frameBytes);
  if (!frame || !_CopyScannedFrame(*frame, _decoderBase + uint64_t(info.currentHeaderOffset), carried,
                                   carriedStart))
    frame = _RaiseErrorStreaming();
  else
    _FinishFrame(*frame);
  return frame;
}

bool Mpeg1AudioStreamParser::_CopyScannedFrame(AudioBuffer& frame, uint64_t at,
                                               const std::vector<uint8_t>& carried,
                                               uint64_t carriedStart) {
  const uint64_t length = frame.GetDataSize();
  const uint64_t readPoint = _bufferPos + _consumed;
  uint8_t* out = frame.GetMemoryPtr();
  uint64_t have = 0;
  if (!carried.empty() && at >= carriedStart && at < readPoint) {
    have = std::min(length, readPoint - at);
    std::memcpy(out, carried.data() + (at - carriedStart), have);
  } else if (at < readPoint) {
    return false;  // behind what was already handed out
  } else {
    _consumed = at - _bufferPos;
  }
  // The decoder reports a frame only once all of it was given, so the rest is in this block.
  const uint64_t need = length - have;
  if (_consumed > _readBuffer.size() || need > _readBuffer.size() - _consumed) return false;
  std::memcpy(out + have, _readBuffer.data() + _consumed, need);
  _consumed += need;
  return true;
}

}  // namespace media
