// json_tcp_manager.h
//
// The connection manager of one message exchange: listens, opens outgoing connections, keeps
// the table of open ones and a short, bounded grace list of ended ones, and runs the idle pass
// that posts keep-alive "idle" messages and drops silent peers and peers that do not log in in
// time. Every event goes to one receiver.
//
//   auto manager = Network::JsonTcpFactory::CreateJsonTcpManager({L"Server"}, 0, *net, nullptr);
//   manager->Init({&receiver, &factory, {.recvTimeoutMs = 5000, .sendIntervalMs = 2000}});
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
#include "base/json_builder.h"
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

// A connection just accepted, as the admission callback sees it.
struct AcceptedPeer {
  SockAddr address;
  // Connections waiting for login (the new one not among them): from its address, and in all.
  uint32_t waitingFromAddress = 0;
  uint32_t waiting = 0;
};

// What an exchange's owner tunes about its connections; the exchange hands it on to its manager.
struct JsonConnectionSettings {
  // A connected peer silent this long is disconnected (0: never).
  uint64_t recvTimeoutMs = 0;
  // A connection on which nothing was sent this long gets an "idle" message (0: never).
  uint64_t sendIntervalMs = 0;
  // How long a Send waits for its reply.
  uint64_t replyTimeoutMs = 10000;
  // Bytes a connection may queue for a peer that does not read; past it the connection ends.
  uint64_t sendQueueLimit = 64ull << 20;
  // Monotonic nanosecond ticks for the idle pass; empty for hrt::GetClock.
  std::function<uint64_t()> clock;
  // Bounds of received texts and attachments, before and after login (a peer link raises them).
  JsonTextLimits limits;
  // With a login gate: a connection that has not logged in this long after it began is closed
  // (0: never); one address may hold at most maxUnauthenticatedPerAddress connections waiting
  // for login (0: no cap; stations behind one NAT address come back together after a failover),
  // and all addresses together maxUnauthenticated (0: no cap): past it a connection from an
  // address with fewer waiting than the one holding the most closes that one's oldest.
  uint64_t loginTimeoutMs = 30000;
  uint32_t maxUnauthenticatedPerAddress = 0;
  uint32_t maxUnauthenticated = 0;
  // Asked on the network thread for each accepted connection that passed the caps; false closes
  // it at once (empty: every connection is taken).
  std::function<bool(const AcceptedPeer&)> admitConnection;
  // Bytes all connections together may hold of messages under way (0: no bound); a read that
  // passes it ends the connection that holds the most.
  uint64_t maxPendingBytes = 0;
  // Bytes the parsed tree of one text may take, and the trees of all connections at once (0: no
  // bound); a text past either is refused as one that does not parse, and logged.
  uint64_t maxTextTreeBytes = 0;
  uint64_t maxPendingTreeBytes = 0;
  // Ended connections kept until the idle pass frees them (0: no bound); past it the oldest
  // goes at once.
  uint32_t maxEndedConnections = 0;
  // The TLS policy of the listener and of connections without their own; null: the process-wide one.
  std::shared_ptr<const TlsSettings> tls;
};

struct JsonTcpManagerInfo {
  IJsonTcpReceiver* Receiver = nullptr;
  IJsonMsgFactory* Factory = nullptr;
  JsonConnectionSettings Settings;
  // Connections without an identity are held to the before-login bounds and the login time-out.
  bool LoginRequired = false;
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
  // A connection's bytes of messages under way grew or shrank (any thread).
  void AddPending(int64_t delta);
  uint64_t PendingBytes() const { return _pendingBytes.load(); }
  // Bytes the parsed trees of all connections hold.
  uint64_t TreeBytes() const { return _treeAccount->Held(); }
  uint64_t SendIntervalMs() const { return _settings.sendIntervalMs; }

  // Read by the connections.
  IJsonTcpReceiver* Receiver() const { return _receiver; }
  IJsonMsgFactory* Factory() const { return _factory; }
  bool LoginRequired() const { return _loginRequired; }
  uint64_t ReplyTimeoutMs() const { return _settings.replyTimeoutMs; }
  const JsonTextLimits& Limits() const { return _settings.limits; }
  uint64_t MaxTextTreeBytes() const { return _settings.maxTextTreeBytes; }
  const std::shared_ptr<JSON::TreeAccount>& TreeAccount() const { return _treeAccount; }
  const std::function<uint64_t()>& Clock() const { return _settings.clock; }
  const std::shared_ptr<IDebugLog>& DebugLogPtr() const { return _debugLog; }
  const std::wstring& LogPrefix() const { return _logPrefix; }
  bool LogEnabled() const { return _logEnabled; }

 private:
  JsonTcpManager(const ComponentInfo& info, unsigned long index, INetManager& netManager, INetworkEncoder* encoder);
  std::vector<std::shared_ptr<JsonTcpConnect>> _ScanIdle(uint64_t now, uint64_t timeout, uint64_t interval);
  // Counts the connections waiting for login; false when the new one passes a cap (logged).
  // At the cap of all, a connection from an address with fewer waiting than the one holding the
  // most comes in, and that address's oldest is to be closed (`evicted`).
  bool _CountWaiting(AcceptedPeer& peer, std::shared_ptr<JsonTcpConnect>& evicted);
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
  JsonConnectionSettings _settings;
  bool _loginRequired = false;
  std::atomic<uint64_t> _pendingBytes{0};
  std::shared_ptr<JSON::TreeAccount> _treeAccount = std::make_shared<JSON::TreeAccount>(0);
  std::mutex _pendingMutex;  // one thread at a time picks the connection to end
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
