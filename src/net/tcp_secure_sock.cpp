/*
 * Carries a TLS session between a TCP stream socket and its owner over two memory BIOs. Received
 * ciphertext goes into the inbound BIO, where it first drives the handshake and is then decrypted
 * into packets for the base class to deliver. Outgoing packets wait in a ring, are gathered in
 * _plain and encrypted into the outbound BIO, whose bytes then move to _sendQueue for the base
 * class to write. HandshakeStart must come first, and application sends are refused until
 * _OnHandshakeComplete has set Established. Senders share the ring under _ringMutex, so they can
 * queue while another thread works on the session under _sockMutex.
 */
#include "net/tcp_secure_sock.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <utility>

#include "base/string_format.h"
#include "base/utfconv.h"

namespace Network {

TcpSecureSock::TcpSecureSock(INetManagerImpl& manager)
    : TcpSock(manager), _ring(kRingSize), _session(this, manager, _log) {
  // A socket built without a descriptor is the connecting side, so HandshakeStart goes on to send
  // the first flight itself.
  _session.InitContext(SSLRole::Client);
}

TcpSecureSock::TcpSecureSock(INetManagerImpl& manager, int descriptor, const TcpSockInfo& info)
    : TcpSock(manager, descriptor, info), _ring(kRingSize), _session(this, manager, _log) {
  // An accepted descriptor takes the server role: HandshakeStart then just arms the timer, and the
  // client's bytes drive the handshake.
  _session.InitContext(SSLRole::Server);
}

TcpSecureSock::~TcpSecureSock() {
  _Log(2, L"%ls: TCP secure socket destroyed (%08X)", _managerName.c_str(), Identity());
  // Close() calls Cleanup() too, so on a socket that was closed first this is a further call.
  _session.Cleanup();
}

// ---- Handshake ------------------------------------------------------------------------------

bool TcpSecureSock::HandshakeStart(const std::wstring& host) {
  SockLock lock(_sockMutex, L"HandshakeStart", 5, __func__, __FILE__, __LINE__);
  // A repeated start returns false here and leaves the running session as it is.
  if (_session.GetSSLState() != OpenSSLSessionImpl::NoHandshake) return false;
  _session._host = text::UTF16_UTF8(host);
  // Set before the first step, because _DoHandshake announces a completed handshake only from this
  // state.
  _session._state = OpenSSLSessionImpl::Handshaking;
  ErrInfo err = _session.CreateSSL();
  if (!err.IsOk()) {
    if (_logOn && _log) {
      _log->LogRecord(wstring_format(
          L"%ls: TCP secure socket %d (%08X): OpenSSL session can't be created; Error [%ls]; sstate = Disconnected",
          _managerName.c_str(), _fd.load(), Identity(), err.GetErrorText().c_str()));
    }
    // Close() moves the owner out of _info.SockManager, so the error is reported before it.
    if (!IsServer()) OnError(err);
    err.Silent();
    Close();
    return false;
  }
  // Armed before the first step, so a peer that never answers is covered. It is not disarmed on
  // completion; OnTimerEvent checks the state instead.
  _manager.SetTimerEvent(*this, kHandshakeTimeoutMs);
  if (IsServer()) return true;  // waits for the client's first flight
  // A pending step counts as started: a client has normally just sent its first flight and waits
  // for the answer.
  return _DoHandshake() != StepFailed;
}

ErrInfo TcpSecureSock::OnTcpConnectCompleted() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  const std::wstring remote = _RemoteText();
  if (HandshakeStart(remote)) return err;
  // Kept for the message below, which is built after the socket has been closed.
  const int fd = _fd.load();
  // HandshakeStart can also return false without closing, when a session was started before, so
  // the close is done here for that case.
  Close();
  _session.LogSSLErrors(L"HandshakeStart");
  return err.StrError(wstring_format(
      L"%ls: TCPSecure socket %d (%08X) start SSL/TLS handshaking has failed : host = \"%ls\"",
      _managerName.c_str(), fd, Identity(), remote.c_str()));
}

bool TcpSecureSock::OnAcceptEvent() { return HandshakeStart(_RemoteText()); }

