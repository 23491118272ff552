/*
 * Runs a non-blocking TCP socket, outgoing or accepted, and reports what happens on it to an owner
 * held by weak pointer. A Send first reserves its bytes against the queue limit, then writes
 * directly if the socket lock is free and nothing is queued; otherwise it queues and wakes the
 * service thread. That thread enters through HandleSocketEvents, which takes _sockMutex and
 * handles failures left by senders, then connect, write, read and close, in that order. Callbacks
 * to the owner come before Close, because Close drops the owner. The flags _closePending,
 * _overLimit and _sendError carry work from other threads to the service thread.
 */
#include "net/tcp_sock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/string_format.h"

namespace Network {

namespace {
using Stats = INetManagerImpl::NetStats;
using Counters = INetManagerImpl::NetStatCounters;

// Both callers check IsSet on the address before converting it.
const sockaddr* AsSockaddr(const SockAddr& addr) {
  return reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(addr));
}
}  // namespace

TcpSock::TcpSock(INetManagerImpl& manager) : BaseSock(manager, L"TcpSock") {
  _Log(2, L"%ls: TCP socket created (%08X) (outgoing)", _managerName.c_str(), Identity());
}

// An accepted connection starts in Connected and skips the Open path, so the queue limit is set
// here instead of in _ResetForOpen.
TcpSock::TcpSock(INetManagerImpl& manager, int descriptor, const TcpSockInfo& info)
    : BaseSock(manager, L"TcpSock"), _info(info), _queueLimit(info.SendQueueLimit), _state(Connected) {
  _fd = descriptor;
  _Log(2, L"%ls: TCP socket created %d (%08X) (incoming); state = Connected", _managerName.c_str(), descriptor,
       Identity());
}

TcpSock::~TcpSock() {
  Close();
  _Log(2, L"%ls: TCP socket destroyed (%08X)", _managerName.c_str(), Identity());
}

// The steps run under the socket lock in a fixed order: reset, descriptor, bind, connect,
// registration with the manager. Success means only that the connect has started or finished;
// OnConnect comes later from the service thread.
ErrInfo TcpSock::Open(const TcpSockInfo& info) {
  SockLock lock(_sockMutex, L"outgoing TCP connection: Open", 5, __func__, __FILE__, __LINE__);
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Refused before anything changes: the open connection keeps its owner, settings and queue.
  if (IsHandleValid()) return err.StrError("outgoing TCP connection: can not open socket");
  _ResetForOpen(info);
  // No descriptor exists yet here or when _CreateDescriptor fails, so these two returns need no
  // Close. Later failures go through it.
  if (!_info.RemoteAddr.IsSet()) return err.ApiLastError("outgoing TCP connection: undefined address");
  const int fd = _CreateDescriptor(err);
  if (fd < 0) return err;
  const std::wstring remote = _info.RemoteAddr.ToString();
  if (!_BindLocal(fd, err) || !_StartConnect(fd, remote, err) || !_Register(fd, remote, err)) {
    Close();
    return err;
  }
  _Log(2, L"%ls: TCP socket %d (%08X) %ls: peer = \"%ls\"", _managerName.c_str(), fd, Identity(),
       IsConnectInProgress() ? L"connection in progress" : L"has been connected", remote.c_str());
  return err;
}

// A socket may be opened again after a Close, so nothing of the previous connection may remain: a
// leftover _frontSent, for instance, would skip the first bytes of the new stream. _queueLimit is
// a copy of the setting that _Reserve reads without taking _sockMutex.
void TcpSock::_ResetForOpen(const TcpSockInfo& info) {
  _info = info;
  _queueLimit = info.SendQueueLimit;
  _sendQueue.Clear();
  _frontSent = 0;
  _queuedBytes = 0;
  _overLimit = false;
  _sendError = 0;
}

