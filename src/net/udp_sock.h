// udp_sock.h
//
// The IPv4 datagram socket: receives on its bound address (unicast, or as a member of a
// multicast group) and sends to a default or per-call destination, either at once on the
// caller's thread (synchronous mode) or through a fixed ring that the manager's service
// thread empties whenever the socket is writable (queued mode).
//
//   auto udp = net->CreateUdpSock();
//   Network::UdpSockInfo info;
//   info.LocalAddr.Set(L"127.0.0.1:5000");
//   info.Receiver = receiver;
//   udp->Open(info);
//   udp->Send("hi", 2, Network::SockAddr(L"127.0.0.1", 5001));
//
// Received datagrams reach the receiver on the service thread under the socket mutex. In
// queued mode Send takes no mutex: one thread sends on a socket at a time.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "diag/error_state.h"
#include "net/base_sock.h"

namespace Network {

class UdpSock : public IUdpSock, public BaseSock, public std::enable_shared_from_this<UdpSock> {
 public:
  struct SendPacketData {
    std::unique_ptr<Packet> OwnPacket;
    std::shared_ptr<Packet> SharedPacket;
    SockAddr DestAddr;
    const Packet* Bytes() const { return OwnPacket ? OwnPacket.get() : SharedPacket.get(); }
    void Reset() {
      OwnPacket.reset();
      SharedPacket.reset();
      DestAddr.Clear();
    }
  };

  explicit UdpSock(INetManagerImpl& manager);
  ~UdpSock() override;
  static std::shared_ptr<UdpSock> Create(INetManagerImpl& manager) { return std::make_shared<UdpSock>(manager); }

  INetManagerImpl& GetNetManager() const override { return _manager; }
  ErrInfo Open(const UdpSockInfo& info) override;
  void Close() override;
  ErrInfo SetSendAddr(const SockAddr& addr) override;
  ErrInfo Send(const char* data, size_t size, const SockAddr& dest) override;
  ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& dest) override;
  ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& dest) override;
  const UdpSockInfo& GetUdpSockInfo() const override { return _info; }
  UdpSock* GetUdpSockPtr() override { return this; }

  std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
  bool HandleSocketEvents(unsigned int events) override;
  bool IsReadyToSend() const override;
  int GetType() const override { return 1; }
  unsigned int GetHandlerEventMask() const override { return _syncSend ? 0x02 : 0x06; }
  uint32_t GetLoadFactor() const override { return static_cast<uint32_t>(_info.LoadFactor); }

  class CallbackJob : public ICallbackJob {
   public:
    CallbackJob(std::weak_ptr<IUdpReceiver> receiver, std::weak_ptr<UdpSock> socket,
                std::unique_ptr<Packet> packet, const SockAddr& from)
        : ICallbackJob(1), _receiver(std::move(receiver)), _socket(std::move(socket)),
          _packet(std::move(packet)), _from(from) {}
    void Run() override;

   private:
    std::weak_ptr<IUdpReceiver> _receiver;
    std::weak_ptr<UdpSock> _socket;
    std::unique_ptr<Packet> _packet;
    SockAddr _from;
  };

 protected:
  void implOnError(const ErrInfo& error) override;
  void implOnClose(const ErrInfo& error) override;

 private:
  ErrInfo _SendSync(const char* data, size_t size, const SockAddr& dest);
  ErrInfo _SendAsync(SendPacketData datagram);
  ErrInfo& _SetSendErrState(ErrInfo& result, const SockAddr& dest);
  bool _OnWriteEvent();
  bool _ReadAll();
  SockAddr _Destination(const SockAddr& dest) const { return dest.IsSet() ? dest : _info.SendAddr; }

  UdpSockInfo _info;
  std::atomic<bool> _syncSend{true};
  SendPacketData _pending;
  std::vector<SendPacketData> _queue{1};
  std::atomic<size_t> _readIndex{0};
  std::atomic<size_t> _writeIndex{0};
  ErrorState _sendState{L"UdpSock::Send"};
  bool _writeReady = true;
};

std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& manager);

}  // namespace Network
