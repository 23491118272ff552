/*
 * Opens a listening TCP socket, accepts connections in bounded bursts and hands each to the
 * listener's owner. Open creates, binds and listens, then registers with the manager.
 * HandleSocketEvents runs _AcceptOne until the backlog is empty, the burst is full or a close is
 * wanted. _AcceptOne picks a manager for the connection and asks the owner, at once for plain TCP
 * or through _DeferredAccept after a TLS handshake. A Close that can't get the lock sets
 * _closePending, which the service thread and the accept steps check. Running out of descriptors
 * or memory pauses watching until OnTimerEvent resumes it.
 */
#include "net/tcp_listen_sock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/string_format.h"
#include "net/tcp_secure_sock.h"
#include "net/tcp_sock.h"

namespace Network {

TcpListenSock::TcpListenSock(INetManagerImpl& manager) : BaseSock(manager, L"TcpListenSock") {
  _Log(0, L"%ls: TCP server socket created (%08X)", _managerName.c_str(), Identity());
}

TcpListenSock::~TcpListenSock() {
  Close();
  _Log(0, L"%ls: TCP server socket destroyed (%08X)", _managerName.c_str(), Identity());
}

ErrInfo TcpListenSock::Open(const TcpListenSockInfo& info) {
  SockLock lock(_sockMutex, L"Open", 5, __func__, __FILE__, __LINE__);
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Opening again would leak the listening descriptor: refused, nothing changes.
  if (IsHandleValid()) return err.StrError("server socket: can not open socket; already open");
  _info = info;
  _pauseMs = 0;
  if (!_info.LocalAddr.IsSet()) return err.StrError("server socket: undefined local address for listening");
  if (_info.Secure && _info.Tls) {
    // A listener's own policy is loaded now: a bad certificate, key or pass phrase is the
    // caller's error, not a refusal of every connection later.
    OpenSSLSessionImpl::SSLGlobalInitializer::Instance(_log);
    std::wstring reason;
    if (!OpenSSLSessionImpl::ContextFor(SSLRole::Server, _info.Tls, reason)) {
      return err.StrError(L"server socket: TLS context can not be made: " + reason);
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return err.ApiLastError("server socket: create failed");
  _fd = fd;
  const std::wstring host = _info.LocalAddr.ToString();
  auto fail = [&](const wchar_t* format) -> ErrInfo {
    // errno is saved first, because the calls in doClose may overwrite it.
    const int code = errno;
    doClose();
    return err.ApiError(static_cast<unsigned>(code),
                        wstring_format(format, _managerName.c_str(), fd, Identity(), host.c_str(),
                                       os::SystemErrCodeTextW(code).c_str()));
  };
  const int one = 1;
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    const int code = errno;
    doClose();
    return err.ApiError(static_cast<unsigned>(code), "server socket: setsockopt SO_REUSEADDR failed");
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_info.LocalAddr)),
           sizeof(sockaddr_in)) != 0) {
    return fail(L"%ls: TCP server socket %d (%08X) bind() has failed; host = \"%ls\"; Error: %ls");
  }
  _Log(0, L"%ls: open TCP server socket %d (%08X): host = %ls", _managerName.c_str(), fd, Identity(), host.c_str());
  if (listen(fd, SOMAXCONN) != 0) {
    return fail(L"%ls: TCP server socket %d (%08X) listen() has failed; host = \"%ls\"; Error: %ls");
  }
  // The manager is told last, when the socket already listens; if it refuses, the descriptor is
  // closed and Open fails.
  if (!_manager.NotifySocketOpened(*this)) {
    const int code = errno;
    doClose();
    return err.ApiError(static_cast<unsigned>(code), "server socket: post-open in netmanager failed");
  }
  return err;
}