int TcpSock::_CreateDescriptor(ErrInfo& err) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    _state = Disconnected;
    err.ApiLastError("outgoing TCP connection: create socket failed (INVALID_SOCKET)");
    return -1;
  }
  _fd = fd;
  _state = Connecting;
  // Both directions count as ready from the start, so the first Send after the connect may write
  // at once instead of waiting for a write event.
  _readyToWrite = _readyToRead = true;
  _connectStart = _connectEnd = std::chrono::steady_clock::now();
  _Log(2, L"%ls: TCP socket %d (%08X) : non-blocking connect; state = Connecting", _managerName.c_str(), fd,
       Identity());
  // Must come before _StartConnect: on a blocking descriptor connect() would hold the caller, and
  // the socket lock with it, until the peer answers.
  SetSocketBlockingMode(false);
  return fd;
}

bool TcpSock::_BindLocal(int fd, ErrInfo& err) {
  if (!_info.LocalAddr.IsSet()) return true;
  const std::wstring local = _info.LocalAddr.ToString();
  // With an address but no port, the option puts off the choice of a port until connect(). The
  // kernel can then share one local port among connections to different peers, where a plain
  // bind() would tie up a port for each socket.
  if (_info.LocalAddr.GetPort() == 0) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
      err.ApiError(static_cast<unsigned>(errno), L"TCP socket: setsockopt IP_BIND_ADDRESS_NO_PORT failed");
      return false;
    }
  }
  if (bind(fd, AsSockaddr(_info.LocalAddr), sizeof(sockaddr_in)) != 0) {
    return _OpenFailed(err, fd, L"bind()", local, errno);
  }
  _Log(2, L"%ls: TCP socket %d (%08X) has been bound : host = \"%ls\"", _managerName.c_str(), fd, Identity(),
       local.c_str());
  return true;
}

// An immediate success and EINPROGRESS both return true with the state still Connecting. Only the
// FD_CONNECT event moves it to Connected, so the owner hears OnConnect from the service thread in
// either case and not from inside Open.
bool TcpSock::_StartConnect(int fd, const std::wstring& remote, ErrInfo& err) {
  _Log(4, L"%ls: TCP socket %d (%08X) : host = \"%ls\" : Invoke CONNECT", _managerName.c_str(), fd, Identity(),
       remote.c_str());
  errno = 0;
  const int rc = connect(fd, AsSockaddr(_info.RemoteAddr), sizeof(sockaddr_in));
  // errno is saved at once because the logging and text conversion below may overwrite it.
  const int code = rc == 0 ? 0 : errno;
  if (rc == 0 || code == 0) {
    _manager.NotifySocketConnected(*this);
    _Log(4, L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned OK; state = Connecting. OnConnect will come from NetManager thread later",
         _managerName.c_str(), fd, Identity(), remote.c_str());
    return true;
  }
  if (code == EINPROGRESS) {
    _Log(4, L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() not completed; errno = EINPROGRESS; state = Connecting",
         _managerName.c_str(), fd, Identity(), remote.c_str());
    return true;
  }
  _state = Disconnected;
  const std::wstring reason = os::SystemErrCodeTextW(code);
  _Log(4, L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned = %d ; errno = %d (%ls); state = Disconnected",
       _managerName.c_str(), fd, Identity(), remote.c_str(), rc, code, reason.c_str());
  return _OpenFailed(err, fd, L"connect()", remote, code);
}

bool TcpSock::_Register(int fd, const std::wstring& remote, ErrInfo& err) {
  if (_manager.NotifySocketOpened(*this)) return true;
  return _OpenFailed(err, fd, L"netmanager handling", remote, errno);
}

// The result is false in every case, so that a failing step can fill the error and leave with one
// return statement. The caller, Open, does the closing.
bool TcpSock::_OpenFailed(ErrInfo& err, int fd, const wchar_t* step, const std::wstring& host, int code) {
  err.ApiError(static_cast<unsigned>(code),
               wstring_format(L"%ls: TCP socket %d (%08X) %ls has failed : host = \"%ls\"; Error: %ls",
                              _managerName.c_str(), fd, Identity(), step, host.c_str(),
                              os::SystemErrCodeTextW(code).c_str()));
  return false;
}

