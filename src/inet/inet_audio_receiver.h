// inet_audio_receiver.h
//
// The listening side of an Icecast or Shoutcast stream: connects to the first end point of a
// stream description through a looping Curl::Connection, reads the response header and splits
// the body into audio bytes and the ICY metadata blocks interleaved at a fixed interval.
//
//   auto rx = media::CreateInternetAudioReceiver();
//   rx->SetMediaDataCallback([](unsigned char* p, unsigned long n) { ... });
//   rx->Connect(info);   // the transfer thread requests the stream again after each loss
//   rx->Disconnect();    // joins the transfer thread
//
// Callbacks are set before Connect and run on the transfer thread; Connect, Disconnect and
// destruction run on the owner's thread, never from a callback. Only a body under an accepted
// 2xx header is passed on and reported as a connection: an error page after a loss is never
// taken for audio, nor for the stream coming back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/err_info.h"
#include "inet/curl_connection.h"
#include "inet/response_header.h"
#include "inet/stream_connect_info.h"

namespace media {

class IInternetAudioReceiver {
 public:
  virtual ~IInternetAudioReceiver() = default;
  virtual bool Connect(const InetAudioConnectInfo& info) = 0;
  virtual void Disconnect() = 0;
  virtual AudioCodecType GetStreamType() const = 0;
  virtual bool IsConnected() const = 0;
  virtual const MetaAudioInfo& GetMetaAudioInfo() const = 0;
  virtual void SetMediaDataCallback(const std::function<void(unsigned char*, unsigned long)>& f) = 0;
  virtual void SetMetaDataCallback(const std::function<void(unsigned char*, unsigned long)>& f) = 0;
  virtual void SetConnectAndStartCallback(const std::function<void()>& f) = 0;
  virtual void SetDisconnectAndStopCallback(const std::function<void()>& f) = 0;
  virtual void SetErrorOccurredCallback(const std::function<void(const ErrInfo&)>& f) = 0;
};

std::unique_ptr<IInternetAudioReceiver> CreateInternetAudioReceiver(
    Curl::ConnectionSettings settings = {});

// Reduces a server address to a bare host in place: no scheme, user info, port or path;
// an IPv6 literal keeps its brackets.
std::string& CheckAddress(std::string& address);

// Splits a stream body into audio runs and metadata blocks; the state carries over from one
// piece to the next, so a block may be cut at any byte.
class IcyStreamSplitter {
 public:
  using Sink = std::function<void(unsigned char*, unsigned long)>;
  static constexpr size_t kMaxMetadata = 255 * 16;

  void Reset(uint64_t interval);
  uint64_t GetInterval() const { return _interval; }
  void Split(unsigned char* data, unsigned long size, const Sink& audio, const Sink& metadata);

 private:
  enum State { Audio = 0, LengthByte = 1, Metadata = 2 };
  State _state = Audio;
  uint64_t _interval = 0;
  uint64_t _count = 0;
  uint64_t _metaLength = 0;
  std::vector<unsigned char> _buffer = std::vector<unsigned char>(kMaxMetadata);
};

}  // namespace media
