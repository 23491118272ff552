/*
 * Sends and receives IPv4 datagrams over one descriptor, in one of two send modes fixed by Open.
 * In synchronous mode the caller's thread runs sendto itself; otherwise Send puts the datagram in
 * a ring and notifies the manager, and HandleSocketEvents drains the ring. Reading goes through
 * HandleSocketEvents in both modes, and each datagram reaches the receiver directly or as a
 * CallbackJob. The receiver is held weakly and looked up for each use. Most work runs under the
 * socket mutex; queuing a datagram relies on the two atomic ring indexes instead.
 */
#include "net/udp_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clocks.h"
#include "base/string_format.h"

namespace Network {

namespace {
using Stats = INetManagerImpl::NetStats;
using Counters = INetManagerImpl::NetStatCounters;

in_addr InterfaceOf(const SockAddr& address) {
  in_addr in{};
  // Without an address the loopback interface is meant, put into network byte order as in_addr
  // requires.
  in.s_addr = address.IsSet() ? address.GetIPasBin() : htonl(INADDR_LOOPBACK);
  return in;
}

std::wstring TextOrEmpty(const SockAddr& address) { return address.IsSet() ? address.ToString() : L"empty"; }
}  // namespace

std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& manager) { return manager.CreateUdpSock(); }

UdpSock::UdpSock(INetManagerImpl& manager) : BaseSock(manager, L"UdpSock") {
  _Log(0, L"%ls: UDP socket created (%08X)", _managerName.c_str(), Identity());
}

UdpSock::~UdpSock() {
  Close();
  _Log(0, L"%ls: UDP socket destroyed (%08X)", _managerName.c_str(), Identity());
}

ErrInfo UdpSock::Open(const UdpSockInfo& info) {
  SockLock lock(_sockMutex, L"Open", 5, __func__, __FILE__, __LINE__);
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Opening again would leak the descriptor: refused, nothing changes.
  if (IsHandleValid()) return err.StrError("UDP socket: can not open socket; already open");
  _info = info;
  _syncSend = info.SyncSend;
  _pending.Reset();
  _queue.clear();
  // One slot more than asked for, because the ring keeps one empty to tell full from empty:
  // SendQueueSize 4 gives 5 slots and room for 4 datagrams. Synchronous mode does not use the
  // ring.
  _queue.resize(info.SyncSend ? 1 : static_cast<size_t>(info.SendQueueSize) + 1);
  _readIndex = 0;
  _writeIndex = 0;
  _writeReady = true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return err.ApiLastError("UDP socket: create failed");
  // Stored before any option is set, so that a failure below can close the socket through doClose.
  _fd = fd;
  const std::wstring local = _info.LocalAddr.ToString();
  auto fail = [&](std::wstring text) -> ErrInfo {
    // Read before doClose, whose own calls may change errno.
    const int code = errno;
    doClose();
    return err.ApiError(static_cast<unsigned>(code), std::move(text));
  };
  // The arguments are fixed, so a format passed here must take the manager's name, the descriptor,
  // the identity, the local address and the error text, in this order and with these types.
  auto failFormatted = [&](const wchar_t* format) -> ErrInfo {
    const int code = errno;
    doClose();
    return err.ApiError(static_cast<unsigned>(code),
                        wstring_format(format, _managerName.c_str(), fd, Identity(), local.c_str(),
                                       os::SystemErrCodeTextW(code).c_str()));
  };
  const int one = 1;
  // Without this option the kernel refuses to send to a broadcast address.
  if (_info.Broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
    return fail(L"UDP socket: setsockopt SO_BROADCAST failed");
  }
  // Lets several sockets on this host bind the same port, as listeners to one multicast group do;
  // it must be set before bind.
  if (_info.Multicast && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return fail(L"UDP socket: setsockopt SO_MULTICAST failed");
  }
  if (_info.LocalAddr.IsSet()) {
    // With port 0 the kernel is asked not to reserve a port at bind time already.
    if (_info.LocalAddr.GetPort() == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
      return failFormatted(L"%ls: UDP socket %d (%08X) setsockopt(IP_BIND_ADDRESS_NO_PORT) has failed (addr=\"%ls\"); Error: %ls");
    }
    SockAddr bindAddr = _info.LocalAddr;
    // For multicast, LocalAddr names the group to join. The bind takes only its port, on the
    // wildcard address; the group itself is used in the membership request below.
    if (_info.Multicast) bindAddr.Set(L"0.0.0.0", _info.LocalAddr.GetPort());
    if (bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(bindAddr)), sizeof(sockaddr_in)) != 0) {
      return failFormatted(L"%ls: UDP socket %d (%08X) bind() has failed to \"%ls\"; Error: %ls");
    }
    if (_info.Multicast) {
      ip_mreq request{};
      request.imr_multiaddr.s_addr = _info.LocalAddr.GetIPasBin();
      request.imr_interface = InterfaceOf(_info.MulticastIfAddr);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        return fail(L"UDP socket: setsockopt SO_MULTICAST failed");
      }
      // Joins the group on loopback too, so that datagrams sent there on this host also arrive.
      // The result is not looked at: with no MulticastIfAddr the first join was already on
      // loopback, and the repeated one fails without changing anything.
      request.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
    }
    _Log(0, L"%ls: UDP socket %d (%08X) has been opened and bound to \"%ls\"", _managerName.c_str(), fd, Identity(),
         local.c_str());
  } else {
    if (_info.Multicast) {
      // An unbound socket joins no group; only the interface for outgoing multicast is chosen.
      // With no MulticastIfAddr that is loopback, so the datagrams stay on this host.
      const in_addr interface = InterfaceOf(_info.MulticastIfAddr);
      if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0) {
        return fail(L"UDP socket: setsockopt SO_MULTICAST failed");
      }
    }
    _Log(0, L"%ls: UDP socket %d (%08X) has been opened (unbound)", _managerName.c_str(), fd, Identity());
  }
  // Comes last, so the manager gets a socket that is fully set up; if it declines, the socket is
  // closed again.
  if (!_manager.NotifySocketOpened(*this)) return fail(L"UDP socket: post-open in netmanager failed");
  return err;
}

