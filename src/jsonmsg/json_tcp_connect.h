// json_tcp_connect.h
//
// One JSON connection over one TCP socket: cuts the received bytes into messages and binary
// frames, hands replies to the waiting Send and everything else to the manager's receiver, and
// sends messages with (Send) or without (Post) waiting for the reply.
//
//   std::shared_ptr<Network::JsonMsg> reply;
//   ErrInfo err = connection->Send(request, reply);   // blocks up to the reply time-out
//   connection->Post(notice);                         // fire and forget
//   connection->PostFrame(frame);                     // the same bytes as other connections
//
// Socket callbacks run on the socket's network thread; Post and Send on any thread. Any
// bound a peer passes ends the connection once: logged, reported to OnError, disconnected.
// Every end (the peer's, an error, the idle pass, Disconnect from any thread or callback) is
// reported to the receiver exactly once, wakes every waiting Send at once and frees what was
// buffered of a half-received message; only the manager's Stop ends connections silently.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/debug_log.h"
#include "base/debug_mutex.h"
#include "base/err_info.h"
#include "diag/error_state.h"
#include "jsonmsg/json_frame.h"
#include "jsonmsg/json_msg.h"
#include "jsonmsg/json_msg_stream_parser.h"
#include "net/net_interfaces.h"
#include "net/packet_pipe.h"

namespace Network {

class INetworkEncoder;
class JsonTcpManager;

class IJsonTcpConnect {
 public:
  virtual ~IJsonTcpConnect() = default;
  virtual void SetId(const std::wstring& id) = 0;
  virtual std::wstring GetId() const = 0;
  virtual unsigned long GetIndex() const = 0;
  virtual void SetUserVal(unsigned int value) = 0;
  virtual unsigned int GetUserVal() const = 0;
  virtual std::shared_ptr<ITcpSock> GetTcpSocket() const = 0;
  virtual bool IsOutgoingConnection() const = 0;
  virtual int GetConnectState() const = 0;
  virtual uint64_t GetLastRecvTimeStamp() const = 0;
  virtual uint64_t GetLastSendTimeStamp() const = 0;
  virtual ErrInfo Post(std::unique_ptr<Packet>& packet) = 0;
  virtual ErrInfo Post(const std::shared_ptr<Packet>& packet) = 0;
  virtual ErrInfo Post(const JsonMsg& msg) = 0;
  // Posts a frame written once for several connections: its buffer is queued, not copied.
  virtual ErrInfo PostFrame(const std::shared_ptr<const JsonFrame>& frame) = 0;
  virtual ErrInfo Send(const JsonMsg& msg, std::shared_ptr<JsonMsg>& reply) = 0;
  virtual void Disconnect() = 0;
  virtual void SetPreprocessingFilter(const std::function<bool(const std::shared_ptr<JsonMsg>&)>& filter) = 0;
  virtual void RemovePreprocessingFilter() = 0;
  virtual bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>&) { return false; }
  // Offered each received JSON text before it is parsed (network thread); returning true takes
  // it: it is neither parsed nor delivered. Only for texts that announce no attachment.
  virtual void SetTextGate(std::function<bool(std::string_view text)>) {}
  virtual void SetBinPipesEnabled(bool send, bool recv) = 0;
  virtual void SetBinPipes(PacketPipeManager& pipes, const std::wstring& sendPipe, const std::wstring& recvPipe) = 0;
  virtual void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
  virtual void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
  virtual void ClearBinPipes() = 0;

  std::wstring GetRemoteAddr() const;
  // The verified TLS peer (subject, certificate addresses); empty for plain connections.
  TlsPeer GetTlsPeer() const;
};

struct JsonTcpRequest {
  explicit JsonTcpRequest(uint32_t id) : MsgId(id) {}
  uint32_t MsgId;
  std::condition_variable Cond;  // woken by the reply or by the connection's end
  std::shared_ptr<JsonMsg> Reply;
};

