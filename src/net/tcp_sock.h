// tcp_sock.h
//
// The non-blocking IPv4 TCP stream socket: outgoing connects, sockets accepted by a listening
// socket, a send queue that any thread fills and the manager's service thread drains, and the
// read pass that hands every received packet to the owner (ITcpSockManager). A plain socket
// with nothing queued writes from the sending thread itself; only what the kernel does not take
// waits for the service thread.
//
//   auto sock = net->CreateTcpSock();
//   Network::TcpSockInfo info;
//   info.RemoteAddr.Set(L"127.0.0.1:15355");
//   info.SockManager = owner;            // weak: the socket keeps nobody alive
//   ErrInfo err = sock->Open(info);      // OnConnect follows on the service thread
//   sock->Send(bytes, size);             // from any thread
//
// Callbacks run on the service thread under the socket's recursive mutex, so an owner may
// Send or Close from inside them. A Close from a thread that holds another socket's mutex
// (an owner callback of another connection) never waits for this one: when the mutex is busy
// the socket's service thread closes it, and no owner callback follows the Close either way
// but OnReleased, made by whichever thread completes the close.
// One read readiness reads at most kReadsPerEvent packets or kBytesPerEvent bytes, so one
// busy peer cannot keep the service thread from the others. The TLS stream socket derives from this class and replaces
// the hooks (connect completed, inbound and outbound data, accept).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/concurrent_queue.h"
#include "net/base_sock.h"

namespace Network {

class TcpSock : public ITcpSock, public BaseSock, public std::enable_shared_from_this<TcpSock> {
 public:
  enum ConnectState : int { Disconnected = 0, Connecting = 1, Connected = 2 };
  static constexpr int kReadsPerEvent = 16;
  static constexpr unsigned long kBytesPerEvent = 256 << 10;

  explicit TcpSock(INetManagerImpl& manager);
  TcpSock(INetManagerImpl& manager, int descriptor, const TcpSockInfo& info);
  ~TcpSock() override;

  // ITcpSock
  INetManagerImpl& GetNetManager() const override { return _manager; }
  ErrInfo Open(const TcpSockInfo& info) override;
  void Close() override;
  ErrInfo Send(const void* data, unsigned long size) override;
  ErrInfo Send(std::shared_ptr<Packet>* packets, unsigned long count) override;
  ErrInfo Send(std::shared_ptr<Packet> packet) override;
  const TcpSockInfo& GetTcpSockInfo() const override { return _info; }
  int GetConnectState() const override { return IsHandleValid() ? _state.load() : 0; }
  void LogRecord(const wchar_t* text) override { BaseSock::LogRecord(text); }
  unsigned long GetQueueSize() const override { return _sendQueue.Size(); }
  bool IsHandleValid() const override { return BaseSock::IsHandleValid(); }

  // BaseSock
  std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
  int GetType() const override { return 3; }
  unsigned int GetHandlerEventMask() const override { return _state == Connecting ? 0x5E : 0x1E; }
  bool HandleSocketEvents(unsigned int events) override;
  bool IsReadyToSend() const override {
    return _closePending.load() || _overLimit.load() || _sendError.load() != 0 || !_sendQueue.Empty();
  }
  bool IsConnectInProgress() const override { return _state.load() == Connecting; }
  uint32_t GetLoadFactor() const override { return static_cast<uint32_t>(_info.LoadFactor); }
  void OnConnectFailed() override { _state = Disconnected; }

  // The listening socket hands the connection to the owner that OnAccept named.
  void SetSockManager(std::weak_ptr<ITcpSockManager> owner) { _info.SockManager = std::move(owner); }
  uint64_t GetQueuedBytes() const { return _queuedBytes.load(); }

  virtual ErrInfo OnTcpConnectCompleted();
  virtual ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet);
  virtual ErrInfo PreprocessOutboundData();
  virtual bool OnAcceptEvent() { return true; }
  virtual bool OnConnectEvent();
  virtual bool OnReadEvent();
  virtual bool OnWriteEvent();
  virtual bool OnCloseEvent();