void UdpSock::Close() {
  _Log(0, L"%ls: close UDP socket %d (%08X)", _managerName.c_str(), _fd.load(), Identity());
  SockLock lock(_sockMutex, L"CloseUDP", 5, __func__, __FILE__, __LINE__);
  // Dropped before doClose: from here on implOnError and implOnClose find no receiver to call.
  // HandleSocketEvents therefore reports a close before it calls this.
  _info.Receiver.reset();
  doClose();
}

ErrInfo UdpSock::SetSendAddr(const SockAddr& addr) {
  SockLock lock(_sockMutex, L"UDP socket: SetSendAddr", 5, __func__, __FILE__, __LINE__);
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!IsHandleValid()) return err.StrError("UDP socket: Invalid socket");
  // Lasts until the next Open, which replaces the whole of _info.
  _info.SendAddr = addr;
  return err;
}

// ---- Sending --------------------------------------------------------------------------------

ErrInfo UdpSock::Send(const char* data, size_t size, const SockAddr& dest) {
  if (_syncSend) return _SendSync(data, size, _Destination(dest));
  SendPacketData datagram;
  // The send happens later on another path, so the bytes go into a packet that belongs to the
  // datagram.
  datagram.OwnPacket = AllocateUdpPacket(size);
  datagram.OwnPacket->Append(data, size);
  datagram.DestAddr = _Destination(dest);
  return _SendAsync(std::move(datagram));
}

ErrInfo UdpSock::Send(std::shared_ptr<Packet> packet, const SockAddr& dest) {
  if (_syncSend) {
    return _SendSync(packet ? packet->GetDataPtr() : nullptr, packet ? packet->GetDataSize() : 0, _Destination(dest));
  }
  SendPacketData datagram;
  // The packet stays shared with the caller until it has been sent, and its bytes are read only
  // then; they must not change in between.
  datagram.SharedPacket = std::move(packet);
  datagram.DestAddr = _Destination(dest);
  return _SendAsync(std::move(datagram));
}

