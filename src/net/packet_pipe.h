// packet_pipe.h
//
// Named meeting points that carry packets inside the process: receivers compete for a packet
// (Send gives it to the first that takes it), subscribers all see a shared one (Broadcast).
// The manager creates a pipe on first use and forgets it when its last user releases it.
//
//   auto pipe = pipes.GetPipe(L"frames", myId);
//   pipe->AddReceiver(myId, this);
//   pipe->Send(std::move(packet));
//   pipe->Release(myId);            // no callback reaches myId after this returns
//
// Any thread may call anything. Listeners run on the caller's thread under the pipe's mutex
// and must not call the same pipe back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/sock_addr.h"

namespace Network {

class IPacketPipeReceiver {
 public:
  // Takes the packet by moving it out; leaves it in place to refuse it.
  virtual void OnDataReceived(std::unique_ptr<Packet>& packet) = 0;
};

class IPacketPipeSubscriber {
 public:
  virtual void OnDataReceived(const std::shared_ptr<Packet>& packet) = 0;
};

class PacketPipeManager;

class PacketPipe {
 public:
  PacketPipe(PacketPipeManager& manager, const std::wstring& name);
  virtual ~PacketPipe() = default;

  void Send(std::unique_ptr<Packet> packet);
  void Broadcast(const std::shared_ptr<Packet>& packet);
  void AddReceiver(unsigned long user, IPacketPipeReceiver* receiver);
  void AddSubscriber(unsigned long user, IPacketPipeSubscriber* subscriber);
  void AddUser(unsigned long user);
  void DelUser(unsigned long user);
  void Release(unsigned long user);
  bool InUse() const;
  const std::wstring& GetId() const { return _name; }

 private:
  PacketPipeManager& _manager;
  mutable std::mutex _mutex;
  const std::wstring _name;
  std::set<unsigned long> _users;
  std::vector<std::pair<unsigned long, IPacketPipeReceiver*>> _receivers;
  std::vector<std::pair<unsigned long, IPacketPipeSubscriber*>> _subscribers;
};

class PacketPipeManager {
 public:
  virtual ~PacketPipeManager() = default;
  std::shared_ptr<PacketPipe> GetPipe(const std::wstring& name, unsigned long user);
  void ReleasePipe(PacketPipe& pipe, unsigned long user);

 private:
  std::mutex _mutex;  // before any pipe's mutex
  std::map<std::wstring, std::shared_ptr<PacketPipe>> _pipes;
};

}  // namespace Network
