#include "media/mpeg/mpeg_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/string_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace MPEG {

namespace {

constexpr unsigned kMaxFrameSamples = 1152;
constexpr size_t kLeftoverBytes = 8 * 2304;  // one frame: 1152 samples x 2 channels x 8 bytes
constexpr size_t kReservoirHistory = 16;     // a 511-byte reservoir never spans more frames
constexpr size_t kCompactAt = 1 << 16;
constexpr unsigned kDetectWindow = 8192;  // above the longest frame (2881 bytes)

// The 16-bit-scale value x * 2^15 written as each output type: integers rounded half away
// from zero and clipped (counted), float types unscaled.
inline short ToSample(float x, short*, unsigned& clipped) {
  const float v = x * 32768.0f;
  if (v >= 0) {
    if (v > 32767.0f) return ++clipped, short(32767);
    return short(v + 0.5f);
  }
  if (v < 0) {
    if (v < -32768.0f) return ++clipped, short(-32768);
    return short(v - 0.5f);
  }
  return 0;  // NaN
}
inline int ToSample(float x, int*, unsigned& clipped) {
  const double v = double(x) * 2147483648.0;
  if (v >= 0) {
    if (v > 2147483647.0) return ++clipped, 2147483647;
    return int(v + 0.5);
  }
  if (v < 0) {
    if (v < -2147483648.0) return ++clipped, int(-2147483647 - 1);
    return int(v - 0.5);
  }
  return 0;
}
inline float ToSample(float x, float*, unsigned&) { return x; }
inline double ToSample(float x, double*, unsigned&) { return double(x); }

template <class T> constexpr int kFormBase = 0;
template <> constexpr int kFormBase<short> = 1;
template <> constexpr int kFormBase<int> = 2;
template <> constexpr int kFormBase<float> = 3;
template <> constexpr int kFormBase<double> = 4;

const char* DecoderName(uint32_t layer) {
  return layer == 1 ? "mp1float" : layer == 2 ? "mp2float" : "mp3float";
}

// Marks a call in progress; a second call finds it set and does nothing.
class InsideGuard {
 public:
  explicit InsideGuard(bool& inside) : _inside(inside), _entered(!inside) { _inside = true; }
  ~InsideGuard() {
    if (_entered) _inside = false;
  }
  bool Entered() const { return _entered; }

 private:
  bool& _inside;
  bool _entered;
};

class implDecoder final : public Decoder {
 public:
  explicit implDecoder(const StreamInfo* info) {
    if (info != nullptr) _info = *info;
  }
  ~implDecoder() override {
    avcodec_free_context(&_ctx);
    av_frame_free(&_frame);
    av_packet_free(&_packet);
  }

  int Append(const void* data, unsigned int size) override {
    InsideGuard guard(_inside);
    if (!guard.Entered()) return kFailure;
    return _Append(data, size) ? kOk : kFailure;
  }

  int Decode(const void* d, unsigned s, short* o, unsigned c, unsigned& w, unsigned& k) override {
    return _Decode(d, s, o, c, w, k, false);
  }
  int Decode(const void* d, unsigned s, int* o, unsigned c, unsigned& w, unsigned& k) override {
    return _Decode(d, s, o, c, w, k, false);
  }
  int Decode(const void* d, unsigned s, float* o, unsigned c, unsigned& w) override {
    unsigned k;
    return _Decode(d, s, o, c, w, k, false);
  }
  int Decode(const void* d, unsigned s, double* o, unsigned c, unsigned& w) override {
    unsigned k;
    return _Decode(d, s, o, c, w, k, false);
  }
  int Decode2(const void* d, unsigned s, short* o, unsigned c, unsigned& w, unsigned& k) override {
    return _Decode(d, s, o, c, w, k, true);
  }
  int Decode2(const void* d, unsigned s, int* o, unsigned c, unsigned& w, unsigned& k) override {
    return _Decode(d, s, o, c, w, k, true);
  }
  int Decode2(const void* d, unsigned s, float* o, unsigned c, unsigned& w) override {
    unsigned k;
    return _Decode(d, s, o, c, w, k, true);
  }
  int Decode2(const void* d, unsigned s, double* o, unsigned c, unsigned& w) override {
    unsigned k;
    return _Decode(d, s, o, c, w, k, true);
  }

