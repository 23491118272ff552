// inet_audio_receiver.cpp
#include "inet/inet_audio_receiver.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace media {
namespace {

// Each answer passes through the receiver in a set order: HeaderStart clears the previous answer's
// state, CurlHeader parses the block, HeaderStop decides whether to accept it, and CurlDownload
// then delivers or drops the body. The _accepted flag links these steps, and the interval from the
// header decides whether the body goes straight to the media callback or through
// IcyStreamSplitter. The splitter keeps its place between calls. Connect builds the URL from the
// first stream, with CheckAddress reducing its address to a host.
bool Is2xx(long code) { return code >= 200 && code <= 299; }

std::string Narrow(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) out += static_cast<char>(c & 0xFF);
  return out;
}

class InternetAudioReceiver final : public IInternetAudioReceiver, public Curl::ICurlCallback {
 public:
  explicit InternetAudioReceiver(Curl::ConnectionSettings settings)
      : _connection(this, std::move(settings)) {}
  // The transfer thread calls back into this object, so it is joined here while the members are
  // still alive.
  ~InternetAudioReceiver() override { Disconnect(); }

  bool Connect(const InetAudioConnectInfo& info) override;
  void Disconnect() override;
  AudioCodecType GetStreamType() const override {
    return _accepted ? _header.GetStreamType() : AudioCodecUndefined;
  }
  bool IsConnected() const override {
    return _connection.IsDownloadStarted() || _connection.IsUploadStarted();
  }
  const MetaAudioInfo& GetMetaAudioInfo() const override { return _info; }
  void SetMediaDataCallback(const std::function<void(unsigned char*, unsigned long)>& f) override {
    _onMedia = f;
  }
  void SetMetaDataCallback(const std::function<void(unsigned char*, unsigned long)>& f) override {
    _onMeta = f;
  }
  void SetConnectAndStartCallback(const std::function<void()>& f) override { _onStart = f; }
  void SetDisconnectAndStopCallback(const std::function<void()>& f) override { _onStop = f; }
  void SetErrorOccurredCallback(const std::function<void(const ErrInfo&)>& f) override {
    _onError = f;
  }

  unsigned long CurlUpload(unsigned char*, unsigned long) override { return 0; }
  unsigned long CurlDownload(unsigned char const* data, unsigned long size) override;
  unsigned long CurlHeader(char const* text, unsigned long size) override;
  void CurlEvent(Events event, long value) override;

 private:
  void _Reset() {
    _header.Reset();
    _splitter.Reset(_splitter.GetInterval());
    _info = MetaAudioInfo();
    _accepted = false;
  }

  MetaAudioInfo _info;
  std::function<void(unsigned char*, unsigned long)> _onMedia, _onMeta;
  std::function<void()> _onStart, _onStop;
  std::function<void(const ErrInfo&)> _onError;
  Curl::Connection _connection;
  InetAudioConnectInfo _connectInfo;
  IcyStreamSplitter _splitter;
  ResponseHeader _header;
  // Written on the transfer thread only: the body belongs to an accepted 2xx header.
  bool _accepted = false;
  bool _started = false;  // connect-and-start was reported for this transfer
  long _blockCode = 0;
};

// Returns false for an empty list or a null first entry. True means only that the transfer was
// started; acceptance by the server is reported later through the connect-and-start callback. The
// description is replaced before the connection is opened, so no transfer may still be reading it.
bool InternetAudioReceiver::Connect(const InetAudioConnectInfo& info) {
  _connectInfo = info;
  if (_connectInfo.streams.empty() || !_connectInfo.streams.front()) return false;
  StreamConnectInfo& stream = *_connectInfo.streams.front();
  Curl::URL url;
  url.scheme = Narrow(InternetProtocolTypeToName(stream.protocol));
  url.host = CheckAddress(stream.address);
  url.port = std::to_string(stream.port);
  url.path = stream.mount;
  url.user = stream.user;
  url.password = stream.password;
  std::map<std::string, std::string> headers;
  if (stream.GetServerType() == Icecast) headers.emplace("Icy-MetaData", "1");
  if (!_connection.Open(Curl::Connection::BuildUrl(url).c_str(), 1, headers).IsOk()) return false;
  return _connection.Start().IsOk();
}

// _Reset touches state the transfer thread writes, so it comes after Close, when that thread has
// been joined.
void InternetAudioReceiver::Disconnect() {
  _connection.RequestToStop();
  _connection.Close();
  _Reset();
}

void InternetAudioReceiver::CurlEvent(Events event, long value) {
  switch (event) {
    case HeaderStart:
      // Every new answer, whatever its status, ends the body of the one before.
      _blockCode = value;
      _Reset();
      break;
    case HeaderStop:
      if (Is2xx(value) && _header.IsComplete() && _header.IsValid()) {
        _info = _header.GetMetaAudioInfo();
        _splitter.Reset(_info.meta_interval);
        _accepted = true;
      }
      break;
    case DownloadStart:
      // An error page is no connection: only a body under an accepted answer is reported.
      _started = _accepted;
      if (_started && _onStart) _onStart();
      break;
    case DownloadStop:
      // The exchange stands first in the condition so that the flag is cleared even when no
      // callback runs; a stop is therefore reported at most once, and only after an accepted
      // start.
      if (std::exchange(_started, false) && _connection.IsLooping() && _onStop) _onStop();
      break;
    case Error:
      if (_onError) {
        // The error is copied under the mutex and the lock released before the callback, so a slow
        // handler does not keep the mutex.
        std::unique_lock lock(_connection.Mutex());
        ErrInfo copy = _connection.LastErrorLocked();
        lock.unlock();
        _onError(copy);
      }
      break;
    default:
      break;
  }
}

