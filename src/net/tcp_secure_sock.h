// tcp_secure_sock.h
//
// The TLS stream socket: a TCP stream socket whose application bytes pass through a TLS
// session over memory BIOs. Its owner sees the plain ITcpSock, except that it hears of the
// connection (OnConnect, or the listener's OnAccept) only once the handshake has completed,
// Send takes application data only from then on, and a handshake that has not completed in
// 3 seconds closes the socket. A failed handshake ends the connection at once, after the
// alert that tells the peer why has been written; an outgoing socket's owner gets one OnError
// with OpenSSL's reason. GetTlsPeer names the verified peer once the handshake has completed.
//
//   auto sock = net->CreateTcpSecureSock();
//   sock->Open(info);                  // OnConnect after the handshake
//   sock->Send(bytes, size);           // queued in the ring, encrypted on the service thread
//
// Application packets wait in a ring of 1000 packets. The write handling encrypts them in full
// records into ciphertext pieces of up to 256 KiB, one piece at a time while the socket takes
// them, so a peer that reads slowly leaves plaintext in the ring, not ciphertext in memory.
// A sender that meets a full ring and can take the socket mutex (an owner callback included)
// encrypts the ring itself; others wait for the service thread. The send limit counts ring,
// plaintext being encrypted and queued ciphertext together.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp_sock.h"
#include "net/tls_session.h"

namespace Network {

class ISSLSession {
 public:
  virtual ~ISSLSession() = default;
  virtual bool HandshakeStart(const std::wstring& host) = 0;
  virtual void Cleanup() = 0;
};

class TcpSecureSock : public TcpSock, public ISSLSession {
 public:
  static constexpr size_t kRingSize = 1000;
  static constexpr unsigned int kHandshakeTimeoutMs = 3000;
  static constexpr size_t kRecordBytes = 16384;     // plaintext of a full TLS record
  static constexpr size_t kBatchBytes = 256 << 10;   // ciphertext queued per write pass
  static constexpr uint64_t kRecordSlack = 64;       // more than a record's framing and tag

  explicit TcpSecureSock(INetManagerImpl& manager);
  TcpSecureSock(INetManagerImpl& manager, int descriptor, const TcpSockInfo& info);
  ~TcpSecureSock() override;

  void Close() override;
  ErrInfo Send(const void* data, unsigned long size) override;
  ErrInfo Send(std::shared_ptr<Packet>* packets, unsigned long count) override;
  ErrInfo Send(std::shared_ptr<Packet> packet) override;
  int GetConnectState() const override;
  unsigned long GetQueueSize() const override;
  bool IsReadyToSend() const override;
  int GetType() const override { return 4; }
  ErrInfo OnTcpConnectCompleted() override;
  ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet) override;
  ErrInfo PreprocessOutboundData() override;
  bool OnAcceptEvent() override;
  bool OnWriteEvent() override;

  bool HandshakeStart(const std::wstring& host) override;
  void Cleanup() override { _session.Cleanup(); }
  virtual ErrInfo ProcessInboundData(char* data, size_t size);
  virtual bool IsReadyToProtect() const;
  void OnTimerEvent() override;

  bool IsServer() const { return _session.GetSSLRole() == SSLRole::Server; }
  TlsPeer GetTlsPeer() const override;
  OpenSSLSessionImpl& Session() { return _session; }
  const OpenSSLSessionImpl& Session() const { return _session; }

 private:
  enum Step { StepDone = 0, StepPending = 1, StepFailed = 2 };

  int _DoHandshake();
  bool _OnHandshakeComplete();
  void _HandshakeFailed(int ret);
  // Writes what is queued (the alert that tells the peer why) without waiting, then closes.
  void _FlushAndClose();
  void _KeepPeer();
  bool _DoProtectAndWrite(const char* data, int length, int& written);
  bool _FlushOutbound();
  void _QueueCiphertext();
  void _Deliver();
  ErrInfo _Queue(std::shared_ptr<Packet>* packets, size_t count, const char* method);
  bool _TakeFromRing();
  ErrInfo _EncryptRing(uint64_t budget);
  std::wstring _RemoteText() const { return _info.RemoteAddr.ToString(); }

  std::vector<std::shared_ptr<Packet>> _decrypted;
  std::vector<std::shared_ptr<Packet>> _ring;
  uint64_t _head = 0;
  uint64_t _count = 0;
  std::vector<char> _plain;  // taken from the ring, not yet encrypted: gathered into full records
  mutable std::mutex _ringMutex;
  mutable std::mutex _peerMutex;
  TlsPeer _peer;
  OpenSSLSessionImpl _session;
};

}  // namespace Network