  int SkipFrame(const void* data, unsigned int size) override {
    InsideGuard guard(_inside);
    if (!guard.Entered()) return kFailure;
    if (!_Append(data, size)) return kFailure;
    FrameHeader h;
    const uint8_t* frame;
    return _NextFrame(h, frame);
  }

  int SkipFrameInPlace(const void* data, unsigned int size) override {
    InsideGuard guard(_inside);
    if (!guard.Entered()) return kFailure;
    if (data != nullptr && size != 0) {
      if (!_KeepView()) return kFailure;
      _view = static_cast<const uint8_t*>(data);
      _viewSize = size;
      _viewRead = 0;
      _viewBase = _base + static_cast<int64_t>(_input.size());
    }
    FrameHeader h;
    const uint8_t* frame;
    return _NextFrame(h, frame);
  }

  int DetectFrame(const void* data, unsigned int size, unsigned int& offset, unsigned int count) override;

  int AudioPrecedesFrames() override { return _info.layer == 3 ? _precedes : 0; }

  int ResetDecoder(bool keepStreamInfo) override {
    InsideGuard guard(_inside);
    if (!guard.Entered()) return kFailure;
    _input.clear();
    _read = 0;
    _base = 0;
    _view = nullptr;
    _viewSize = _viewRead = 0;
    _form = 0;
    _outChannels = 0;
    _leftoverPos = _leftoverEnd = 0;
    _reservoirCount = 0;
    _precedes = 0;
    _synced = false;
    _reportedKey = 0;
    if (_ctx != nullptr) avcodec_flush_buffers(_ctx);
    if (keepStreamInfo && _info.layer != 0) {
      // The next frame continues the described stream: no first-header step, no tag.
      _ref.version = _info.version;
      _ref.layer = _info.layer;
      _ref.sampleRateIndex = _info.sampleRateIndex;
      _haveRef = _started = _headerSeen = true;
    } else {
      if (!keepStreamInfo) {
        _info = StreamInfo();
        _tag = VbrTagData();
      }
      _haveRef = _started = _headerSeen = false;
    }
    return kOk;
  }

  const StreamInfo* GetInfo() const override { return &_info; }
  const VbrTagData* GetVbrTagData() const override { return &_tag; }

 private:
  // Copies the unread rest of the caller's block, which may go after this call.
  bool _KeepView() {
    if (_view == nullptr) return true;
    if (_read == _input.size()) {  // the own bytes are all read: the rest starts them again
      _input.clear();
      _read = 0;
      _base = _viewBase + static_cast<int64_t>(_viewRead);
    }
    const uint8_t* rest = _view + _viewRead;
    const size_t n = _viewSize - _viewRead;
    _view = nullptr;
    _viewSize = _viewRead = 0;
    return _Append(rest, static_cast<unsigned>(n));
  }

