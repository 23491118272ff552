// net_interfaces.h
//
// The vocabulary shared by the network managers, their sockets and the sockets' owners: the
// handler event bits, the public manager interface owners hold (INetManager), the one sockets
// call their manager through (INetManagerImpl), the handshake time-out interface, the
// statistics sockets report, the post-processing job, and the socket and owner interfaces.
//
//   std::shared_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"N", true, 1, false));
//   auto sock = net->CreateTcpSock();
//   Network::TcpSockInfo info;  info.RemoteAddr.Set(L"127.0.0.1:15355");  info.SockManager = owner;
//   sock->Open(info);           // owner->OnConnect comes on the manager's service thread
//
// Owners hold managers and sockets by shared pointer; sockets hold their manager by reference,
// so owners release their sockets before the manager goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/err_info.h"
#include "net/sock_addr.h"

namespace Network {

// Handler event bits: what a socket asks to be watched for and what it is handed.
enum : unsigned int {
  IDLE = 0x01,        // no network event; queued output may be sent now
  FD_READ = 0x02,
  FD_WRITE = 0x04,
  FD_OOB = 0x08,
  FD_CLOSE = 0x10,    // the peer hung up
  FD_ACCEPT = 0x20,   // a listening socket has a connection waiting (with FD_READ)
  FD_CONNECT = 0x40,  // a non-blocking connect completed without error
  SOCK_ERR = 0x8000,  // consumed by the manager, never delivered
};

// FIFO realtime priority of the service threads: on by default; tests, benchmarks and
// sanitizer runs switch it off for the whole process.
void SetRealtimePriorityEnabled(bool on);
bool IsRealtimePriorityEnabled();

class BaseSock;
class UdpSock;
class INetManagerMulti;

class ICallbackJob {
 public:
  explicit ICallbackJob(int32_t kind) : Kind(kind) {}
  virtual ~ICallbackJob() = default;
  virtual void Run() = 0;
  const int32_t Kind;  // 1 UDP receive, 3 TCP receive
};

class ITLSTimerManager {
 public:
  virtual ~ITLSTimerManager() = default;
  virtual bool SetTimerEvent(BaseSock& socket, unsigned int milliseconds) = 0;
  virtual bool ClearTimerEvent(BaseSock& socket) = 0;
};

// ---- Stream sockets ----------------------------------------------------------------------

class ITcpSock;

class ITcpSockManager {
 public:
  virtual ~ITcpSockManager() = default;
  virtual void OnConnect(ITcpSock*) {}
  virtual void OnDataReceived(ITcpSock*, const std::shared_ptr<Packet>&) {}
  virtual void OnError(ITcpSock*, const ErrInfo&) {}
  virtual void OnClose(ITcpSock* socket, const ErrInfo& error) { OnError(socket, error); }
  // The socket has closed: called once by the thread that closed it, under the socket's lock,
  // after the last callback (also when the close was left to the service thread). What the
  // owner buffered for this socket may go now.
  virtual void OnReleased(ITcpSock*) {}
};

struct TlsSettings;

struct TcpSockInfo {
  SockAddr LocalAddr;
  SockAddr RemoteAddr;
  unsigned int SendPacketSize = 8192;
  unsigned int RecvPacketSize = 8192;
  int LoadFactor = 1000;
  std::weak_ptr<ITcpSockManager> SockManager;
  bool Secure = false;
  // Bytes a peer that does not read may have queued before Send refuses and the socket closes.
  uint64_t SendQueueLimit = 64ull << 20;
  // The TLS policy of a secure connection (a listener's accepted ones inherit it); null: the
  // process-wide one.
  std::shared_ptr<const TlsSettings> Tls;
};

// Who the peer of a TLS connection proved to be: its verified certificate's subject (RFC 2253
// text) and the addresses and names of its subjectAltName; empty for plain or unverified peers.
struct TlsPeer {
  std::string Subject;
  std::vector<std::string> Addresses;
};

class INetManager;
class INetManagerImpl;

class ITcpSock {
 public:
  virtual ~ITcpSock() = default;
  virtual INetManagerImpl& GetNetManager() const = 0;
  virtual ErrInfo Open(const TcpSockInfo& info) = 0;
  virtual void Close() = 0;
  virtual ErrInfo Send(const void* data, unsigned long size) = 0;
  virtual ErrInfo Send(std::shared_ptr<Packet>* packets, unsigned long count) = 0;
  virtual ErrInfo Send(std::shared_ptr<Packet> packet) = 0;
  virtual const TcpSockInfo& GetTcpSockInfo() const = 0;
  virtual int GetConnectState() const = 0;
  virtual void LogRecord(const wchar_t* text) = 0;
  virtual unsigned long GetQueueSize() const = 0;
  virtual bool IsHandleValid() const = 0;
  virtual TlsPeer GetTlsPeer() const { return {}; }
};

// ---- Listening sockets -------------------------------------------------------------------

class ITcpListenSock;

class ITcpListenSockManager {
 public:
  virtual ~ITcpListenSockManager() = default;
  // The answer owns the new connection; an empty or expired answer refuses it.
  virtual std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener,
                                                  const std::shared_ptr<ITcpSock>& socket) = 0;
  virtual void OnError(ITcpListenSock*, const ErrInfo&) {}
};