ErrInfo UdpSock::Send(std::unique_ptr<Packet> packet, const SockAddr& dest) {
  if (_syncSend) {
    return _SendSync(packet ? packet->GetDataPtr() : nullptr, packet ? packet->GetDataSize() : 0, _Destination(dest));
  }
  SendPacketData datagram;
  datagram.OwnPacket = std::move(packet);
  datagram.DestAddr = _Destination(dest);
  return _SendAsync(std::move(datagram));
}

// Tries until the datagram is sent, dropped or refused. With WaitIfBlocked a full socket buffer
// means sleeping 10 microseconds and trying again, for as long as it stays full and with the
// socket mutex held.
ErrInfo UdpSock::_SendSync(const char* data, size_t size, const SockAddr& dest) {
  SockLock lock(_sockMutex, L"UDP socket: SendDirect", 5, __func__, __FILE__, __LINE__);
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!IsHandleValid()) return _SetSendErrState(err.StrError("Invalid socket"), dest);
  if (!dest.IsSet()) return _SetSendErrState(err.StrError("UDP socket: send address undefined"), dest);
  const uint64_t begin = hrt::GetClock();
  for (;;) {
    const ssize_t n = sendto(_fd.load(), data, size, 0, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(dest)),
                             sizeof(sockaddr_in));
    if (n >= 0) {
      _manager.NotifyStatCounter(Counters::UdpSentSyncBytes, size);
      break;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      _manager.NotifyStatCounter(Counters::UdpSendSyncBlocks, 1);
      if (!_info.WaitIfBlocked) {
        _manager.NotifyStatCounter(Counters::UdpSendSyncDrops, 1);
        _manager.NotifyStatistics(Stats::UdpSendSync, begin, hrt::GetClock());
        // The caller sees no error for this datagram; only the block and drop counters show it.
        return err;  // dropped; bypasses the send error state
      }
      const uint64_t sleepBegin = hrt::GetClock();
      SleepMicrosec(10);
      _manager.NotifyStatistics(Stats::UdpSendSleep, sleepBegin, hrt::GetClock());
      continue;
    }
    // A signal interrupted the call before anything was sent, so the same datagram is tried again.
    if (code == EINTR) continue;
    err.ApiError(static_cast<unsigned>(code), "UDP socket: sendto() failed");
    _manager.NotifyStatCounter(Counters::UdpSendSyncDrops, 1);
    break;
  }
  _manager.NotifyStatistics(Stats::UdpSendSync, begin, hrt::GetClock());
  return _SetSendErrState(err, dest);
}

ErrInfo UdpSock::_SendAsync(SendPacketData datagram) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Copied out first, because the datagram is moved into the ring before the final use of the
  // address.
  const SockAddr dest = datagram.DestAddr;
  if (!IsHandleValid()) return _SetSendErrState(err.StrError("Invalid socket"), dest);
  if (!dest.IsSet()) return _SetSendErrState(err.StrError("UDP socket: send address undefined"), dest);
  const size_t write = _writeIndex.load();
  // The index wraps at the end of the ring: with 5 slots, 4 is followed by 0. If the next slot is
  // the read index, the ring is full and the new datagram is refused; those already queued stay.
  const size_t next = write + 1 == _queue.size() ? 0 : write + 1;
  if (next == _readIndex.load()) {
    _manager.NotifyStatCounter(Counters::UdpSendAsyncDrops, 1);
    return _SetSendErrState(err.StrError("UDP socket: Send buffer overflow"), dest);
  }
  _queue[write] = std::move(datagram);
  // Published only after the slot is filled, since the draining side takes any slot before the
  // write index as complete. The notification follows, so that whoever it wakes finds the
  // datagram.
  _writeIndex.store(next);
  _manager.NotifyPacketsReadyToSend(*this);
  return _SetSendErrState(err, dest);
}

ErrInfo& UdpSock::_SetSendErrState(ErrInfo& result, const SockAddr& dest) {
  _sendState.SetState(result);
  // Only errors that will be shown get the line with both addresses; success and silent errors
  // skip the formatting.
  if (!result.IsOk() && !result.IsSilent()) {
    result.AddError(wstring_format(L"%ls: UDP socket %d (%08X); self = '%ls', dest = '%ls'", _managerName.c_str(),
                                   _fd.load(), Identity(), TextOrEmpty(_info.LocalAddr).c_str(),
                                   TextOrEmpty(dest).c_str()));
  }
  return result;
}