// Gives back an owned lock when the close can go ahead. A thread that holds no socket lock may
// wait for this one; a thread that holds some may not, and gets an unowned lock after leaving the
// close to the service thread. Example: a callback of socket A closes B while a callback of B
// closes A; if both waited, neither would ever finish.
std::unique_lock<SockMutex> TcpSock::_CloseLock() {
  std::unique_lock<SockMutex> lock(_sockMutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!SockMutex::AnyHeldByThisThread()) {
    lock.lock();
    return lock;
  }
  // Whoever holds this socket's lock may be waiting for ours: never wait here.
  _closePending = true;
  _manager.NotifyPacketsReadyToSend(*this);
  return lock;
}

// Every callback to the owner except OnReleased and those of CallbackJob looks the owner up here.
// A close that is still pending therefore already silences the socket, although its descriptor is
// still open.
std::shared_ptr<ITcpSockManager> TcpSock::_Owner() const {
  if (_closePending.load()) return nullptr;
  return _info.SockManager.lock();
}

void TcpSock::Close() {
  _Log(2, L"%ls: TCP socket %d (%08X): Close() invoked; state = Disconnected", _managerName.c_str(), _fd.load(),
       Identity());
  auto lock = _CloseLock();
  // The close was deferred: HandleSocketEvents sees _closePending and calls Close again from the
  // service thread.
  if (!lock.owns_lock()) return;
  _closePending = false;
  _state = Disconnected;
  _sendQueue.Clear();
  _frontSent = 0;
  _queuedBytes = 0;
  _overLimit = false;
  _sendError = 0;
  // The owner is taken out of _info before it is told, so a second Close finds none and OnReleased
  // is not repeated for the same connection. It also means that OnClose and OnError have to be
  // sent before Close is called.
  _Released(std::exchange(_info.SockManager, {}));
}

void TcpSock::_Released(std::weak_ptr<ITcpSockManager> owner) {
  if (!doClose()) return;
  if (auto o = owner.lock()) o->OnReleased(this);
}

// ---- Sending --------------------------------------------------------------------------------

// Success when the socket may queue `bytes` more; reserves them.
ErrInfo TcpSock::_SendCheck(const char* method, uint64_t bytes) {
  // Takes no lock, so a sender is never held up by a running callback. On success the bytes are
  // already counted in _queuedBytes, and the caller must go on to write or queue them; _WriteNow
  // and OnWriteEvent pass what they have written to _Unqueue.
  ErrInfo err(method, __FILE__, __LINE__);
  if (!IsHandleValid()) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not open",
                                         _managerName.c_str(), -1, Identity()));
    return err.StrError("TCP send failure : Socket is not open").Silent();
  }
  // The plain state: a TLS socket queues its handshake flights before it reports connected.
  if (TcpSock::GetConnectState() != Connected) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet",
                                         _managerName.c_str(), _fd.load(), Identity()));
    return err.StrError("TCP send failure : Socket is not connected yet").Silent();
  }
  if (!_Reserve(bytes)) return err.StrError("TCP send failure : send queue limit exceeded").Silent();
  return err;
}

// Adds the bytes to the total without a lock. With a limit of 1000 and 900 queued, 100 more are
// accepted and 101 are refused.
bool TcpSock::_Reserve(uint64_t bytes, uint64_t headroom) {
  uint64_t queued = _queuedBytes.load();
  do {
    if (queued + bytes + headroom > _queueLimit.load()) {
      // A peer that does not read must not grow memory without bound: the service thread
      // closes the socket with one OnError.
      if (!_overLimit.exchange(true)) _manager.NotifyPacketsReadyToSend(*this);
      return false;
    }
  } while (!_queuedBytes.compare_exchange_weak(queued, queued + bytes));
  // A failed exchange loads the current total into `queued`, so the limit is checked again against
  // what other senders have reserved meanwhile.
  return true;
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet> packet) {
  // A null packet counts as 0 bytes and passes the limit check.
  const uint64_t bytes = packet ? packet->GetDataSize() : 0;
  ErrInfo err = _SendCheck(__func__, bytes);
  if (!err.IsOk()) return err;
  if (auto lock = _DirectLock()) {
    _SendDirect(&packet, 1);
    return err;
  }
  _sendQueue.Push(std::move(packet));
  _manager.NotifyPacketsReadyToSend(*this);
  return err;
}