struct TcpListenSockInfo : TcpSockInfo {
  std::weak_ptr<ITcpListenSockManager> ListenManager;
};

class ITcpListenSock {
 public:
  virtual ~ITcpListenSock() = default;
  virtual INetManagerImpl& GetNetManager() const = 0;
  virtual ErrInfo Open(const TcpListenSockInfo& info) = 0;
  virtual void Close() = 0;
};

// ---- Datagram sockets --------------------------------------------------------------------

class IUdpSock;

class IUdpReceiver {
 public:
  virtual ~IUdpReceiver() = default;
  virtual void OnDataReceived(IUdpSock* socket, std::unique_ptr<Packet> packet,
                              const SockAddr& from) = 0;
  virtual void OnError(IUdpSock*, ErrInfo) {}
  virtual void OnClose(IUdpSock*, ErrInfo) {}
};

struct UdpSockInfo {
  SockAddr LocalAddr;
  SockAddr SendAddr;
  bool Broadcast = false;
  bool Multicast = false;
  SockAddr MulticastIfAddr;
  unsigned int RecvPacketSize = 1472;
  int LoadFactor = 1000;
  std::weak_ptr<IUdpReceiver> Receiver;
  bool SyncSend = true;
  unsigned int SendQueueSize = 100;
  bool WaitIfBlocked = true;
};

class IUdpSock {
 public:
  virtual ~IUdpSock() = default;
  virtual INetManagerImpl& GetNetManager() const = 0;
  virtual ErrInfo Open(const UdpSockInfo& info) = 0;
  virtual void Close() = 0;
  virtual ErrInfo SetSendAddr(const SockAddr& addr) = 0;
  virtual ErrInfo Send(const char* data, size_t size, const SockAddr& dest) = 0;
  virtual ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& dest) = 0;
  virtual ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& dest) = 0;
  virtual const UdpSockInfo& GetUdpSockInfo() const = 0;
  virtual UdpSock* GetUdpSockPtr() = 0;
};

// ---- Managers ----------------------------------------------------------------------------

class INetManager {
 public:
  virtual ~INetManager() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsStarted() = 0;
  virtual std::shared_ptr<IUdpSock> CreateUdpSock() = 0;
  virtual std::shared_ptr<ITcpSock> CreateTcpSock() = 0;
  virtual std::shared_ptr<ITcpSock> CreateTcpSecureSock() = 0;
  virtual std::shared_ptr<ITcpListenSock> CreateTcpListenSock() = 0;
  virtual bool IsLogOn() = 0;
  virtual size_t GetNumSockets() = 0;
  virtual uint64_t GetLoadFactor() = 0;
};

class INetManagerImpl : public INetManager, public ITLSTimerManager {
 public:
  enum class NetStats : int {
    Total, Wait, UdpRecv, UdpRecvCallback, UdpSendSleep, UdpSendSync, UdpSendAsync,
    TcpRecv, TcpRecvCallback, TcpSend, TlsHandshake, NetStatCount
  };
  enum class NetStatCounters : int {
    UdpRecvBytes, UdpSentSyncBytes, UdpSentAsyncBytes, UdpSendSyncDrops, UdpSendAsyncDrops,
    UdpSendSyncBlocks, UdpSendAsyncBlocks, TcpRecvBytes, TcpSendBytes, NetStatCounterCount
  };

  virtual const std::wstring& Name() const = 0;
  virtual bool LogIsOn() const = 0;
  virtual void AddSocketToService(std::shared_ptr<BaseSock> socket) = 0;
  virtual bool NotifySocketOpened(BaseSock& socket) = 0;
  virtual void NotifySocketClosed(BaseSock& socket) = 0;
  virtual void NotifySocketConnected(BaseSock& socket) = 0;
  virtual void NotifyPacketsReadyToSend(BaseSock& socket) = 0;
  virtual void NotifySendBlock(BaseSock& socket) = 0;
  virtual void SetParentMultiManager(INetManagerMulti* parent) = 0;
  virtual INetManagerMulti* GetParentMultiManager() const = 0;
  virtual void KickOutOfWaiting() = 0;
  virtual void NotifyStatistics(NetStats stat, unsigned long begin, unsigned long end) = 0;
  virtual void NotifyStatCounter(NetStatCounters counter, unsigned long value) = 0;
  virtual void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) = 0;
  virtual bool IsAsyncPostProcessing() const = 0;
  virtual void NotifyHandshakeCompleted(BaseSock& socket) = 0;
  // Stops watching the socket; with a pause above 0 its OnTimerEvent comes after that many
  // milliseconds (a listener out of descriptors resumes from there).
  virtual void PauseSocketWatching(BaseSock& socket, unsigned int pauseMs) = 0;
  virtual bool ResumeSocketWatching(BaseSock& socket) = 0;
};

class INetManagerMulti : public INetManager {
 public:
  virtual INetManagerImpl* GetLeastLoadedNetManager() = 0;
  virtual std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t n) = 0;
  virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t n) = 0;
  virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(size_t n) = 0;
  virtual std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t n) = 0;
};

}  // namespace Network