// Takes the handshake as far as the bytes in the inbound BIO allow. Once it has completed, a
// further call reports SSL_ERROR_NONE and gives StepDone again.
int TcpSecureSock::_DoHandshake() {
  SSL* ssl = _session._ssl;
  if (!ssl) return StepFailed;
  const int ret = IsServer() ? SSL_accept(ssl) : SSL_connect(ssl);
  // SSL_get_error looks at this thread's OpenSSL error queue, so it is asked before the flush can
  // run other calls.
  const int code = SSL_get_error(ssl, ret);
  // Every flight goes out at once, the last one of a completed handshake included.
  if (!_FlushOutbound() && code != SSL_ERROR_NONE) return StepFailed;
  switch (code) {
    case SSL_ERROR_NONE:
      // The state test makes the completion run once: _OnHandshakeComplete leaves Handshaking, so
      // the owner does not get a second OnConnect.
      if (SSL_is_init_finished(ssl) && _session.GetSSLState() == OpenSSLSessionImpl::Handshaking) {
        return _OnHandshakeComplete() ? StepDone : StepFailed;
      }
      return StepDone;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // An empty inbound BIO ends the step here. ProcessInboundData calls again when more bytes
      // have arrived.
      return StepPending;
    default:
      // An untrusted certificate, an alert, garbage or a closed stream: nothing will mend it.
      _HandshakeFailed(ret);
      return StepFailed;
  }
}

// Takes the value SSL_accept or SSL_connect returned, gathers the reason from the error queue and
// the certificate check, reports it and ends the connection.
void TcpSecureSock::_HandshakeFailed(int ret) {
  // Read before the queue is emptied: afterwards OpenSSL reports every failure as a syscall.
  const int code = _session._ssl ? SSL_get_error(_session._ssl, ret) : 0;
  std::wstring reason = TakeOpenSSLErrors();
  if (_session._ssl) {
    // A rejected certificate has a result code besides the queued errors. With "A" from the queue
    // and "B" from the check the reason becomes "A; B"; with an empty queue it is just "B".
    const long verify = SSL_get_verify_result(_session._ssl);
    if (verify != X509_V_OK) {
      reason += (reason.empty() ? L"" : L"; ") + text::UTF8_UTF16(X509_verify_cert_error_string(verify));
    }
  }
  if (reason.empty()) reason = L"Hanshake failed";
  _session.Error(reason, ret, false, code);  // an incoming socket has no owner yet: nobody hears of it
  // Close() clears _sendQueue, so an alert still queued there has to be written first.
  _FlushAndClose();
}

void TcpSecureSock::_FlushAndClose() {
  const int fd = _fd.load();
  std::shared_ptr<Packet> packet;
  while (fd != -1 && _sendQueue.TryPop(packet)) {
    if (!packet) continue;
    // _frontSent bytes of the front packet are already out. With 100 bytes in it and 30 sent, the
    // remaining 70 go from offset 30, and the next packet starts at 0.
    const unsigned long from = std::min(_frontSent, packet->GetDataSize());
    _frontSent = 0;  // only the front packet was begun
    const unsigned long rest = packet->GetDataSize() - from;
    // MSG_DONTWAIT keeps a full socket buffer from blocking the close, and MSG_NOSIGNAL keeps a
    // peer that has gone from raising SIGPIPE.
    const ssize_t n = send(fd, packet->GetDataPtr() + from, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Stops on an error (-1) as well as on a short write: later packets must not follow a gap in
    // the TLS stream. What is left is dropped by Close().
    if (n < static_cast<ssize_t>(rest)) break;
  }
  Close();
}

void TcpSecureSock::_KeepPeer() {
  TlsPeer peer;
  SSL* ssl = _session._ssl;
  // A borrowed pointer: get0 adds no reference, so there is no X509_free below.
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  // OpenSSL reports X509_V_OK also when the peer sent no certificate, so both tests are needed. If
  // either fails, an empty TlsPeer replaces the stored one.
  if (cert && SSL_get_verify_result(ssl) == X509_V_OK) {
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      // The data still belongs to the BIO, so it is copied before BIO_free.
      if (size > 0) peer.Subject.assign(data, static_cast<size_t>(size));
      BIO_free(bio);
    }
    // Null when the certificate has no such extension; the loop condition and GENERAL_NAMES_free
    // both accept that.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        // An ASN.1 string carries its own length, so the name is built from pointer and length,
        // not up to a null byte.
        const ASN1_STRING* dns = name->d.dNSName;
        peer.Addresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns)));
      } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof(text));
        peer.Addresses.emplace_back(text);
      }
    }
    GENERAL_NAMES_free(names);
  }
  // The certificate is read before the lock is taken, so GetTlsPeer waits for no more than the
  // move.
  std::lock_guard<std::mutex> lock(_peerMutex);
  _peer = std::move(peer);
}