  bool _Append(const void* data, unsigned size) {
    if (data == nullptr || size == 0) return true;
    if (_view != nullptr && !_KeepView()) return false;
    try {
      if (_read >= kCompactAt && _read * 2 >= _input.size()) {
        _input.erase(_input.begin(), _input.begin() + static_cast<std::ptrdiff_t>(_read));
        _base += static_cast<int64_t>(_read);
        _read = 0;
      }
      const auto* p = static_cast<const uint8_t*>(data);
      _input.insert(_input.end(), p, p + size);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // A stream's headers repeat: the last valid one is kept with its padding bit masked out, and
  // a header equal to it but for that bit is taken from it (the bit changes only the length).
  bool _ParseHeader(const uint8_t* p, FrameHeader& h) {
    constexpr uint32_t kPaddingBit = 0x200;
    const uint32_t word = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    if ((word & ~kPaddingBit) != _lastHeaderKey) {
      if (!ParseFrameHeader(p, h)) return false;
      _lastHeaderKey = word & ~kPaddingBit;
      _lastHeader = h;
      return true;
    }
    h = _lastHeader;
    const uint32_t unit = h.layer == 1 ? 4 : 1, padding = (word & kPaddingBit) != 0 ? 1 : 0;
    h.frameBytes = h.frameBytes - h.padding * unit + padding * unit;
    h.padding = padding;
    return h.frameBytes >= SideInfoOffset(h) + h.sideInfoBytes;
  }

  bool _Fits(const FrameHeader& h) const {
    return !_haveRef || (h.version == _ref.version && h.layer == _ref.layer &&
                         h.sampleRateIndex == _ref.sampleRateIndex);
  }

  // Called after _ParseHeader, so _lastHeaderKey is this header's: when it was also the last
  // reported, only the fields of the padding bit change.
  void _Report(const FrameHeader& h, int64_t offset) {
    _info.frameBytes = h.frameBytes;
    _info.paddingBytes = static_cast<uint16_t>(h.padding * (h.layer == 1 ? 4 : 1));
    _info.currentHeaderOffset = offset;
    if (!_synced) _info.firstHeaderOffset = _info.currentHeaderOffset;
    _synced = true;
    if (_lastHeaderKey == _reportedKey) return;
    _reportedKey = _lastHeaderKey;
    _info.sampleRate = h.sampleRate;
    _info.sampleRateIndex = h.sampleRateIndex;
    _info.channels = h.channels;
    _info.samplesPerFrame = h.samplesPerFrame;
    _info.version = static_cast<uint16_t>(h.version);
    _info.layer = static_cast<uint16_t>(h.layer);
    _info.mode = static_cast<uint16_t>(h.mode);
    _info.modeExtension = static_cast<uint16_t>(h.modeExtension);
    _info.flags = h.copyright | (h.original << 1) | (h.crc ? 4u : 0u);
    _info.bitRate = h.bitRate;
    _info.bitRateIndex = h.bitRateIndex;
    _info.privateBit = h.privateBit;
    _info.emphasis = static_cast<uint16_t>(h.emphasis);
  }

  // The unread bytes the next frame is looked for in: the decoder's own first, then the
  // caller's block. A header or frame that starts in the own bytes and runs on into the block
  // takes just the block bytes it lacks, so it is whole in one place and the own bytes end
  // with it: every later frame is read in the block.
  struct Window {
    const uint8_t* p;
    size_t avail;
    int64_t offset;  // of p in the stream
  };
  Window _Current() {
    if (_read < _input.size() || _view == nullptr)
      return {_input.data() + _read, _input.size() - _read, _base + static_cast<int64_t>(_read)};
    if (!_input.empty()) {  // all read: the block continues the stream from here
      _base += static_cast<int64_t>(_input.size());
      _input.clear();
      _read = 0;
    }
    return {_view + _viewRead, _viewSize - _viewRead, _viewBase + static_cast<int64_t>(_viewRead)};
  }
  bool _InOwnBytes() const { return _read < _input.size() || _view == nullptr; }
  void _Consume(size_t n) {
    if (_InOwnBytes())
      _read += n;
    else
      _viewRead += n;
  }
  // Moves up to `want` bytes of the block behind the own bytes; false when there are none.
  bool _TakeOver(size_t want) {
    if (_view == nullptr || !_InOwnBytes() || _viewRead == _viewSize) return false;
    const size_t n = std::min(want, _viewSize - _viewRead);
    _input.insert(_input.end(), _view + _viewRead, _view + _viewRead + n);
    _viewRead += n;
    return true;
  }
  // Out of bytes: what is left of the caller's block is kept before the caller may drop it.
  int _NeedMore() { return _KeepView() ? int(kNeedMore) : int(kFailure); }

  // Finds, checks and consumes the next frame; kOk with the frame, or the code of what was met.
  int _NextFrame(FrameHeader& h, const uint8_t*& frame) {
    for (;;) {
      const Window w = _Current();
      if (w.avail < 4) {
        if (_TakeOver(4 - w.avail)) continue;
        return _NeedMore();
      }
      const uint8_t* p = w.p;
      if (!_ParseHeader(p, h) || !_Fits(h)) {
        const void* sync = std::memchr(p + 1, 0xFF, w.avail - 1);
        _Consume(sync ? static_cast<size_t>(static_cast<const uint8_t*>(sync) - p) : w.avail);
        continue;
      }
      _Report(h, w.offset);
      if (!_headerSeen) {
        _headerSeen = true;
        return kFirstHeader;
      }
      if (w.avail < h.frameBytes) {
        if (_TakeOver(h.frameBytes - w.avail)) continue;
        return _NeedMore();
      }
      SideInfo side;
      if (h.layer == 3 && !ParseSideInfo(p, h, side)) {
        _Consume(1);
        _synced = false;
        return kBadFrame;
      }
      _Consume(h.frameBytes);
      frame = p;
      if (!_started) {
        _started = _haveRef = true;
        _ref = h;
        if (ParseVbrTag(p, h, _tag)) {
          _info.totalFrames = _tag.frames;
          _info.encoderDelay = _tag.encoderDelay;
          _info.encoderPadding = _tag.encoderPadding;
          return kTagFrame;
        }
      }
      if (h.layer == 3) _NoteReservoir(h, side);
      return kOk;
    }
  }

  void _NoteReservoir(const FrameHeader& h, const SideInfo& side) {
    int need = static_cast<int>(side.mainDataBegin), frames = 0;
    for (size_t back = 1; back <= _reservoirCount && need > 0; ++back, ++frames)
      need -= static_cast<int>(_reservoir[(_reservoirNext + kReservoirHistory - back) % kReservoirHistory]);
    _precedes = frames;
    _reservoir[_reservoirNext] = MainDataBytes(h);
    _reservoirNext = (_reservoirNext + 1) % kReservoirHistory;
    _reservoirCount = std::min(_reservoirCount + 1, kReservoirHistory);
  }

  bool _EnsureCodec(uint32_t layer) {
    if (_ctx != nullptr && _ctxLayer == layer) return true;
    avcodec_free_context(&_ctx);
    const AVCodec* codec = avcodec_find_decoder_by_name(DecoderName(layer));
    if (codec == nullptr) return false;
    _ctx = avcodec_alloc_context3(codec);
    if (_ctx == nullptr) return false;
    if (avcodec_open2(_ctx, codec, nullptr) < 0) {
      avcodec_free_context(&_ctx);
      return false;
    }
    _ctxLayer = layer;
    if (_frame == nullptr) _frame = av_frame_alloc();
    if (_packet == nullptr) _packet = av_packet_alloc();
    return _frame != nullptr && _packet != nullptr;
  }

  // One whole frame through libavcodec into _frame; nb_samples 0 when it gave none.
  int _Synthesize(const FrameHeader& h, const uint8_t* frame) {
    if (!_EnsureCodec(h.layer)) return kFailure;
    _padded.assign(frame, frame + h.frameBytes);
    _padded.resize(h.frameBytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av_frame_unref(_frame);
    _packet->data = _padded.data();
    _packet->size = static_cast<int>(h.frameBytes);
    const int sent = avcodec_send_packet(_ctx, _packet);
    _packet->data = nullptr;
    _packet->size = 0;
    if (sent < 0) return kBadFrame;
    const int got = avcodec_receive_frame(_ctx, _frame);
    if (got == AVERROR(EAGAIN)) return kOk;
    if (got < 0) return kBadFrame;
    const int channels = _frame->ch_layout.nb_channels;
    const bool planar = _frame->format == AV_SAMPLE_FMT_FLTP;
    if ((!planar && _frame->format != AV_SAMPLE_FMT_FLT) || channels < 1 || channels > 2 ||
        _frame->nb_samples < 0 || _frame->nb_samples > static_cast<int>(kMaxFrameSamples))
      return kFailure;
    return kOk;
  }

  // The decoded frame interleaved into out; returns the sample values written.
  template <class T>
  size_t _WriteFrame(T* out, unsigned outChannels, unsigned& clipped) const {
    const unsigned channels = static_cast<unsigned>(_frame->ch_layout.nb_channels);
    const bool planar = _frame->format == AV_SAMPLE_FMT_FLTP;
    const size_t n = static_cast<size_t>(_frame->nb_samples), stride = planar ? 1 : channels;
    for (unsigned oc = 0; oc < outChannels; ++oc) {
      const unsigned c = std::min(oc, channels - 1);
      const float* src = reinterpret_cast<const float*>(_frame->extended_data[planar ? c : 0]) + (planar ? 0 : c);
      for (size_t i = 0; i < n; ++i) out[i * outChannels + oc] = ToSample(src[i * stride], out, clipped);
    }
    return n * outChannels;
  }

  template <class T>
  size_t _TakeLeftover(T* out, size_t room) {
    const size_t n = std::min(room, (_leftoverEnd - _leftoverPos) / sizeof(T));
    if (n == 0) return 0;
    std::memcpy(out, _leftover + _leftoverPos, n * sizeof(T));
    _leftoverPos += n * sizeof(T);
    if (_leftoverPos == _leftoverEnd) _leftoverPos = _leftoverEnd = 0;
    return n;
  }

  template <class T>
  int _Decode(const void* data, unsigned size, T* out, unsigned capacity, unsigned& written,
              unsigned& clipped, bool two) {
    written = 0;
    clipped = 0;
    InsideGuard guard(_inside);
    if (!guard.Entered()) return kFailure;
    try {
      const int form = kFormBase<T> + (two ? 4 : 0);
      if (_form == 0) _form = form;
      if (_form != form) return kFailure;
      const size_t room = out == nullptr ? 0 : size_t(capacity) * (two ? 2 : 1);
      size_t pos = _TakeLeftover(out, room);
      const int code = pos == room ? (_Append(data, size) ? int(kOk) : int(kFailure))
                                   : _DecodeFrames(data, size, out, room, pos, clipped, two);
      written = static_cast<unsigned>(two ? pos / 2 : pos);
      return code;
    } catch (...) {
      return kFailure;
    }
  }

  template <class T>
  int _DecodeFrames(const void* data, unsigned size, T* out, size_t room, size_t& pos,
                    unsigned& clipped, bool two) {
    if (!_Append(data, size)) return kFailure;
    for (;;) {
      FrameHeader h;
      const uint8_t* frame = nullptr;
      int code = _NextFrame(h, frame);
      if (code == kOk) code = _Synthesize(h, frame);
      if (code == kFirstHeader || code == kTagFrame) continue;
      if (code == kBadFrame || code == kNeedMore) return pos > 0 ? int(kOk) : code;
      if (code != kOk) return kFailure;
      if (_frame->nb_samples == 0) continue;
      const unsigned channels = static_cast<unsigned>(_frame->ch_layout.nb_channels);
      if (!two && _outChannels != 0 && _outChannels != channels) return kFailure;
      if (!two) _outChannels = channels;
      const unsigned outChannels = two ? 2 : channels;
      if (room - pos >= size_t(_frame->nb_samples) * outChannels) {
        pos += _WriteFrame(out + pos, outChannels, clipped);
      } else {
        T* store = reinterpret_cast<T*>(_leftover);
        _leftoverPos = 0;
        _leftoverEnd = _WriteFrame(store, outChannels, clipped) * sizeof(T);
        pos += _TakeLeftover(out + pos, room - pos);
      }
      if (pos == room) return kOk;
    }
  }

  std::vector<uint8_t> _input;
  size_t _read = 0;
  int64_t _base = 0;  // stream offset of _input[0]
  // The caller's block read in place, after _input; its byte k is at stream offset _viewBase + k.
  const uint8_t* _view = nullptr;
  size_t _viewSize = 0, _viewRead = 0;
  int64_t _viewBase = 0;
  StreamInfo _info{};
  VbrTagData _tag;
  FrameHeader _ref;
  bool _haveRef = false;     // later headers must match _ref's version, layer and rate
  bool _started = false;     // the first frame (tag check) has passed
  bool _headerSeen = false;  // the first-header step has been reported
  bool _synced = false;
  uint32_t _lastHeaderKey = 0;  // no header starts with a zero byte
  uint32_t _reportedKey = 0;    // the header whose fields _info holds
  FrameHeader _lastHeader;
  // Main-data bytes of the last frames: a ring whose next slot is _reservoirNext.
  uint32_t _reservoir[kReservoirHistory] = {};
  size_t _reservoirNext = 0, _reservoirCount = 0;
  int _precedes = 0;
  int _form = 0;
  unsigned _outChannels = 0;
  alignas(8) uint8_t _leftover[kLeftoverBytes];
  size_t _leftoverPos = 0, _leftoverEnd = 0;
  bool _inside = false;
  AVCodecContext* _ctx = nullptr;
  uint32_t _ctxLayer = 0;
  AVFrame* _frame = nullptr;
  AVPacket* _packet = nullptr;
  std::vector<uint8_t> _padded;
};

int implDecoder::DetectFrame(const void* data, unsigned int size, unsigned int& offset,
                             unsigned int count) {
  offset = 0;
  ResetDecoder(false);
  if (data == nullptr || size == 0) return kNeedMore;
  const unsigned wanted = count < 2 ? 3 : count;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int result = kNeedMore;
  for (unsigned start = 0; start < size;) {
    ResetDecoder(false);
    // The block goes in by windows, so a restart costs what it scans, not the rest of the block.
    unsigned fed = start;
    auto feedMore = [&] {
      const unsigned n = std::min(kDetectWindow, size - fed);
      const int code = SkipFrame(bytes + fed, n);
      fed += n;
      return code;
    };
    int code = feedMore();
    unsigned chain = 0;
    int64_t first = 0, next = 0, firstLength = 0;
    unsigned restartAt = 0;
    for (;;) {
      if (code == kTagFrame || code == kFirstHeader) {
        code = SkipFrame(nullptr, 0);
        continue;
      }
      if (code == kOk && (_info.sampleRate == 0 || _info.bitRate == 0 || _info.frameBytes == 0))
        code = kBadFrame;
      if (code == kOk) {
        const int64_t at = _info.currentHeaderOffset;
        if (chain == 0 || at == next) {
          if (chain == 0) first = at, firstLength = _info.frameBytes, next = at;
          next += _info.frameBytes;
          if (++chain == wanted) {
            offset = static_cast<unsigned>(start + first);
            ResetDecoder(false);
            return kOk;
          }
          code = SkipFrame(nullptr, 0);
          continue;
        }
        restartAt = static_cast<unsigned>(start + first + 1);
        break;
      }
      if (code == kBadFrame) {
        // Every start before the chain's first header (or the bad header) finds it again.
        restartAt = static_cast<unsigned>(start + (chain > 0 ? first : _info.currentHeaderOffset) + 1);
        break;
      }
      if (code == kNeedMore && fed < size) {
        code = feedMore();
        continue;
      }
      if (code == kNeedMore && chain > 0 && next < int64_t(size - start) - 1 &&
          next + firstLength < int64_t(size - start) - 1) {
        restartAt = static_cast<unsigned>(start + first + 1);
        break;
      }
      result = code == kNeedMore ? int(kNeedMore) : int(kFailure);
      ResetDecoder(false);
      return result;
    }
    start = restartAt;
  }
  ResetDecoder(false);
  return kNeedMore;
}

}  // namespace

Decoder* Decoder::Create(const StreamInfo* info) { return new implDecoder(info); }

bool Info2String(const StreamInfo& info, std::string& text) {
  static const char* const kLayers[] = {"Unknown", "I", "II", "III"};
  static const char* const kModes[] = {"stereo", "joint-stereo", "dual-channel", "mono"};
  const char* version = info.version == 1 ? "1.0" : info.version == 2 ? "2.0" : info.version == 3 ? "2.5" : "X.X";
  const char* layer = info.layer <= 3 ? kLayers[info.layer] : "Unknown";
  const char* mode = info.mode <= 3 ? kModes[info.mode] : "Unknown";
  text = string_format("MPEG %s layer %s %uHz %s %uKbps", version, layer, info.sampleRate, mode,
                       info.bitRate);
  return true;
}

}  // namespace MPEG