// The batch is reserved as a whole: if its total does not fit under the limit, none of its packets
// is sent or queued.
ErrInfo TcpSock::Send(std::shared_ptr<Packet>* packets, unsigned long count) {
  uint64_t bytes = 0;
  for (unsigned long i = 0; i < count; ++i) bytes += packets[i] ? packets[i]->GetDataSize() : 0;
  ErrInfo err = _SendCheck(__func__, bytes);
  if (!err.IsOk()) return err;
  if (auto lock = _DirectLock()) {
    _SendDirect(packets, count);
    return err;
  }
  _sendQueue.PushAll(packets, packets + count);
  _manager.NotifyPacketsReadyToSend(*this);
  return err;
}

// Cuts the bytes into packets of SendPacketSize, the last one shorter: with a size of 8192, 20000
// bytes become 8192, 8192 and 3616. A size of 0 succeeds without even checking that the socket is
// open.
ErrInfo TcpSock::Send(const void* data, unsigned long size) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (size == 0) return err;
  err = _SendCheck(__func__, size);
  if (!err.IsOk()) return err;
  // A setting of 0 becomes 1, because a chunk of 0 bytes would never advance the loops.
  const unsigned long chunkSize = std::max(1u, _info.SendPacketSize);
  const char* bytes = static_cast<const char*>(data);
  if (auto lock = _DirectLock()) {
    // Written in the packet sizes the queue would hold, without copying them into packets.
    for (unsigned long done = 0; done < size;) {
      const unsigned long chunk = std::min(size - done, chunkSize);
      const long n = _WriteNow(bytes + done, chunk);
      // The result is still success: the failure is kept in _sendError and reaches the owner from
      // the service thread.
      if (n < 0) return err;
      done += static_cast<unsigned long>(n);
      if (static_cast<unsigned long>(n) < chunk) {
        // The first queued packet is the rest of the chunk that was cut, so the boundaries stay
        // where they were. If the second chunk of 20000 bytes takes only 3000 of its 8192, done is
        // 11192 and the queue gets 5192 and 3616. _frontSent stays 0, as these packets hold
        // unwritten bytes only.
        _QueueBytes(bytes + done, size - done, chunk - static_cast<unsigned long>(n), true);
        _manager.NotifyPacketsReadyToSend(*this);
        break;
      }
    }
    return err;
  }
  _QueueBytes(bytes, size, std::min(size, chunkSize), false);
  _manager.NotifyPacketsReadyToSend(*this);
  return err;
}

// Copies the bytes into packets, the first of `first` bytes and the others of up to
// SendPacketSize. `first` must not exceed `size`, since that many bytes are copied without a
// check. With `front` set they go ahead of whatever other threads queued while the caller was
// writing, which keeps the stream in order.
void TcpSock::_QueueBytes(const char* data, unsigned long size, unsigned long first, bool front) {
  const unsigned long chunkSize = std::max(1u, _info.SendPacketSize);
  std::vector<std::shared_ptr<Packet>> chunks;
  for (unsigned long done = 0, chunk = first; done < size; chunk = std::min(size - done, chunkSize)) {
    chunks.push_back(AllocateUdpPacket(chunk));
    chunks.back()->Append(data + done, chunk);
    done += chunk;
  }
  if (front) {
    _sendQueue.PushFrontAll(chunks.begin(), chunks.end());
  } else {
    _sendQueue.PushAll(chunks.begin(), chunks.end());
  }
}