TlsPeer TcpSecureSock::GetTlsPeer() const {
  std::lock_guard<std::mutex> lock(_peerMutex);
  // Returned as a copy, so the caller can use it after the lock is released.
  return _peer;
}

bool TcpSecureSock::_OnHandshakeComplete() {
  _KeepPeer();  // before the owner hears of the connection
  // Set before the callbacks, so that an owner calling GetConnectState or Send from OnConnect
  // already finds the session established.
  _session._state = OpenSSLSessionImpl::Established;
  _manager.NotifyHandshakeCompleted(*this);
  _connectEnd = std::chrono::steady_clock::now();
  if (IsServer()) {
    if (!_PendingAccept) {
      _Log(0, L"%ls: Incoming TCP connection socket %d (%08X) - TLS handshake completed but Json manager callback is missing",
           _managerName.c_str(), _fd.load(), Identity());
      Close();
      return false;
    }
    // Held in a local while it runs, because Close(), if called from inside, clears the member.
    // The member is emptied explicitly, since a move need not leave it empty.
    auto accept = std::move(_PendingAccept);
    _PendingAccept = nullptr;
    // A refusal closes the socket, and the false result travels up as StepFailed.
    if (!accept()) {
      Close();
      return false;
    }
    _Log(2, L"%ls: Incoming TCP connection socket %d (%08X) added OK", _managerName.c_str(), _fd.load(), Identity());
    return true;
  }
  // Without an owner the handshake still counts as completed.
  if (auto owner = _Owner()) owner->OnConnect(this);
  return true;
}

void TcpSecureSock::OnTimerEvent() {
  SockLock lock(_sockMutex, L"OnTimerEvent", 5, __func__, __FILE__, __LINE__);
  // The handshake may have completed after the time-out was taken for firing.
  if (!IsHandleValid() || _session.GetSSLState() == OpenSSLSessionImpl::Established) return;
  _Log(2, L"%ls: TCP secure socket %d (%08X): Close() invoked after handshake timeout (3 sec) has expired; state = Disconnected",
       _managerName.c_str(), _fd.load(), Identity());
  if (!IsServer()) {
    ErrInfo err(__func__, __FILE__, __LINE__);
    // Reported while the owner is still attached; the Close() below detaches it. An incoming
    // socket is closed without this report.
    OnError(err.StrError("SSL/TLS handshake timeout (3 sec) has expired").Silent());
  }
  Close();
}

// ---- Inbound --------------------------------------------------------------------------------

ErrInfo TcpSecureSock::ProcessInboundData(std::shared_ptr<Packet> packet) {
  // A null packet ends in the same error as an empty one.
  if (!packet) return ProcessInboundData(nullptr, 0);
  return ProcessInboundData(reinterpret_cast<char*>(packet->GetDataPtr()), packet->GetDataSize());
}

