// tcp_listen_sock.h
//
// The IPv4 TCP server socket. Each connection-waiting event accepts the waiting connections,
// up to kAcceptsPerEvent, with a backlog of SOMAXCONN, so a storm of connects (stations coming
// back after a failover) is taken at once rather than by SYN retries. Each is wrapped
// into a stream socket on the least loaded manager of the pool (or the listener's own
// manager) and hands it to the owner's OnAccept, whose answer owns the new connection; an
// empty answer closes it again. When descriptors run out the listener stops being watched
// for a growing pause (up to 1 s) instead of spinning, and connections stay queued.
//
//   auto listener = net->CreateTcpListenSock();
//   Network::TcpListenSockInfo info;
//   info.LocalAddr.Set(L"127.0.0.1:15355");
//   info.ListenManager = owner;
//   ErrInfo err = listener->Open(info);
//
// OnAccept runs on the listener's service thread under the listening socket's mutex. A Close
// from another socket's callback while an accept holds that mutex is completed by the
// listener's service thread; no OnAccept follows it.
#pragma once

#include <functional>
#include <memory>

#include "net/base_sock.h"

namespace Network {

class TcpSock;

class TcpListenSock : public ITcpListenSock,
                      public BaseSock,
                      public std::enable_shared_from_this<TcpListenSock> {
 public:
  static constexpr unsigned int kFirstPauseMs = 10;
  static constexpr unsigned int kLongestPauseMs = 1000;
  static constexpr int kAcceptsPerEvent = 64;

  explicit TcpListenSock(INetManagerImpl& manager);
  ~TcpListenSock() override;

  INetManagerImpl& GetNetManager() const override { return _manager; }
  ErrInfo Open(const TcpListenSockInfo& info) override;
  void Close() override;

  std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
  int GetType() const override { return 5; }
  unsigned int GetHandlerEventMask() const override { return FD_ACCEPT; }
  bool HandleSocketEvents(unsigned int events) override;
  uint32_t GetLoadFactor() const override { return static_cast<uint32_t>(_info.LoadFactor); }
  // A Close left to the service thread wakes it like data to send.
  bool IsReadyToSend() const override { return _closePending.load(); }
  // The end of a pause after the descriptors ran out: watch the listener again.
  void OnTimerEvent() override;

 protected:
  void implOnError(const ErrInfo& error) override;
  void implOnClose(const ErrInfo&) override {}

 private:
  bool _AcceptOne(TcpSockInfo& info);
  // The completion of a TLS connection's accept, run by it once its handshake has completed.
  std::function<bool()> _DeferredAccept(const std::shared_ptr<ITcpListenSockManager>& owner,
                                        const std::shared_ptr<TcpSock>& socket);
  void _PauseAfterAcceptFailure(int code);

  TcpListenSockInfo _info;
  unsigned int _pauseMs = 0;  // the last pause; 0 after a successful accept
  std::atomic<bool> _closePending{false};  // a Close left to the service thread
};

}  // namespace Network