// Gives back an owned lock only if the caller may write to the descriptor now. It tries once and
// never waits, so a sender falls back to the queue when the lock is busy. The lock has to be kept
// for the whole write: it keeps the service thread and other direct writers from putting bytes in
// between.
std::unique_lock<SockMutex> TcpSock::_DirectLock() {
  std::unique_lock<SockMutex> lock(_sockMutex, std::try_to_lock);
  if (!lock) return lock;
  // The TLS socket (type 4) writes its records from the service thread only. A socket waiting
  // for write readiness has its rest queued, so an empty queue means nothing may go first.
  const bool ready = GetType() == 3 && IsHandleValid() && _state.load() == Connected && _readyToWrite &&
                     _sendQueue.Empty() && !_overLimit.load() && _sendError.load() == 0 &&
                     !_closePending.load();
  if (!ready) lock.unlock();
  return lock;
}

// Returns the number of bytes written, 0 when the kernel buffer is full, or -1 on a failure. On 0
// it leaves _readyToWrite alone: the caller queues the rest, and OnWriteEvent then meets the full
// buffer itself and asks for the write event.
long TcpSock::_WriteNow(const char* data, unsigned long size) {
  for (;;) {
    const uint64_t begin = hrt::GetClock();
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process.
    const ssize_t n = send(_fd.load(), data, size, MSG_NOSIGNAL);
    const int code = n < 0 ? errno : 0;
    _manager.NotifyStatistics(Stats::TcpSend, begin, hrt::GetClock());
    if (n >= 0) {
      _Unqueue(static_cast<uint64_t>(n));
      _manager.NotifyStatCounter(Counters::TcpSendBytes, static_cast<unsigned long>(n));
      _Log(4, L"%ls: TCP socket %d (%08X): send %d bytes", _managerName.c_str(), _fd.load(), Identity(),
           static_cast<int>(size));
      return static_cast<long>(n);
    }
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return 0;
    // The sender may hold its own locks: the owner hears of it from the service thread, once.
    _sendError = code;
    _manager.NotifyPacketsReadyToSend(*this);
    return -1;
  }
}

// Null and empty packets are skipped, and the rest are written in order until one is cut short or
// fails.
void TcpSock::_SendDirect(const std::shared_ptr<Packet>* packets, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    const Packet* packet = packets[i].get();
    const unsigned long size = packet ? packet->GetDataSize() : 0;
    if (size == 0) continue;
    const long n = _WriteNow(packet->GetDataPtr(), size);
    if (n < 0) return;
    if (static_cast<unsigned long>(n) == size) continue;
    // The queue was empty: the packet goes to its front with what was written counted there.
    _sendQueue.PushFrontAll(packets + i, packets + count);
    _frontSent = static_cast<unsigned long>(n);
    _manager.NotifyPacketsReadyToSend(*this);
    return;
  }
}

// Plain TCP has nothing to prepare. _HandleLocked calls this before OnWriteEvent, so data queued
// at this point can leave in the same pass.
ErrInfo TcpSock::PreprocessOutboundData() { return ErrInfo(__func__, __FILE__, __LINE__); }

// ---- Service-thread event handling ----------------------------------------------------------

bool TcpSock::HandleSocketEvents(unsigned int events) {
  doLogSocketEvents(L"TCP", events);
  if (events == 0 || !IsHandleValid()) return false;
  SockLock lock(_sockMutex, L"OnConnect", 5, __func__, __FILE__, __LINE__);
  // Looked at again under the lock, since another thread may have closed the socket while this one
  // waited for it.
  const int fd = _fd.load();
  if (fd == -1) return false;
  const bool result = _closePending.load() ? false : _HandleLocked(events, fd);
  // A Close asked for by another thread while this one held the lock.
  if (_closePending.load()) Close();
  return result;
}