ErrInfo TcpSecureSock::ProcessInboundData(char* data, size_t size) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!data || size == 0) return err.StrError("Trying to process empty packet");
  SockLock lock(_sockMutex, L"ProcessInboundData", 5, __func__, __FILE__, __LINE__);
  size_t taken = 0;
  // BIO_write takes an int, so input above INT_MAX goes in pieces. A missing session gives n = 0
  // and ends as a write failure.
  while (taken < size) {
    SSL* ssl = _session._ssl;
    const int chunk = static_cast<int>(std::min<size_t>(size - taken, INT_MAX));
    const int n = ssl ? BIO_write(_session._bioIn, data + taken, chunk) : 0;
    if (n < 1) return err.StrError("Unrecoverable bio write failure");
    taken += static_cast<size_t>(n);
    if (!SSL_is_init_finished(ssl)) {
      if (_DoHandshake() == StepFailed) return _session.HandshakeFailed(err);
      // The completion callbacks may have closed the socket and freed the session. In that case
      // ssl must not be touched again, and the remaining input is dropped without an error.
      if (!IsHandleValid() || !_session._ssl) return err;
      // When the handshake has just completed, control falls through to the read loop: the same
      // input may hold application data behind the last handshake bytes.
      if (!SSL_is_init_finished(_session._ssl)) continue;
    }
    int last = 0;
    const unsigned long blockSize = _info.RecvPacketSize ? _info.RecvPacketSize : 8192;
    // SSL_read returns data of at most one record per call, so it is repeated until nothing
    // complete is left in the BIO.
    for (;;) {
      auto packet = AllocateUdpPacket(blockSize);
      // The whole buffer is first declared as data, since that size is passed as the room for
      // SSL_read; afterwards it shrinks to the bytes read.
      packet->SetDataSize(packet->GetBufSize());
      last = SSL_read(ssl, packet->GetDataPtr(), static_cast<int>(packet->GetDataSize()));
      if (last <= 0) break;
      packet->SetDataSize(static_cast<unsigned long>(last));
      _decrypted.push_back(std::shared_ptr<Packet>(std::move(packet)));
    }
    // Code and reason are taken at once, because the flush and the owner's callbacks below may run
    // OpenSSL calls that change the error queue.
    const int code = SSL_get_error(ssl, last);
    std::wstring reason = code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL ? TakeOpenSSLErrors() : L"";
    _FlushOutbound();
    // Every decrypted byte reaches the owner before the session's end is acted on.
    _Deliver();
    if (!IsHandleValid() || !_session._ssl) return err;
    // The peer's close notify is an orderly end: the owner gets OnClose instead of OnError, and
    // the result stays without an error.
    if (code == SSL_ERROR_ZERO_RETURN) {
      ErrInfo closed(__func__, __FILE__, __LINE__);
      OnClose(closed.StrError("TCP secure socket disconnected; TLS close notify received").Silent());
      Close();
      return err;
    }
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
      ErrInfo failed(__func__, __FILE__, __LINE__);
      OnError(failed.StrError(L"TLS session failed: " + reason).Silent());
      // Reading a broken record may have queued an alert for the peer, so the queue is written
      // before the close.
      _FlushAndClose();
      return err.StrError("ProcessReceivedBytes failed with SSL");
    }
  }
  return err;
}

void TcpSecureSock::_Deliver() {
  std::vector<std::shared_ptr<Packet>> packets;
  // Swapped into a local, because Close() from an owner's callback clears _decrypted and would
  // otherwise empty the vector under the loop.
  packets.swap(_decrypted);
  for (auto& packet : packets) {
    if (!IsHandleValid()) break;  // the owner closed the socket from its callback
    TcpSock::ProcessInboundData(std::move(packet)).Silent();
  }
}

// ---- Outbound -------------------------------------------------------------------------------

namespace {

// Everything in a memory BIO as one packet (null when it is empty).
std::shared_ptr<Packet> TakeBio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0) return nullptr;
  std::shared_ptr<Packet> packet(AllocateUdpPacket(static_cast<unsigned long>(size)));
  // The bytes still belong to the BIO, so they go into the packet before the reset discards them.
  packet->Append(data, static_cast<unsigned long>(size));
  (void)BIO_reset(bio);
  return packet;
}

}  // namespace

// Handshake flights and what reading produced (alerts, tickets): new bytes for the send limit.
bool TcpSecureSock::_FlushOutbound() {
  BIO* out = _session._bioOut;
  if (!out) return false;
  auto piece = TakeBio(out);
  // An empty BIO counts as success. The base class's Send is named explicitly: the override would
  // put these bytes into the ring for encryption and refuse them before Established.
  return !piece || TcpSock::Send(std::move(piece)).IsOk();
}

// Encrypted application data: its plaintext and framing are counted already.
void TcpSecureSock::_QueueCiphertext() {
  if (!_session._bioOut) return;
  if (auto piece = TakeBio(_session._bioOut)) _sendQueue.Push(std::move(piece));
}