class JsonTcpConnect final : public IJsonTcpConnect,
                             public ITcpSockManager,
                             public IPacketPipeReceiver,
                             public IPacketPipeSubscriber,
                             public std::enable_shared_from_this<JsonTcpConnect> {
 public:
  static std::shared_ptr<JsonTcpConnect> Create(std::weak_ptr<JsonTcpManager> manager,
                                                const std::shared_ptr<ITcpSock>& socket,
                                                INetworkEncoder* encoder, bool outgoing);
  ~JsonTcpConnect() override;

  void SetId(const std::wstring& id) override;
  std::wstring GetId() const override;
  unsigned long GetIndex() const override;
  void SetUserVal(unsigned int value) override { _userVal = value; }
  unsigned int GetUserVal() const override { return _userVal; }
  std::shared_ptr<ITcpSock> GetTcpSocket() const override { return _socket; }
  bool IsOutgoingConnection() const override { return _outgoing; }
  int GetConnectState() const override { return _socket ? _socket->GetConnectState() : 0; }
  uint64_t GetLastRecvTimeStamp() const override { return _lastRecv.load(); }
  uint64_t GetLastSendTimeStamp() const override { return _lastSend.load(); }
  ErrInfo Post(std::unique_ptr<Packet>& packet) override;
  ErrInfo Post(const std::shared_ptr<Packet>& packet) override;
  ErrInfo Post(const JsonMsg& msg) override;
  ErrInfo PostFrame(const std::shared_ptr<const JsonFrame>& frame) override;
  ErrInfo Send(const JsonMsg& msg, std::shared_ptr<JsonMsg>& reply) override;
  void Disconnect() override;
  // Ends the connection without telling the receiver (the manager's Stop, destruction).
  void DisconnectQuietly();
  bool IsOpen() const { return _open.load(); }
  bool IsLoggedIn() const { return _loggedIn.load(); }
  uint64_t CreatedAt() const { return _createdAt; }
  void SetPreprocessingFilter(const std::function<bool(const std::shared_ptr<JsonMsg>&)>& filter) override {
    _filter = filter;
  }
  void RemovePreprocessingFilter() override { _filter = nullptr; }
  bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg) override { return _filter && _filter(msg); }
  void SetTextGate(std::function<bool(std::string_view text)> gate) override;
  void SetBinPipesEnabled(bool send, bool recv) override;
  void SetBinPipes(PacketPipeManager& pipes, const std::wstring& sendPipe, const std::wstring& recvPipe) override;
  void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
  void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
  void ClearBinPipes() override;

  // Pipe callbacks.
  void OnDataReceived(std::unique_ptr<Packet>& packet) override { Post(packet); }
  void OnDataReceived(const std::shared_ptr<Packet>& packet) override { Post(packet); }
  // Socket callbacks.
  void OnConnect(ITcpSock* socket) override;
  void OnDataReceived(ITcpSock* socket, const std::shared_ptr<Packet>& packet) override;
  void OnError(ITcpSock* socket, const ErrInfo& error) override;
  void OnClose(ITcpSock* socket, const ErrInfo& error) override;
  // The socket has closed (maybe later than the end, on its service thread): buffers go now.
  void OnReleased(ITcpSock* socket) override;

  // Sets both time stamps (the manager, when an outgoing socket opens).
  void TouchTimeStamps();
  size_t BufferedBytes() const { return _splitter.BufferedBytes(); }
  // The bytes of the message under way as the manager counts them (any thread).
  size_t PendingBytes() const { return _pendingCounted.load(); }
  // Ends the connection as a peer past a bound does: logged, reported, closed (any thread).
  void EndOverBound(const std::wstring& text) { _ErrorEnd(text); }
  // Buffer memory held for messages under way (network thread, or once closed).
  size_t RetainedBytes() const { return _splitter.RetainedBytes() + (_payload ? _payload->GetBufSize() : 0); }

 private:
  JsonTcpConnect(std::weak_ptr<JsonTcpManager> manager, const std::shared_ptr<ITcpSock>& socket,
                 INetworkEncoder* encoder, bool outgoing);
  size_t _JsonPart(const char* data, size_t size, bool& handled);
  void _Deliver(const JSON::Value* value, std::unique_ptr<JsonMsg> flat, std::vector<char>& attachment);
  void _BinaryPayload();
  void _ErrorEnd(const std::wstring& text);
  // The one way a connection ends: the first call wins; `error` null for a plain end.
  void _End(const ErrInfo* error, bool report);
  void _ReleaseBuffers();
  // Brings the manager's count of bytes under way to what the splitter holds now (0 once ended).
  void _CountPending(JsonTcpManager* manager);
  ErrInfo _SendBinary(const std::shared_ptr<Packet>& payload);
  ErrInfo _PostFramed(ErrInfo err, const std::shared_ptr<Packet>& packet, const std::shared_ptr<Packet>& attachment);
  ErrInfo _CheckBinary(const Packet* payload);
  void _ApplyLimits();
  std::wstring _LogText() const;
  bool _LogWanted(int aboveLevel) const;
  void _Log(int aboveLevel, const std::wstring& text) const;
  uint64_t _Now() const;
  void _NoDelay();

  uint32_t _recvState = 0;
  uint8_t _binType = 0;
  uint16_t _binLength = 0;
  std::unique_ptr<Packet> _payload;
  std::shared_ptr<ITcpSock> _socket;
  mutable std::mutex _idMutex;
  std::wstring _id;
  std::atomic<bool> _loggedIn{false};
  std::atomic<unsigned int> _userVal{0};
  ErrorState _errorState;
  ErrorState _parseState;
  const bool _outgoing;
  std::atomic<bool> _open{true};
  std::weak_ptr<JsonTcpManager> _manager;
  std::map<uint32_t, std::shared_ptr<JsonTcpRequest>> _requests;
  std::mutex _requestsMutex;  // plain: every round trip takes it twice
  JsonMsgStreamParser _splitter;
  INetworkEncoder* _encoder;
  std::atomic<uint64_t> _lastRecv{0};
  std::atomic<uint64_t> _lastSend{0};
  std::function<bool(const std::shared_ptr<JsonMsg>&)> _filter;
  // Set from any thread; the network thread hands it to the splitter.
  std::mutex _gateMutex;
  std::function<bool(std::string_view)> _newGate;
  std::atomic<bool> _gateChanged{false};
  std::atomic<bool> _sendPipeEnabled{true};
  std::shared_ptr<PacketPipe> _sendPipe;
  std::atomic<bool> _recvPipeEnabled{true};
  std::shared_ptr<PacketPipe> _recvPipe;
  std::atomic<bool> _draining{false};
  std::shared_ptr<IDebugLog> _debugLog;
  std::wstring _logPrefix;
  bool _logEnabled = false;
  std::function<uint64_t()> _clock;
  uint64_t _replyTimeoutMs = 10000;
  JsonTextLimits _limits;
  uint64_t _createdAt = 0;
  std::atomic<size_t> _pendingCounted{0};
};

}  // namespace Network