// Runs with _sockMutex held. Any callback may close the socket, so the handle is checked again
// after each stage before the descriptor is used.
bool TcpSock::_HandleLocked(unsigned int events, int fd) {
  // Failures left by senders come first: both end the connection, so no more input is delivered
  // after them. The exchange clears the flag, which makes the report a single one.
  if (_overLimit.exchange(false)) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    err.StrError("TCP send failure : send queue limit exceeded");
    OnError(err);
    Close();
    return false;
  }
  if (const int code = _sendError.exchange(0)) return _OnSendFailure(code);
  bool result = false;
  if (events & FD_CONNECT) {
    _state = Connected;
    result = OnConnectEvent();
    if (!IsHandleValid()) return result;
  }
  if (IsConnectInProgress()) result = true;
  // Only a write event sets _readyToWrite again after a full kernel buffer. A wake-up from Send
  // comes while the flag is still true, or else leaves the queue waiting for that event.
  if ((events & FD_WRITE) && IsHandleValid() && _state == Connected) {
    _readyToWrite = true;
    _Log(4, L"%ls: TCP socket %d (%08X): event = WRITE", _managerName.c_str(), fd, Identity());
  }
  ErrInfo pre = PreprocessOutboundData();
  if (!pre.IsOk()) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP socket %d (%08X): event = READ; error of preprocessing application data [%ls]",
                                         _managerName.c_str(), fd, Identity(), pre.GetErrorText().c_str()));
    pre.Silent();
  }
  if (_readyToWrite) result = OnWriteEvent();
  if (!IsHandleValid()) return result;
  // Input that came with the close is read first: every byte reaches the owner, then one OnClose.
  if (events & (FD_READ | FD_CLOSE)) {
    _readyToRead = true;
    _Log(4, L"%ls: TCP socket %d (%08X): event = READ", _managerName.c_str(), fd, Identity());
  }
  // Tells OnReadEvent not to stop at a short read, because the end of the stream is known to be
  // coming.
  _closeSeen = (events & FD_CLOSE) != 0;
  if (_readyToRead) result = OnReadEvent();
  // Input left by the read budget is read in later cycles before the close is acted on.
  if ((events & FD_CLOSE) && IsHandleValid() && !_readyToRead) {
    _Log(2, L"%ls: TCP socket %d (%08X): event = CLOSE", _managerName.c_str(), fd, Identity());
    return OnCloseEvent();
  }
  return result;
}

bool TcpSock::OnConnectEvent() {
  _Log(4, L"%ls: TCP socket %d (%08X): CONNECT event; state = Connected", _managerName.c_str(), _fd.load(), Identity());
  ErrInfo err = OnTcpConnectCompleted();
  if (err.IsOk()) return true;
  DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP socket %d (%08X): Error %ls", _managerName.c_str(), _fd.load(),
                                       Identity(), err.GetErrorText().c_str()));
  Close();
  return false;
}

ErrInfo TcpSock::OnTcpConnectCompleted() {
  _connectEnd = std::chrono::steady_clock::now();
  if (auto owner = _Owner()) owner->OnConnect(this);
  return ErrInfo(__func__, __FILE__, __LINE__);
}

bool TcpSock::OnCloseEvent() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Sent before Close, which removes the owner that has to receive it.
  OnClose(err.StrError("TCP socket disconnected").Silent());
  Close();
  return false;
}