// Returns false when the session cannot go on. True with written at 0 means that nothing was
// taken, for instance because the handshake is still pending.
bool TcpSecureSock::_DoProtectAndWrite(const char* data, int length, int& written) {
  written = 0;
  SSL* ssl = _session._ssl;
  if (!ssl) return false;
  if (!SSL_is_init_finished(ssl)) {
    const int step = _DoHandshake();
    if (step == StepFailed) return false;
    if (!_session._ssl || !SSL_is_init_finished(_session._ssl)) return true;
  }
  BIO* out = _session._bioOut;
  // Ciphertext of earlier calls may still be in the BIO, so the growth is measured, not the total.
  const size_t before = BIO_ctrl_pending(out);
  const int n = SSL_write(ssl, data, length);
  const int code = SSL_get_error(ssl, n);
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SSL) return false;
  written = n > 0 ? n : 0;
  // The plaintext was counted against the send limit when it entered the ring; the
  // ciphertext adds its framing.
  const size_t after = BIO_ctrl_pending(out);
  // If 16384 bytes of plaintext make the BIO grow by 16406, the 22 bytes of framing are added to
  // _queuedBytes.
  if (after > before + static_cast<size_t>(written)) _queuedBytes += after - before - static_cast<size_t>(written);
  return true;
}

// Moves the ring's head packet to the plaintext being gathered; false when the ring is empty
// or the framing of more records would pass the send limit while ciphertext is still waiting.
bool TcpSecureSock::_TakeFromRing() {
  std::shared_ptr<Packet> packet;
  // With no ciphertext waiting, the limit test below is skipped. A packet can then move on even
  // when the count stands at the limit, and the ring cannot get stuck.
  const bool waiting = !_sendQueue.Empty() || BIO_ctrl_pending(_session._bioOut) > 0;
  {
    std::lock_guard<std::mutex> lock(_ringMutex);
    if (_count == 0) return false;
    const size_t size = _ring[_head] ? _ring[_head]->GetDataSize() : 0;
    // An upper estimate of the framing: 10000 bytes gathered plus a packet of 30000 give 40000 /
    // 16384 = 2, plus 1 for the tail, so 3 * 64 = 192 bytes.
    const uint64_t framing = kRecordSlack * ((_plain.size() + size) / kRecordBytes + 1);
    if (waiting && GetQueuedBytes() + framing > _queueLimit.load()) return false;
    packet = std::move(_ring[_head]);
    _head = (_head + 1) % kRingSize;
    --_count;
  }
  // Copied after the ring lock is released, so senders do not wait for it. A null or empty packet
  // is used up and still returns true.
  if (packet && packet->GetDataSize() > 0) {
    const char* bytes = packet->GetDataPtr();
    _plain.insert(_plain.end(), bytes, bytes + packet->GetDataSize());
  }
  return true;
}

// Encrypts up to `budget` bytes of the ring into the send queue, in full records (the tail as
// a shorter one) and pieces of up to kBatchBytes of ciphertext.
ErrInfo TcpSecureSock::_EncryptRing(uint64_t budget) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Before the handshake completes this is no error: the ring simply stays as it is.
  if (_session.GetSSLState() != OpenSSLSessionImpl::Established || !_session._ssl) return err;
  uint64_t encrypted = 0;
  for (;;) {
    bool more = true;
    while (_plain.size() < kRecordBytes && (more = _TakeFromRing())) {
    }
    if (_plain.empty()) break;
    // The pass ends when the ring gives no more or the budget is reached; then the tail is
    // encrypted too, so _plain does not keep bytes between passes.
    const bool last = !more || encrypted + _plain.size() >= budget;
    // With 40000 bytes gathered and more to come, 2 * 16384 = 32768 are encrypted now and 7232
    // wait to be filled up to a full record.
    const size_t length = last ? _plain.size() : _plain.size() / kRecordBytes * kRecordBytes;
    for (size_t done = 0; done < length;) {
      int written = 0;
      const int chunk = static_cast<int>(std::min<size_t>(length - done, INT_MAX));
      const bool ok = _DoProtectAndWrite(_plain.data() + done, chunk, written);
      if (!ok || written == 0) {
        // The packets taken are dropped, as the ring's head would be; what was encrypted goes.
        _Unqueue(_plain.size() - done);
        _plain.clear();
        _QueueCiphertext();
        return err.StrError(ok ? "SSL_write couldn't accept data" : "SSL failed to encrypt and write");
      }
      done += static_cast<size_t>(written);
    }
    _plain.erase(_plain.begin(), _plain.begin() + static_cast<std::ptrdiff_t>(length));
    encrypted += length;
    if (BIO_ctrl_pending(_session._bioOut) >= kBatchBytes) _QueueCiphertext();
    if (last) break;
  }
  _QueueCiphertext();
  return err;
}

