// inet_audio_recorder.cpp
#include "inet/inet_audio_recorder.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/utfconv.h"
#include "media/mpeg/mpeg_frame_parser.h"

namespace media {
namespace {

// Bytes held back while the format is looked for in the stream itself; beyond them the oldest go.
constexpr size_t kFormatProbeLimit = 64 * 1024;

// What a frame header tells of its stream.
struct HeaderFormat {
  uint32_t frameBytes = 0;
  unsigned rate = 0, channels = 0;
  int bitRate = 0;   // kbit/s; 0 when the header names none
  uint32_t key = 0;  // the fields every frame of the stream shares
};
using HeaderParser = bool (*)(const uint8_t* p, size_t available, HeaderFormat& format);

bool ParseMpegHeader(const uint8_t* p, size_t available, HeaderFormat& f) {
  MPEG::FrameHeader h;
  if (available < 4 || !MPEG::ParseFrameHeader(p, h)) return false;
  f = {h.frameBytes, h.sampleRate, h.channels, int(h.bitRate), h.version << 8 | h.layer << 4 | h.sampleRateIndex};
  return true;
}

// An ADTS header (AAC as icecast mounts carry it): 12 sync bits, layer 0, and a channel
// configuration of its own (0 leaves the channels to the stream).
bool ParseAdtsHeader(const uint8_t* p, size_t available, HeaderFormat& f) {
  static constexpr unsigned kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  if (available < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  const unsigned rateIndex = (p[2] >> 2) & 0x0F, config = (p[2] & 1) << 2 | p[3] >> 6;
  const uint32_t length = uint32_t(p[3] & 3) << 11 | uint32_t(p[4]) << 3 | p[5] >> 5;
  if (rateIndex >= 13 || config == 0 || length < 7) return false;
  // The key: MPEG version bit, profile, rate index and channel configuration.
  f = {length, kRates[rateIndex], config == 7 ? 8u : config, 0,
       uint32_t(p[1] & 0x08) << 9 | uint32_t(p[2] >> 2) << 3 | config};
  return true;
}

// The header parser of the streams whose format the bytes themselves tell; null for others.
HeaderParser HeaderParserFor(AudioCodecType type) {
  if (type == AudioCodecMP3 || type == AudioCodecMP2) return ParseMpegHeader;
  if (type == AudioCodecAAC) return ParseAdtsHeader;
  return nullptr;
}

// The first frame header that a second one of the same stream follows at its length, so that
// stray sync bytes in junk before the audio are not taken for a frame. False while more bytes
// are needed.
bool FindFrameFormat(const std::string& bytes, HeaderParser parse, HeaderFormat& found) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    HeaderFormat h, next;
    if (p[i] != 0xFF || !parse(p + i, bytes.size() - i, h)) continue;
    const size_t at = i + h.frameBytes;
    if (at + 7 > bytes.size()) return false;
    if (parse(p + at, bytes.size() - at, next) && next.key == h.key) {
      found = h;
      return true;
    }
  }
  return false;
}

class InetAudioDeviceRecorder final : public IInternetAudioDeviceRecorder {
 public:
  explicit InetAudioDeviceRecorder(std::unique_ptr<IInternetAudioReceiver> receiver);
  ~InetAudioDeviceRecorder() override { Stop(); }  // the transfer thread must not outlive us

  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override {
    std::lock_guard lock(_stateMutex);
    return _format->GetCodecType();
  }
  VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override {
    return VideoCodecType{};
  }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override {
    return SampleCounter(0);
  }

  ErrInfo Init(BaseParamStruct& params) override;
  void Deinit() override {}
  ErrInfo Start() override;
  void Stop() override { _receiver->Disconnect(); }
  bool IsStarted() override { return _receiver->IsConnected(); }

  std::shared_ptr<AudioFormat> QueryAudioRecordFormat() override {
    std::lock_guard lock(_stateMutex);
    return _format;
  }
  AudioPosition GetAudioRecordPosition() const override {
    std::lock_guard lock(_stateMutex);
    return AudioPosition(SampleCounter(_PositionLocked()), _format->GetSampleFrequency());
  }
  double GetClock() const override {
    const AudioPosition pos = GetAudioRecordPosition();
    return pos.GetSampleRate() == 0 ? 0.0 : double(pos.GetCount()) / pos.GetSampleRate();
  }
  void SetClockCallback(std::function<void(double)> callback) override {
    _clockCallback = std::move(callback);
  }

 private:
  void _Deliver(unsigned char* data, unsigned long size);
  void _Queue(unsigned char* data, unsigned long size);
  bool _ProbeFormat(unsigned char* data, unsigned long size);
  void _SetProbedFormat(std::shared_ptr<AudioFormat> format, int bitRate);
  void _StartOfData();
  void _Enqueue(MediaBuffer&& buffer, uint64_t bytes);
  int64_t _PositionLocked() const;
  void _FoldPositionLocked();