void TcpListenSock::Close() {
  _Log(0, L"%ls: close TCP server socket %d (%08X)", _managerName.c_str(), _fd.load(), Identity());
  // A thread that already holds some socket's mutex must not block here: the accepting thread
  // could be waiting for that mutex while holding this one, and neither would go on. A thread
  // holding none can simply wait.
  std::unique_lock<SockMutex> lock(_sockMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (SockMutex::AnyHeldByThisThread()) {
      // Whoever accepts may be waiting for the lock this thread holds: the service thread closes.
      _closePending = true;
      // The flag is set before this wake-up because IsReadyToSend reports it; the service thread
      // then finds it in HandleSocketEvents.
      _manager.NotifyPacketsReadyToSend(*this);
      return;
    }
    lock.lock();
  }
  _closePending = false;
  // Dropping the owner under the lock means that an accept which gets the lock later finds no
  // owner and closes its connection.
  _info.ListenManager.reset();
  doClose();
}

bool TcpListenSock::HandleSocketEvents(unsigned int events) {
  doLogSocketEvents(L"TCP listening", events);
  // Checked before the events, since the wake-up for a pending close may come with no events at
  // all.
  if (_closePending.load()) {
    Close();
    return false;
  }
  if (events == 0) return false;
  const int fd = _fd.load();
  if (events & FD_CLOSE) _Log(0, L"%ls: TCP server socket %d (%08X): event = CLOSE", _managerName.c_str(), fd, Identity());
  if (!(events & FD_ACCEPT)) {
    _Log(0, L"%ls: TCP server socket %d (%08X): event = %08X", _managerName.c_str(), fd, Identity(), events);
    return false;
  }
  _Log(0, L"%ls: TCP server socket %d (%08X): event = ACCEPT", _managerName.c_str(), fd, Identity());
  TcpSockInfo info;
  {
    SockLock lock(_sockMutex, L"server socket: HandleSocketEvents", 5, __func__, __FILE__, __LINE__);
    if (!IsHandleValid() || !_info.LocalAddr.IsSet()) return false;
    if (_info.ListenManager.expired()) {
      // Nobody will ever take these connections: stop watching rather than wake every cycle.
      _manager.PauseSocketWatching(*this, 0);
      return false;
    }
    // The settings are copied so that the loop below runs without the lock. _AcceptOne takes it
    // for each connection, which lets a Close in between two of them.
    info = _info;
  }
  info.RemoteAddr.Clear();
  // Bounded, so that the other sockets of this thread are served between two bursts.
  bool accepted = false;
  for (int i = 0; i < kAcceptsPerEvent && IsHandleValid() && !_closePending.load(); ++i) {
    // Each turn starts from a fresh copy, as accept4 writes the peer's address into it. With 100
    // connections waiting, one event takes 64 and leaves 36 in the backlog for the next.
    TcpSockInfo one = info;
    if (!_AcceptOne(one)) break;
    accepted = true;
  }
  // A Close asked for by another socket's callback while an accept held the lock.
  if (_closePending.load()) Close();
  return accepted;
}