ErrInfo TcpSecureSock::PreprocessOutboundData() {
  SockLock lock(_sockMutex, L"PreprocessOutboundData", 5, __func__, __FILE__, __LINE__);
  // Ciphertext still waiting means the socket takes no more: the plaintext waits in the ring.
  if (!_sendQueue.Empty()) return ErrInfo(__func__, __FILE__, __LINE__);
  // One batch is enough here: OnWriteEvent makes the following ones as the socket takes them.
  return _EncryptRing(kBatchBytes);
}

bool TcpSecureSock::OnWriteEvent() {
  // Ciphertext already queued goes first; the loop below encrypts more only once that queue is
  // empty.
  bool result = TcpSock::OnWriteEvent();
  // As much of the ring as the socket takes, a piece at a time, until a send would block.
  while (_readyToWrite && IsHandleValid() && _sendQueue.Empty() && IsReadyToProtect()) {
    // A queue still empty after encrypting means that nothing could be produced, so the loop ends
    // instead of spinning.
    if (!_EncryptRing(kBatchBytes).IsOk() || _sendQueue.Empty()) break;
    result = TcpSock::OnWriteEvent();
  }
  return result;
}

ErrInfo TcpSecureSock::_Queue(std::shared_ptr<Packet>* packets, size_t count, const char* method) {
  ErrInfo err(method, __FILE__, __LINE__);
  if (!IsHandleValid()) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not open",
                                         _managerName.c_str(), -1, Identity()));
    return err.StrError("TCP send failure : Socket is not open").Silent();
  }
  if (TcpSock::GetConnectState() != Connected || _session.GetSSLState() != OpenSSLSessionImpl::Established) {
    DbgLogRecord(_log, 0, wstring_format(L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not connected yet",
                                         _managerName.c_str(), _fd.load(), Identity()));
    return err.StrError("TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet").Silent();
  }
  // The ring cannot hold more: refused at once instead of waiting for ever.
  if (count > kRingSize) return err.StrError("TCP send failure : more packets than the send ring holds").Silent();
  // Null packets count as 0 bytes but still take a slot in the ring.
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += packets[i] ? packets[i]->GetDataSize() : 0;
  // Ring and ciphertext count together; room stays for the framing of a record.
  if (!_Reserve(bytes, kRecordSlack)) return err.StrError("TCP send failure : send queue limit exceeded").Silent();
  for (;;) {
    uint64_t before = 0;
    {
      std::lock_guard<std::mutex> lock(_ringMutex);
      // The packets of one call go in together or not at all, so they stay adjacent. With _head at
      // 990 and _count at 20, the first lands in slot 1010 % 1000 = 10.
      if (kRingSize - _count >= count) {
        for (size_t i = 0; i < count; ++i) _ring[(_head + _count + i) % kRingSize] = packets[i];
        _count += count;
        break;
      }
      before = _count;
    }
    // Close() sets _queuedBytes to 0, so the reservation is not given back on this path.
    if (!IsHandleValid()) return err.StrError("TCP send failure : Socket is not open").Silent();
    // Whoever can take the socket mutex (an owner callback on the service thread included,
    // which nobody else could drain for) makes room itself; the others wait for it.
    std::unique_lock<SockMutex> sockLock(_sockMutex, std::try_to_lock);
    if (!sockLock.owns_lock()) {
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      continue;
    }
    ErrInfo encrypted = _EncryptRing(kBatchBytes);  // short: the service thread waits for the mutex
    if (!IsHandleValid()) return err.StrError("TCP send failure : Socket is not open").Silent();
    if (!encrypted.IsOk()) {
      // These packets did not enter the ring, so their reserved bytes are given back before the
      // error returns.
      _Unqueue(bytes);
      return encrypted.Silent();
    }
    std::lock_guard<std::mutex> lock(_ringMutex);
    if (_count == before) {  // the limit holds the ring: the peer does not read
      _Unqueue(bytes);
      // The exchange lets just the first refusal wake the manager while the flag stays set.
      if (!_overLimit.exchange(true)) _manager.NotifyPacketsReadyToSend(*this);
      return err.StrError("TCP send failure : send queue limit exceeded").Silent();
    }
  }
  // Reached after the ring lock has been released, so the woken thread can take it at once.
  _manager.NotifyPacketsReadyToSend(*this);
  return err;
}