unsigned long InternetAudioReceiver::CurlHeader(char const* text, unsigned long size) {
  const std::string block(text, size);
  // "ICY 200 OK" carries no HTTP status: libcurl's code for the block stands in for it.
  const long code = FindHttpStatusCode(block).value_or(static_cast<int32_t>(_blockCode));
  if (!Is2xx(code) || _connectInfo.streams.empty()) return size;
  // An ICY status line overrules the configured type, so the header is parsed by what the server
  // sent.
  const InternetServerType type =
      block.starts_with("ICY ") ? Shoutcast : _connectInfo.streams.front()->GetServerType();
  _header.ReadHeader(type, text, size);
  return size;
}

unsigned long InternetAudioReceiver::CurlDownload(unsigned char const* data, unsigned long size) {
  if (GetStreamType() == AudioCodecUndefined) return size;
  auto* bytes = const_cast<unsigned char*>(data);
  if (_splitter.GetInterval() == 0) {
    if (_onMedia) _onMedia(bytes, size);
    return size;
  }
  static const IcyStreamSplitter::Sink none;
  _splitter.Split(bytes, size, _onMedia ? _onMedia : none, _onMeta ? _onMeta : none);
  return size;
}

}  // namespace

std::unique_ptr<IInternetAudioReceiver> CreateInternetAudioReceiver(
    Curl::ConnectionSettings settings) {
  return std::make_unique<InternetAudioReceiver>(std::move(settings));
}

std::string& CheckAddress(std::string& address) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!address.empty() && blank(address.back())) address.pop_back();
  address.erase(address.begin(), std::find_if_not(address.begin(), address.end(), blank));
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Cuts through the first slash only; the next step removes the rest, so one, two or more slashes
  // after the colon all work.
  if (const size_t scheme = address.find(":/"); scheme != std::string::npos) {
    address.erase(0, scheme + 2);
  }
  address.erase(0, std::min(address.size(), address.find_first_not_of('/')));
  if (address.empty()) return address;
  // User info ends at the last '@' before the path; a password may hold '@' itself.
  const size_t at = address.rfind('@', address.find('/'));
  if (at != std::string::npos) address.erase(0, at + 1);
  // Brackets are tested before the colon, because the colons inside an IPv6 literal would
  // otherwise be taken for the start of a port.
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    address.erase(close == std::string::npos ? address.find('/') : close + 1);
  } else if (const size_t colon = address.find(':'); colon != std::string::npos) {
    address.erase(colon);
  } else if (const size_t slash = address.find('/'); slash != std::string::npos) {
    address.erase(slash);
  }
  return address;
}

void IcyStreamSplitter::Reset(uint64_t interval) {
  _interval = interval;
  _state = Audio;
  _count = 0;
  _metaLength = 0;
  std::fill(_buffer.begin(), _buffer.end(), 0);
}

// With an interval of 10 and a first piece of 12 bytes, 10 go to audio, a length byte of 1
// announces 16 metadata bytes, and the last byte starts that block; the next piece supplies the
// other 15 before the sink is called. The interval must not be 0, or audio would be read as length
// bytes.
void IcyStreamSplitter::Split(unsigned char* data, unsigned long size, const Sink& audio,
                              const Sink& metadata) {
  unsigned long pos = 0;
  while (pos < size) {
    if (_state == Audio) {
      const uint64_t remaining = _interval - _count;
      const unsigned long left = size - pos;
      // The comparison is strict so that a piece ending exactly on the boundary still moves the
      // state to LengthByte, ready for the next piece to begin with that byte.
      if (left < remaining) {
        if (audio) audio(data + pos, left);
        _count += left;
        return;
      }
      if (audio && remaining > 0) audio(data + pos, static_cast<unsigned long>(remaining));
      pos += static_cast<unsigned long>(remaining);
      _state = LengthByte;
      _count = 0;
    } else if (_state == LengthByte) {
      // The byte counts units of 16, so 255 gives 4080, exactly the buffer's size, and 0 means the
      // next audio run follows at once.
      _metaLength = uint64_t(data[pos++]) * 16;
      _state = _metaLength != 0 ? Metadata : Audio;
    } else {
      _buffer[_count++] = data[pos++];
      if (_count == _metaLength) {
        // The block goes out with any padding included, and its contents last only for the call:
        // Reset zeroes the buffer straight after.
        if (metadata) metadata(_buffer.data(), static_cast<unsigned long>(_count));
        Reset(_interval);
      }
    }
  }
}

}  // namespace media
