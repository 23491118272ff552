// json_tcp_manager.h
//
// The connection manager of one message exchange: listens, opens outgoing connections, keeps
// the table of open ones and a grace list of ended ones, and runs the idle pass that posts
// keep-alive "idle" messages and drops silent peers and peers that do not log in in time.
// Every event goes to one receiver.
//
//   auto manager = Network::JsonTcpFactory::CreateJsonTcpManager({L"Server"}, 0, *net, nullptr);
//   manager->Init({&receiver, &factory, 5000, 2000});
//   manager->Start();
//   manager->StartListen(Network::SockAddr(L"127.0.0.1", 15355), false);
//   manager->IdleBackground();            // once a second
//
// Callbacks come on the sockets' network threads; IdleBackground on its caller's thread. No
// lock is held while the receiver, a post or a socket operation runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_log.h"
#include "base/debug_mutex.h"
#include "jsonmsg/json_tcp_connect.h"
#include "net/net_interfaces.h"
#include "net/tls_context.h"

namespace Network {

// The name record of a component that owns a manager.
struct ComponentInfo {
  std::wstring Name;
};

class IJsonTcpReceiver {
 public:
  virtual void OnAccept(std::shared_ptr<IJsonTcpConnect> connection) = 0;
  virtual void OnConnect(std::shared_ptr<IJsonTcpConnect> connection) = 0;
  virtual void OnDisconnect(std::shared_ptr<IJsonTcpConnect> connection) = 0;
  virtual void OnMsgReceived(std::shared_ptr<IJsonTcpConnect>& connection, const std::shared_ptr<JsonMsg>& msg) = 0;
  virtual void OnError(std::shared_ptr<IJsonTcpConnect> connection, ErrInfo error) = 0;
};

struct JsonTcpManagerInfo {
  IJsonTcpReceiver* Receiver = nullptr;
  IJsonMsgFactory* Factory = nullptr;
  uint64_t RecvTimeoutMs = 0;
  uint64_t SendIntervalMs = 0;
  // Connections without an identity are held to the before-login bounds.
  bool LoginRequired = false;
  uint64_t ReplyTimeoutMs = 10000;
  // Bytes a connection may have queued for a peer that does not read; past it the connection ends.
  uint64_t SendQueueLimit = 64ull << 20;
  // Monotonic nanosecond ticks; empty for hrt::GetClock.
  std::function<uint64_t()> Clock;
  // Bounds of received texts and attachments, before and after login.
  JsonTextLimits Limits;
  // With LoginRequired: a connection without an identity this long after it began is closed
  // (0: never), and one address may hold at most this many such connections (0: no cap).
  uint64_t LoginTimeoutMs = 30000;
  uint32_t MaxUnauthenticatedPerAddress = 0;
  // False closes an accepted connection at once (empty: all are taken).
  std::function<bool()> AdmitConnection;
  // Bytes all connections together may hold of messages under way (0: no bound); a read that
  // passes it ends the connection that holds the most.
  uint64_t MaxPendingBytes = 0;
  // The TLS policy of the listener and of outgoing connections; null: the process-wide one.
  std::shared_ptr<const TlsSettings> Tls;
};

class IJsonTcpManager {
 public:
  virtual ~IJsonTcpManager() = default;
  virtual unsigned long GetIndex() const = 0;
  virtual ErrInfo Init(const JsonTcpManagerInfo& info) = 0;
  virtual ErrInfo Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsStarted() = 0;
  virtual ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                      const SockAddr& remote, const std::wstring& id, bool secure) = 0;
  virtual ErrInfo StartListen(const SockAddr& addr, bool secure) = 0;
  // TLS with its own policy instead of the manager's.
  virtual ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                      const SockAddr& remote, const std::wstring& id,
                                      std::shared_ptr<const TlsSettings> tls) = 0;
  virtual ErrInfo StartListen(const SockAddr& addr, std::shared_ptr<const TlsSettings> tls) = 0;
  virtual void StopListen() = 0;
  virtual void IdleBackground() = 0;
};