bool UdpSock::IsReadyToSend() const {
  if (_syncSend) return false;
  // A datagram that met a full socket buffer has left the ring and waits in _pending, so equal
  // indexes alone do not mean that nothing is left.
  return _readIndex.load() != _writeIndex.load() || _pending.Bytes() != nullptr;
}

// ---- Service-thread event handling ----------------------------------------------------------

bool UdpSock::HandleSocketEvents(unsigned int events) {
  doLogSocketEvents(L"UDP", events);
  if (events == 0) return false;
  if (events & FD_CLOSE) {
    _Log(0, L"%ls: UDP socket %d (%08X): event = CLOSE", _managerName.c_str(), _fd.load(), Identity());
    ErrInfo err(__func__, __FILE__, __LINE__);
    // The receiver has to be told first, because Close drops it.
    OnClose(err.StrError("UDP socket closed").Silent());
    Close();
    return true;
  }
  bool result = false;
  if (_syncSend) {
    if (!(events & FD_READ)) {
      _Log(5, L"%ls: UDP socket %d (%08X): event = %08X", _managerName.c_str(), _fd.load(), Identity(), events);
      return false;
    }
  } else {
    SockLock lock(_sockMutex, L"UDP socket: HandleSocketEvents(write)", 5, __func__, __FILE__, __LINE__);
    if (!IsHandleValid()) return false;
    if (events & FD_WRITE) {
      _writeReady = true;
      _Log(4, L"%ls: UDP socket %d (%08X): event = WRITE", _managerName.c_str(), _fd.load(), Identity());
    }
    // Not tied to FD_WRITE: while the socket counts as writable, any event drains the ring. After
    // a block, _writeReady stays false until FD_WRITE arrives.
    if (_writeReady) result = _OnWriteEvent();
    if (!(events & FD_READ)) return result;
  }
  const bool read = _ReadAll();
  return _syncSend ? read : (result || read);
}

bool UdpSock::_ReadAll() {
  SockLock lock(_sockMutex, L"UDP socket: HandleSocketEvents(read)", 5, __func__, __FILE__, __LINE__);
  // A socket without a full local address is not read from.
  if (!IsHandleValid() || !_info.LocalAddr.IsAddressAndPortSet()) return false;
  bool any = false;
  // Reads until the kernel has no more. The handle is checked on each pass because the receiver's
  // callback may close the socket.
  while (IsHandleValid()) {
    auto packet = AllocateUdpPacket(_info.RecvPacketSize ? _info.RecvPacketSize : 1472);
    // Opens the whole buffer to recvfrom; the size is cut to the bytes received further down. A
    // datagram longer than the buffer loses its tail.
    packet->SetDataSize(packet->GetBufSize());
    SockAddr from;
    socklen_t length = sizeof(sockaddr_in);
    const uint64_t begin = hrt::GetClock();
    const ssize_t n = recvfrom(_fd.load(), packet->GetDataPtr(), packet->GetDataSize(), 0,
                               reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(from)), &length);
    _manager.NotifyStatistics(Stats::UdpRecv, begin, hrt::GetClock());
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      // An empty socket is the normal end of the loop; other codes are reported to the owner
      // before it ends.
      if (code != EAGAIN && code != EWOULDBLOCK) {
        ErrInfo err(__func__, __FILE__, __LINE__);
        OnError(err.ApiError(static_cast<unsigned>(code), "UDP socket: recv failed"));
      }
      break;
    }
    any = true;
    _manager.NotifyStatCounter(Counters::UdpRecvBytes, static_cast<unsigned long>(n));
    _Log(5, L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls", _managerName.c_str(),
         _fd.load(), Identity(), static_cast<int>(n), from.ToString().c_str());
    packet->SetDataSize(static_cast<unsigned long>(n));
    auto receiver = _info.Receiver.lock();
    // Empty datagrams, and those that arrive after the receiver is gone, are counted and taken
    // from the kernel but not delivered.
    if (n == 0 || !receiver) continue;
    if (_manager.IsAsyncPostProcessing()) {
      // The job holds the socket weakly, so a queued packet does not keep it alive.
      _manager.NotifyPacketReceived(std::make_shared<CallbackJob>(receiver, weak_from_this(), std::move(packet), from));
    } else {
      const uint64_t callBegin = hrt::GetClock();
      receiver->OnDataReceived(this, std::move(packet), from);
      _manager.NotifyStatistics(Stats::UdpRecvCallback, callBegin, hrt::GetClock());
    }
  }
  return any;
}