// Empties the queue from the front until it has no more packets, the kernel buffer is full or the
// write fails. The packet being written is out of the queue for a moment, but _sockMutex is held,
// so no other thread's _DirectLock can take the queue for empty and write ahead of it.
bool TcpSock::OnWriteEvent() {
  if (!_readyToWrite) return false;
  bool written = false;
  for (;;) {
    std::shared_ptr<Packet> packet;
    if (!_sendQueue.TryPop(packet) || !packet) return written;
    const unsigned long size = packet->GetDataSize();
    // _frontSent belongs to the front packet alone: it grows with each partial write and returns
    // to 0 when that packet is finished.
    const unsigned long from = std::min(_frontSent, size);
    const uint64_t begin = hrt::GetClock();
    const ssize_t n = send(_fd.load(), packet->GetDataPtr() + from, size - from, MSG_NOSIGNAL);
    const int code = n < 0 ? errno : 0;
    _manager.NotifyStatistics(Stats::TcpSend, begin, hrt::GetClock());
    if (n >= 0) {
      _frontSent = from + static_cast<unsigned long>(n);
      if (_frontSent < size) {
        _sendQueue.PushFront(std::move(packet));
      } else {
        _frontSent = 0;
      }
      _Unqueue(static_cast<uint64_t>(n));
      _manager.NotifyStatCounter(Counters::TcpSendBytes, static_cast<unsigned long>(n));
      _Log(4, L"%ls: TCP socket %d (%08X): send %d bytes", _managerName.c_str(), _fd.load(), Identity(),
           static_cast<int>(size - from));
      written = true;
      continue;
    }
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == 0) {
      // The packet returns to the front with _frontSent unchanged, so the next attempt starts at
      // the same byte.
      _sendQueue.PushFront(std::move(packet));
      if (code == EINTR) continue;
      if (code == 0) return written;
      // The manager is told that this socket is blocked, and _readyToWrite stays false until
      // FD_WRITE arrives.
      _manager.NotifySendBlock(*this);
      _readyToWrite = false;
      return true;
    }
    return _OnSendFailure(code);
  }
}

// Used for failures met in OnWriteEvent and for those _WriteNow stored in _sendError, so both
// reach the owner in the same way: a departed peer as OnClose, anything else as OnError.
bool TcpSock::_OnSendFailure(int code) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (code == ECONNRESET || code == EPIPE) {  // the peer has gone: its end, not a fault here
    OnClose(err.StrError("TCP socket disconnected; connection reset by peer").Silent());
    Close();
    return false;
  }
  err.ApiError(static_cast<unsigned>(code), "Can't send TCP data");
  OnError(err);
  Close();
  return false;
}

namespace {

// The service thread's receive packet of `size` bytes, reused while no owner kept the last
// one: a read then costs neither an allocation nor a copy.
std::shared_ptr<Packet>& ReceivePacket(unsigned long size) {
  thread_local std::shared_ptr<Packet> packet;
  // A use count of 1 means that only this variable still refers to the packet. An owner that kept
  // it raises the count, and the next read gets a new packet instead of overwriting the kept data.
  // A different buffer size also forces a new one.
  if (!packet || packet.use_count() != 1 || packet->GetBufSize() != size) packet = std::make_shared<Packet>(size);
  return packet;
}

}  // namespace