class JsonTcpManager final : public IJsonTcpManager,
                             public ITcpListenSockManager,
                             public std::enable_shared_from_this<JsonTcpManager> {
 public:
  static std::shared_ptr<JsonTcpManager> Create(const ComponentInfo& info, unsigned long index,
                                                INetManager& netManager, INetworkEncoder* encoder);
  ~JsonTcpManager() override;

  unsigned long GetIndex() const override { return _index; }
  ErrInfo Init(const JsonTcpManagerInfo& info) override;
  ErrInfo Start() override;
  void Stop() override;
  bool IsStarted() override { return _started.load(); }
  ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                              const SockAddr& remote, const std::wstring& id, bool secure) override;
  ErrInfo StartListen(const SockAddr& addr, bool secure) override;
  ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local, const SockAddr& remote,
                              const std::wstring& id, std::shared_ptr<const TlsSettings> tls) override;
  ErrInfo StartListen(const SockAddr& addr, std::shared_ptr<const TlsSettings> tls) override;
  void StopListen() override;
  void IdleBackground() override;

  std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener, const std::shared_ptr<ITcpSock>& socket) override;
  void OnError(ITcpListenSock*, const ErrInfo&) override {}

  std::shared_ptr<JsonTcpConnect> FindConnect(ITcpSock* socket);
  std::shared_ptr<JsonTcpConnect> EraseConnect(ITcpSock* socket);
  size_t RetiredCount();
  size_t ConnectCount();
  // A connection's bytes of messages under way grew or shrank (any thread).
  void AddPending(int64_t delta);
  uint64_t PendingBytes() const { return _pendingBytes.load(); }
  uint64_t SendIntervalMs() const { return _sendIntervalMs; }

  // Read by the connections.
  IJsonTcpReceiver* Receiver() const { return _receiver; }
  IJsonMsgFactory* Factory() const { return _factory; }
  bool LoginRequired() const { return _loginRequired; }
  uint64_t ReplyTimeoutMs() const { return _replyTimeoutMs; }
  const JsonTextLimits& Limits() const { return _limits; }
  const std::function<uint64_t()>& Clock() const { return _clock; }
  const std::shared_ptr<IDebugLog>& DebugLogPtr() const { return _debugLog; }
  const std::wstring& LogPrefix() const { return _logPrefix; }
  bool LogEnabled() const { return _logEnabled; }

 private:
  JsonTcpManager(const ComponentInfo& info, unsigned long index, INetManager& netManager, INetworkEncoder* encoder);
  std::vector<std::shared_ptr<JsonTcpConnect>> _ScanIdle(uint64_t now, uint64_t timeout, uint64_t interval);
  bool _AddressFull(const SockAddr& peer);
  ErrInfo _Listen(const SockAddr& addr, bool secure, std::shared_ptr<const TlsSettings> tls);
  ErrInfo _Connect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local, const SockAddr& remote,
                   const std::wstring& id, bool secure, std::shared_ptr<const TlsSettings> tls);
  void _EndLargestPending();
  // Writes `text` unless a line was written for this address within the last minute.
  void _LogPerAddress(const SockAddr& peer, const std::wstring& text);

  std::shared_ptr<IDebugLog> _debugLog;
  std::wstring _logPrefix;
  bool _logEnabled = false;
  std::wstring _name;
  uint64_t _index;
  INetManager& _netManager;
  IJsonTcpReceiver* _receiver = nullptr;
  IJsonMsgFactory* _factory = nullptr;
  uint64_t _recvTimeoutMs = 0;
  uint64_t _sendIntervalMs = 0;
  bool _loginRequired = false;
  uint64_t _replyTimeoutMs = 10000;
  uint64_t _sendQueueLimit = 64ull << 20;
  std::function<uint64_t()> _clock;
  JsonTextLimits _limits;
  uint64_t _loginTimeoutMs = 30000;
  uint32_t _maxUnauthenticatedPerAddress = 0;
  std::function<bool()> _admitConnection;
  std::atomic<uint64_t> _maxPendingBytes{0};
  std::atomic<uint64_t> _pendingBytes{0};
  std::mutex _pendingMutex;  // one thread at a time picks the connection to end
  std::shared_ptr<const TlsSettings> _tls;
  std::mutex _addressLogMutex;
  std::map<uint32_t, uint64_t> _addressLogged;  // address -> ms of its last line
  std::shared_ptr<ITcpListenSock> _listener;
  std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> _connects;
  DebugMutex<> _connectsMutex{L"JsonTcpManager::ConnectsMutex"};
  std::atomic<bool> _started{false};
  INetworkEncoder* _encoder;
  DebugMutex<> _retiredMutex{L"JsonTcpManager::DestroyedConnectsMutex"};
  std::deque<std::pair<uint64_t, std::shared_ptr<IJsonTcpConnect>>> _retired;
};

namespace JsonTcpFactory {
std::shared_ptr<IJsonTcpManager> CreateJsonTcpManager(const ComponentInfo& info, unsigned long index,
                                                      INetManager& netManager, INetworkEncoder* encoder);
}

}  // namespace Network