// Returns false only when accept4 gave no connection, which ends the burst. A connection that was
// accepted but closed again returns true, so that one refusal does not hold up those behind it.
bool TcpListenSock::_AcceptOne(TcpSockInfo& info) {
  socklen_t length = sizeof(sockaddr_in);
  const int fd = accept4(_fd.load(), reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(info.RemoteAddr)),
                         &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    _PauseAfterAcceptFailure(errno);
    return false;
  }
  _pauseMs = 0;
  _Log(0, L"%ls: TCP server socket %d (%08X): incoming connection from %ls", _managerName.c_str(), _fd.load(),
       Identity(), info.RemoteAddr.ToString().c_str());
  // Without a pool, or when the pool names no manager, the connection stays on the listener's own
  // manager.
  INetManagerImpl* target = &_manager;
  if (INetManagerMulti* pool = _manager.GetParentMultiManager()) {
    if (INetManagerImpl* least = pool->GetLeastLoadedNetManager()) target = least;
  }
  std::shared_ptr<TcpSock> socket = info.Secure ? std::make_shared<TcpSecureSock>(*target, fd, info)
                                                : std::make_shared<TcpSock>(*target, fd, info);
  SockLock lock(_sockMutex, L"", 5, __func__, __FILE__, __LINE__);
  // No event of the new connection is handled before its owner is set: data that arrives at
  // once must not meet a socket without owner.
  SockLock socketLock(socket->Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  target->AddSocketToService(socket);
  if (!target->NotifySocketOpened(*socket)) {
    const int code = errno;
    DbgLogRecord(_log, 0, wstring_format(L"%ls: Incoming TCP connection socket %d (%08X): NetManager failed post-open setup: error %d (%ls)",
                                         _managerName.c_str(), fd, socket->Identity(), code,
                                         os::SystemErrCodeTextW(code).c_str()));
    socket->Close();
    return true;
  }
  // Asked again under the lock: the listener may have been closed, or its owner destroyed, since
  // accept4 returned.
  auto owner = _closePending.load() ? nullptr : _info.ListenManager.lock();
  if (!owner) {
    socket->Close();
    return true;
  }
  if (info.Secure) {
    // The owner hears of a TLS connection only once its handshake has completed.
    socket->_PendingAccept = _DeferredAccept(owner, socket);
    socket->OnAcceptEvent();
    return true;
  }
  // The answer is a weak pointer, so an owner that has already gone counts as a refusal, just like
  // an empty one.
  if (auto answer = owner->OnAccept(this, socket).lock()) {
    socket->SetSockManager(answer);
    _Log(2, L"%ls: Incoming TCP connection socket %d (%08X) added OK", _managerName.c_str(), fd, socket->Identity());
  } else {
    socket->Close();
  }
  return true;
}

std::function<bool()> TcpListenSock::_DeferredAccept(const std::shared_ptr<ITcpListenSockManager>& owner,
                                                    const std::shared_ptr<TcpSock>& socket) {
  // Holds weak pointers only. The function is stored in the connection itself, so a shared pointer
  // to it would keep the connection alive forever. It returns true only if an owner took the
  // connection; a listener closed during the handshake gives false.
  return [owner = std::weak_ptr<ITcpListenSockManager>(owner), listener = weak_from_this(),
          weakSocket = std::weak_ptr<TcpSock>(socket)]() -> bool {
    auto acceptor = owner.lock();
    auto self = listener.lock();
    auto accepted = weakSocket.lock();
    if (!acceptor || !self || !accepted || !self->IsHandleValid() || self->_closePending.load()) return false;
    auto answer = acceptor->OnAccept(self.get(), accepted).lock();
    if (!answer) return false;
    accepted->SetSockManager(answer);
    return true;
  };
}

void TcpListenSock::_PauseAfterAcceptFailure(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return;  // the backlog is empty
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
    // Level-triggered, the waiting connection would wake this thread on every cycle: pause
    // watching instead; the connections stay queued in the backlog.
    _pauseMs = _pauseMs == 0 ? kFirstPauseMs : std::min(_pauseMs * 2, kLongestPauseMs);
    _manager.PauseSocketWatching(*this, _pauseMs);
    err.ApiError(static_cast<unsigned>(code),
                 wstring_format(L"server socket: accept failed; listening paused for %u ms", _pauseMs));
    return;
  }
  // Other errors end this burst without a pause; the next event tries again.
  err.ApiError(static_cast<unsigned>(code), "server socket: accept failed");
}

void TcpListenSock::OnTimerEvent() {
  SockLock lock(_sockMutex, L"", 5, __func__, __FILE__, __LINE__);
  // A listener whose owner has gone stays unwatched, as HandleSocketEvents stopped it for good.
  if (IsHandleValid() && !_info.ListenManager.expired()) _manager.ResumeSocketWatching(*this);
}

void TcpListenSock::implOnError(const ErrInfo& error) {
  if (auto owner = _info.ListenManager.lock()) owner->OnError(this, error);
}

}  // namespace Network