  class CallbackJob : public ICallbackJob {
   public:
    CallbackJob(std::weak_ptr<ITcpSockManager> owner, std::weak_ptr<TcpSock> socket,
                std::shared_ptr<Packet> packet)
        : ICallbackJob(3), _owner(std::move(owner)), _socket(std::move(socket)), _packet(std::move(packet)) {}
    void Run() override;

   private:
    std::weak_ptr<ITcpSockManager> _owner;
    std::weak_ptr<TcpSock> _socket;
    std::shared_ptr<Packet> _packet;
  };

  // The completion of a deferred (TLS) accept, run once the server handshake is done.
  std::function<bool()> _PendingAccept;

 protected:
  void implOnError(const ErrInfo& error) override;
  void implOnClose(const ErrInfo& error) override;
  ErrInfo _SendCheck(const char* method, uint64_t bytes);
  // Counts `bytes` as queued unless that would leave less than `headroom` under the limit.
  bool _Reserve(uint64_t bytes, uint64_t headroom = 0);
  void _Unqueue(uint64_t bytes) { _queuedBytes.fetch_sub(bytes); }
  // The socket lock, held only when the caller may write now: a plain connected socket with
  // nothing queued, free or already held by this thread (never waited for, so a sender adds no
  // lock order of its own).
  std::unique_lock<SockMutex> _DirectLock();
  // Under the direct lock: bytes the kernel took, or -1 after a failure left for the service thread.
  long _WriteNow(const char* data, unsigned long size);
  // Under the direct lock: writes the packets in order; what the kernel does not take goes to the
  // front of the queue, ahead of what other threads queued meanwhile.
  void _SendDirect(const std::shared_ptr<Packet>* packets, unsigned long count);
  // Queues `size` bytes, at the front or the back: a packet of `first` bytes, then packets of the
  // send packet size.
  void _QueueBytes(const char* data, unsigned long size, unsigned long first, bool front);
  // Ends the connection after a failed send: one OnClose for a peer's reset, else one OnError.
  bool _OnSendFailure(int code);
  // The socket lock for a Close: waited for unless this thread holds another socket's lock;
  // then, when it is busy, the close is left to the service thread and the lock not owned.
  std::unique_lock<SockMutex> _CloseLock();
  // The owner, unless a Close is pending: no callback follows a Close.
  std::shared_ptr<ITcpSockManager> _Owner() const;
  // Under the socket lock, with the owner already taken off: closes the descriptor and, when
  // this call closed it, tells the owner its buffers may go (OnReleased).
  void _Released(std::weak_ptr<ITcpSockManager> owner);
  bool _HandleLocked(unsigned int events, int fd);
  // The steps of Open, under the socket lock. Each failing one fills `err` and returns false
  // (or -1); Open then closes what was made.
  void _ResetForOpen(const TcpSockInfo& info);  // new settings, nothing left queued from before
  int _CreateDescriptor(ErrInfo& err);          // a non-blocking socket, state Connecting
  bool _BindLocal(int fd, ErrInfo& err);        // only when a local address is given
  bool _StartConnect(int fd, const std::wstring& remote, ErrInfo& err);
  bool _Register(int fd, const std::wstring& remote, ErrInfo& err);  // with the manager's service thread
  // Fills `err` with the failed step, the host and the system's text for `code`; false.
  bool _OpenFailed(ErrInfo& err, int fd, const wchar_t* step, const std::wstring& host, int code);

  TcpSockInfo _info;
  ConcurrentQueue<std::shared_ptr<Packet>> _sendQueue;
  // Bytes of the queue's front packet already written (under the socket lock). The packet is
  // left as it is: cutting a large one down after each partial send moves it again and again,
  // and a queued packet may be shared with other sockets.
  unsigned long _frontSent = 0;
  std::atomic<uint64_t> _queuedBytes{0};
  std::atomic<uint64_t> _queueLimit{64ull << 20};
  std::atomic<bool> _overLimit{false};  // the service thread closes the socket
  std::atomic<int> _sendError{0};        // a direct send's errno, reported by the service thread
  std::atomic<bool> _closePending{false};  // a Close left to the service thread
  bool _readyToWrite = true;
  bool _readyToRead = true;
  bool _closeSeen = false;  // the event being handled reports the peer's close
  std::atomic<int> _state{Disconnected};
};

}  // namespace Network