  std::unique_ptr<IInternetAudioReceiver> _receiver;
  InetAudioConnectInfo _info;
  std::wstring _streamId;
  std::function<void(double)> _clockCallback;

  mutable std::mutex _stateMutex;  // format, audio values and position
  MetaAudioInfo _audioInfo;
  std::shared_ptr<AudioFormat> _format = std::make_shared<AudioFormat>();
  // The position is counted from total bytes, not summed per run, so rounding never drifts.
  int64_t _positionBase = 0;
  uint64_t _bytesSinceBase = 0;

  // Transfer thread only: an answer that names no rate or channels leaves the format to the
  // first frame headers, else to the description; the bytes wait here until then.
  bool _probing = false;
  StreamAudioFormat _described;  // the description's, from Init
  bool _noFormatLogged = false;
  std::string _probe;

  std::mutex _queueMutex;
  std::deque<std::pair<MediaBuffer, uint64_t>> _queue;
  uint64_t _queuedBytes = 0;
  bool _overflowLogged = false;
};

InetAudioDeviceRecorder::InetAudioDeviceRecorder(std::unique_ptr<IInternetAudioReceiver> receiver)
    : _receiver(std::move(receiver)) {
  _receiver->SetMediaDataCallback([this](unsigned char* p, unsigned long n) { _Deliver(p, n); });
  _receiver->SetMetaDataCallback([](unsigned char*, unsigned long) {});
  _receiver->SetConnectAndStartCallback([this] { _StartOfData(); });
  _receiver->SetDisconnectAndStopCallback([] {});
  _receiver->SetErrorOccurredCallback([](const ErrInfo&) {});
}

ErrInfo InetAudioDeviceRecorder::Init(BaseParamStruct& params) {
  ErrInfo err("Init", __FILE__, __LINE__);
  InetAudioConnectInfo* info = params.GetInetAudioConnectInfo();
  if (info == nullptr) return err.StrError("Init: the parameters hold no stream description");
  _info = *info;
  std::lock_guard lock(_stateMutex);
  if (!_info.streams.empty() && _info.streams.front()) {
    const StreamConnectInfo& stream = *_info.streams.front();
    _streamId = text::UTF8_UTF16(stream.stream_name);
    _described = stream.audio_format;
    _format = GetAudioFormatPtrFromCommonStreamAudioFormat(stream.audio_format);
  }
  _positionBase = 0;
  _bytesSinceBase = 0;
  return err;
}

ErrInfo InetAudioDeviceRecorder::Start() {
  ErrInfo err("Start", __FILE__, __LINE__);
  if (!_receiver->Connect(_info)) err.StrError("Can`t connect to server");
  return err;
}

MediaBuffer InetAudioDeviceRecorder::GetMediaData() {
  std::lock_guard lock(_queueMutex);
  if (_queue.empty()) return MediaBuffer();
  MediaBuffer front = std::move(_queue.front().first);
  _queuedBytes -= _queue.front().second;
  _queue.pop_front();
  if (_queuedBytes <= kInetRecorderQueueLimit / 2) _overflowLogged = false;
  return front;
}

int64_t InetAudioDeviceRecorder::_PositionLocked() const {
  const uint64_t bytesPerSecond = uint64_t(std::max(_audioInfo.bit_rate, 0)) * 1000 / 8;
  if (bytesPerSecond == 0) return _positionBase;  // no bit rate: the position cannot advance
  const unsigned __int128 frames =
      (unsigned __int128)_format->GetSampleFrequency() * _bytesSinceBase / bytesPerSecond;
  return _positionBase + static_cast<int64_t>(frames);
}

void InetAudioDeviceRecorder::_FoldPositionLocked() {
  _positionBase = _PositionLocked();
  _bytesSinceBase = 0;
}

void InetAudioDeviceRecorder::_StartOfData() {
  const MetaAudioInfo info = _receiver->GetMetaAudioInfo();
  // The coding named by the stream's content type: AAC streams are not MP3.
  AudioCodecType type = _receiver->GetStreamType();
  if (type == AudioCodecUndefined) type = AudioCodecMP3;
  _probing = info.sample_rate <= 0 || info.channels <= 0;
  _probe.clear();
  // Until the frames tell otherwise, an answer without rate or channels leaves the description's.
  auto format = std::make_shared<AudioFormat>();
  format->Setup(type, _probing ? _described.sample_rate : static_cast<unsigned>(info.sample_rate),
                _probing ? _described.channels : static_cast<unsigned>(info.channels), nullptr);
  std::lock_guard lock(_stateMutex);
  _FoldPositionLocked();  // bytes so far count at the rate they came in
  _audioInfo = info;
  _format = format;
}

void InetAudioDeviceRecorder::_Deliver(unsigned char* data, unsigned long size) {
  if (!_probing) {
    _Queue(data, size);
  } else if (_ProbeFormat(data, size)) {
    std::string held = std::move(_probe);
    _probe.clear();
    _Queue(reinterpret_cast<unsigned char*>(held.data()), static_cast<unsigned long>(held.size()));
  }
  if (_clockCallback) _clockCallback(GetClock());
}

// True once the held bytes start a stream of known format: the one their frame headers give,
// or, when the bytes show none, the description's.
bool InetAudioDeviceRecorder::_ProbeFormat(unsigned char* data, unsigned long size) {
  std::shared_ptr<AudioFormat> current;
  {
    std::lock_guard lock(_stateMutex);
    current = _format;
  }
  const AudioCodecType type = current->GetCodecType();
  const HeaderParser parse = HeaderParserFor(type);
  _probe.append(reinterpret_cast<char*>(data), size);
  if (parse != nullptr) {
    HeaderFormat h;
    if (FindFrameFormat(_probe, parse, h)) {
      auto format = std::make_shared<AudioFormat>();
      format->Setup(type, h.rate, h.channels, nullptr);
      _SetProbedFormat(format, h.bitRate);
      return true;
    }
    if (_probe.size() > kFormatProbeLimit) _probe.erase(0, _probe.size() - kFormatProbeLimit / 2);
    if (_probe.size() < kFormatProbeLimit / 2) return false;
  }
  if (current->GetSampleFrequency() != 0 && current->GetNumberOfChannels() != 0) {
    // A description of the stream's own coding also names the bit rate the position runs at.
    _SetProbedFormat(current, _described.codec_type == type ? int(_described.bit_rate) : 0);
    return true;
  }
  if (parse == nullptr) _probe.clear();  // nothing to look for in them
  if (!_noFormatLogged) {
    _noFormatLogged = true;
    DbgLogRecord(cmn::ProcessDebugLog(), 0,
                 L"internet stream recorder: neither the server's answer, the stream nor its "
                 L"description gives a sample rate and channels; nothing is recorded");
  }
  return false;
}

void InetAudioDeviceRecorder::_SetProbedFormat(std::shared_ptr<AudioFormat> format, int bitRate) {
  std::lock_guard lock(_stateMutex);
  _FoldPositionLocked();
  if (_audioInfo.bit_rate <= 0) _audioInfo.bit_rate = bitRate;
  _format = std::move(format);
  _probing = false;
}

void InetAudioDeviceRecorder::_Queue(unsigned char* data, unsigned long size) {
  std::shared_ptr<AudioFormat> format;
  {
    std::lock_guard lock(_stateMutex);
    format = _format;
    if (_audioInfo.bit_rate > 0) _bytesSinceBase += size;
  }
  MediaBuffer buffer;
  buffer.audio = AudioBuffer::Allocate(AudioBuffer::FormatPtr(format));
  buffer.streamId.SetStreamId(_streamId);
  if (buffer.audio) {
    if (buffer.audio->SetDataBufferSize(size, false)) {
      std::memcpy(buffer.audio->GetMemoryPtr(), data, size);
    }
    _Enqueue(std::move(buffer), size);
  }
}

void InetAudioDeviceRecorder::_Enqueue(MediaBuffer&& buffer, uint64_t bytes) {
  bool logOverflow = false;
  {
    std::lock_guard lock(_queueMutex);
    _queue.emplace_back(std::move(buffer), bytes);
    _queuedBytes += bytes;
    while (_queuedBytes > kInetRecorderQueueLimit && _queue.size() > 1) {
      _queuedBytes -= _queue.front().second;
      _queue.pop_front();
      logOverflow = !_overflowLogged;
      _overflowLogged = true;
    }
  }
  if (logOverflow) {
    DbgLogRecord(cmn::ProcessDebugLog(), 0,
                 L"internet stream recorder: nobody takes the buffers; the oldest are dropped");
  }
}

}  // namespace

std::shared_ptr<IInternetAudioDeviceRecorder> CreateInetAudioDeviceRecorder(
    Curl::ConnectionSettings settings) {
  return CreateInetAudioDeviceRecorder(CreateInternetAudioReceiver(std::move(settings)));
}

std::shared_ptr<IInternetAudioDeviceRecorder> CreateInetAudioDeviceRecorder(
    std::unique_ptr<IInternetAudioReceiver> receiver) {
  if (!receiver) return nullptr;
  return std::make_shared<InetAudioDeviceRecorder>(std::move(receiver));
}

}  // namespace media