// Reads until the input is drained, the budget is spent, or the socket closes. With a buffer of
// 8192 and 20000 bytes waiting, the reads give 8192, 8192 and 3616, and the short third one ends
// the loop. The return value reflects the last delivery, and is false once the socket is closed.
bool TcpSock::OnReadEvent() {
  if (!_readyToRead) return true;
  const uint64_t begin = hrt::GetClock();
  bool result = false;
  const unsigned long bufferSize = _info.RecvPacketSize ? _info.RecvPacketSize : 8192;
  int reads = 0;
  unsigned long bytes = 0;
  // The owner may close the socket inside OnDataReceived, and another thread may ask for a close
  // meanwhile; both are noticed before the next recv.
  while (IsHandleValid() && !_closePending.load()) {
    // The budget of one readiness is spent: the others are served first, and the descriptor,
    // still readable, is reported again (level-triggered).
    if (reads == kReadsPerEvent || bytes >= kBytesPerEvent) break;
    std::shared_ptr<Packet> packet = ReceivePacket(bufferSize);
    const int fd = _fd.load();
    const ssize_t n = recv(fd, packet->GetDataPtr(), bufferSize, 0);
    if (n > 0) {
      ++reads;
      bytes += static_cast<unsigned long>(n);
      _Log(4, L"%ls: TCP socket %d (%08X): receive %d bytes", _managerName.c_str(), fd, Identity(), static_cast<int>(n));
      packet->SetFilledSize(static_cast<unsigned long>(n));
      if (_manager.IsAsyncPostProcessing()) {
        // Queued for the post-processing thread: a packet of the size read, not of the buffer.
        auto sized = std::make_shared<Packet>(static_cast<unsigned long>(n));
        sized->Append(packet->GetDataPtr(), static_cast<unsigned long>(n));
        packet = std::move(sized);
      }
      const bool drained = static_cast<unsigned long>(n) < bufferSize && !_closeSeen;
      result = ProcessInboundData(std::move(packet)).IsOk();
      // A short read took all there was: asking again would only return EAGAIN. What comes
      // later is reported by the next wait (level-triggered). With the peer's close seen, the
      // read goes on to the end of the stream.
      if (drained) {
        _readyToRead = false;
        break;
      }
      continue;
    }
    ErrInfo err(__func__, __FILE__, __LINE__);
    // On a stream socket, recv returning 0 for a non-empty buffer means that the peer has finished
    // sending; nothing more will come.
    if (n == 0) {
      OnClose(err.StrError("TCP socket disconnected; read shutdown detected").Silent());
      Close();
      break;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      _readyToRead = false;
      _Log(4, L"%ls: TCP socket %d (%08X): receive nothing; errno == EWOULDBLOCK", _managerName.c_str(), fd, Identity());
      break;
    }
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP socket %d (%08X): receive error : errno == %d (%ls)",
                                         _managerName.c_str(), fd, Identity(), code,
                                         os::SystemErrCodeTextW(code).c_str()));
    _Log(4, L"%ls: TCP socket %d (%08X): read error; errno == %d", _managerName.c_str(), fd, Identity(), code);
    // A read error is reported to the owner as OnClose, not OnError; the error code itself goes
    // only to the log.
    OnClose(err.StrError("TCP socket disconnected; read error detected").Silent());
    Close();
    break;
  }
  if (bytes != 0) _manager.NotifyStatCounter(Counters::TcpRecvBytes, bytes);
  _manager.NotifyStatistics(Stats::TcpRecv, begin, hrt::GetClock());
  return IsHandleValid() ? result : false;
}

// Without an owner the packet is dropped and an error returned. Otherwise the owner is called
// right here, with the socket lock held by HandleSocketEvents, or a job is passed on for the
// post-processing thread.
ErrInfo TcpSock::ProcessInboundData(std::shared_ptr<Packet> packet) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  auto owner = _Owner();
  if (!owner) {
    _Log(4, L"%ls: TCP socket %d (%08X): SockManager is not initialized; can't call OnDataReceived()",
         _managerName.c_str(), _fd.load(), Identity());
    return err.StrError("SockManager is not initialized; can't call OnDataReceived()");
  }
  _Log(4, L"%ls: TCP socket %d (%08X): callback OnDataReceived()", _managerName.c_str(), _fd.load(), Identity());
  if (_manager.IsAsyncPostProcessing()) {
    _manager.NotifyPacketReceived(std::make_shared<CallbackJob>(owner, weak_from_this(), std::move(packet)));
    return err;
  }
  const uint64_t begin = hrt::GetClock();
  owner->OnDataReceived(this, packet);
  _manager.NotifyStatistics(Stats::TcpRecvCallback, begin, hrt::GetClock());
  return err;
}

// Runs some time after the read. The job holds the owner and the socket weakly, so a waiting
// packet keeps neither alive and is dropped if one has gone.
void TcpSock::CallbackJob::Run() {
  auto owner = _owner.lock();
  if (!owner) return;
  auto socket = _socket.lock();
  if (!socket) return;
  // The lock keeps a Close on another thread from running in the middle of the callback, and a
  // socket closed while the job was waiting delivers nothing.
  SockLock lock(socket->Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  if (socket->IsHandleValid()) owner->OnDataReceived(socket.get(), _packet);
}

void TcpSock::implOnError(const ErrInfo& error) {
  if (auto owner = _Owner()) owner->OnError(this, error);
}

void TcpSock::implOnClose(const ErrInfo& error) {
  if (auto owner = _Owner()) owner->OnClose(this, error);
}

}  // namespace Network