// Sends until the ring is empty or the socket blocks, and returns true only when it blocked with a
// datagram kept for later.
bool UdpSock::_OnWriteEvent() {
  while (_writeReady) {
    // A datagram kept from an earlier block goes out before the next one is taken, which preserves
    // the order.
    if (!_pending.Bytes()) {
      const size_t read = _readIndex.load();
      if (read == _writeIndex.load()) return false;
      _pending = std::move(_queue[read]);
      // The slot is given back only after its datagram has been moved out, so a sender cannot
      // overwrite it too early.
      _readIndex.store(read + 1 == _queue.size() ? 0 : read + 1);
    }
    const Packet* bytes = _pending.Bytes();
    // _SendAsync does not check the packet, so a null or empty one gets this far and is discarded
    // without an error.
    if (!bytes || bytes->GetDataSize() == 0 || !_pending.DestAddr.IsSet()) {
      _pending.Reset();
      continue;
    }
    const uint64_t begin = hrt::GetClock();
    const ssize_t n = sendto(_fd.load(), bytes->GetDataPtr(), bytes->GetDataSize(), 0,
                             reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(_pending.DestAddr)),
                             sizeof(sockaddr_in));
    const int code = n < 0 ? errno : 0;
    _manager.NotifyStatistics(Stats::UdpSendAsync, begin, hrt::GetClock());
    if (n >= 0) {
      _manager.NotifyStatCounter(Counters::UdpSentAsyncBytes, bytes->GetDataSize());
      _Log(4, L"%ls: UDP socket %d (%08X): send %d bytes", _managerName.c_str(), _fd.load(), Identity(),
           static_cast<int>(bytes->GetDataSize()));
      _pending.Reset();
      continue;
    }
    if (code == EINTR) continue;
    if ((code == EAGAIN || code == EWOULDBLOCK) && _info.WaitIfBlocked) {
      // _pending keeps the datagram, and the loop stays off until HandleSocketEvents sees
      // FD_WRITE.
      _writeReady = false;
      _manager.NotifyStatCounter(Counters::UdpSendAsyncBlocks, 1);
      _manager.NotifySendBlock(*this);
      return true;
    }
    if (code == EAGAIN || code == EWOULDBLOCK) _manager.NotifyStatCounter(Counters::UdpSendAsyncDrops, 1);
    _pending.Reset();
    ErrInfo err(__func__, __FILE__, __LINE__);
    OnError(err.ApiError(static_cast<unsigned>(code), "Can't send UDP data"));
    Close();
    return false;
  }
  return false;
}

void UdpSock::CallbackJob::Run() {
  auto receiver = _receiver.lock();
  auto socket = _socket.lock();
  // Either may have been destroyed while the job was queued; the packet is then discarded with the
  // job.
  if (!receiver || !socket) return;
  SockLock lock(socket->Mutex(), L"", 5, __func__, __FILE__, __LINE__);
  // Checked under the socket's mutex, so a packet queued before a close is not delivered after it.
  if (socket->IsHandleValid()) receiver->OnDataReceived(socket.get(), std::move(_packet), _from);
}

void UdpSock::implOnError(const ErrInfo& error) {
  if (auto receiver = _info.Receiver.lock()) receiver->OnError(this, error);
}

void UdpSock::implOnClose(const ErrInfo& error) {
  if (auto receiver = _info.Receiver.lock()) receiver->OnClose(this, error);
}

}  // namespace Network