// A single packet is passed as an array of one. _Queue copies the shared pointer into the ring, so
// the parameter may end with this call.
ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet> packet) { return _Queue(&packet, 1, __func__); }

ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet>* packets, unsigned long count) {
  return _Queue(packets, count, __func__);
}

ErrInfo TcpSecureSock::Send(const void* data, unsigned long size) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // The state, not the SSL object: this may run on any thread, the object lives on the service thread.
  if (_session.GetSSLState() == OpenSSLSessionImpl::NoHandshake) {
    return err.StrError("Secure socket can't send data - SSL/TLS session is not initialized").Silent();
  }
  if (_session.GetSSLState() != OpenSSLSessionImpl::Established) {
    return err.StrError("Secure socket can't send data - SSL/TLS handshake is not completed.").Silent();
  }
  // A configured size of 0 becomes 1; otherwise the loop below would not advance.
  const unsigned long chunkSize = std::max(1u, _info.SendPacketSize);
  const char* bytes = static_cast<const char*>(data);
  for (unsigned long done = 0; done < size;) {
    // 3000 bytes with a packet size of 1400 go out as 1400, 1400 and 200.
    const unsigned long chunk = std::min(size - done, chunkSize);
    auto packet = AllocateUdpPacket(chunk);
    packet->Append(bytes + done, chunk);
    err = Send(std::shared_ptr<Packet>(std::move(packet)));
    // Chunks queued before the failure stay queued, so an error does not mean that nothing will be
    // sent.
    if (!err.IsOk()) return err;
    done += chunk;
  }
  return err;
}

// ---- State ----------------------------------------------------------------------------------

void TcpSecureSock::Close() {
  _Log(2, L"%ls: TCP secure socket %d (%08X): Close() invoked; state = Disconnected", _managerName.c_str(),
       _fd.load(), Identity());
  auto lock = _CloseLock();
  // Without the lock nothing below is touched: ring, queue and session stay as they are.
  if (!lock.owns_lock()) return;
  _closePending = false;
  _state = Disconnected;
  {
    std::lock_guard<std::mutex> ringLock(_ringMutex);
    for (auto& slot : _ring) slot.reset();
    _head = _count = 0;
  }
  _plain.clear();
  _sendQueue.Clear();
  _frontSent = 0;
  _queuedBytes = 0;
  _overLimit = false;
  // Detached here but handed on last, when ring, queues and session have been cleared.
  auto owner = std::exchange(_info.SockManager, {});
  _PendingAccept = nullptr;
  _decrypted.clear();
  _session.Cleanup();
  _Released(std::move(owner));
}

int TcpSecureSock::GetConnectState() const {
  const int state = TcpSock::GetConnectState();
  // A TCP connection whose TLS session is not established counts as still connecting, so the owner
  // does not take it as ready for Send.
  if (state == Connected && _session.GetSSLState() != OpenSSLSessionImpl::Established) return Connecting;
  return state;
}

unsigned long TcpSecureSock::GetQueueSize() const {
  std::lock_guard<std::mutex> lock(_ringMutex);
  // Counts packets, not bytes; plaintext already gathered in _plain is in neither number.
  return TcpSock::GetQueueSize() + static_cast<unsigned long>(_count);
}

bool TcpSecureSock::IsReadyToProtect() const {
  std::lock_guard<std::mutex> lock(_ringMutex);
  return _count > 0;
}

bool TcpSecureSock::IsReadyToSend() const {
  // Packets in the ring make the socket ready only once the session is established, since they
  // cannot be encrypted earlier.
  return TcpSock::IsReadyToSend() ||
         (_session.GetSSLState() == OpenSSLSessionImpl::Established && IsReadyToProtect());
}

}  // namespace Network
