/*
 * Hands packets to listeners registered under user numbers, and keeps each named pipe alive in the
 * manager while it has users. A user must be added before its listeners; GetPipe does this, and
 * Release removes both again. The manager's mutex is taken before a pipe's, so Release goes
 * through the manager.
 */
#include "net/packet_pipe.h"

#include <algorithm>

namespace Network {

PacketPipe::PacketPipe(PacketPipeManager& manager, const std::wstring& name)
    : _manager(manager), _name(name) {
  _receivers.reserve(10);
  _subscribers.reserve(10);
}

void PacketPipe::Send(std::unique_ptr<Packet> packet) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& [user, receiver] : _receivers) {
    // A receiver that took the packet left the pointer empty, so later ones are not asked. A
    // packet that everyone refuses is destroyed when Send returns.
    if (!packet) break;
    receiver->OnDataReceived(packet);
  }
}

void PacketPipe::Broadcast(const std::shared_ptr<Packet>& packet) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto& [user, subscriber] : _subscribers) subscriber->OnDataReceived(packet);
}

void PacketPipe::AddReceiver(unsigned long user, IPacketPipeReceiver* receiver) {
  std::lock_guard<std::mutex> lock(_mutex);
  // A listener of an unknown user is silently ignored. Registering one twice keeps two entries.
  if (_users.count(user)) _receivers.emplace_back(user, receiver);
}

void PacketPipe::AddSubscriber(unsigned long user, IPacketPipeSubscriber* subscriber) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_users.count(user)) _subscribers.emplace_back(user, subscriber);
}

void PacketPipe::AddUser(unsigned long user) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Users are a set, not a count: one DelUser undoes any number of AddUser calls with the same
  // number.
  _users.insert(user);
}

void PacketPipe::DelUser(unsigned long user) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_users.erase(user)) return;
  auto ofUser = [user](const auto& entry) { return entry.first == user; };
  _receivers.erase(std::remove_if(_receivers.begin(), _receivers.end(), ofUser), _receivers.end());
  _subscribers.erase(std::remove_if(_subscribers.begin(), _subscribers.end(), ofUser),
                     _subscribers.end());
}

void PacketPipe::Release(unsigned long user) { _manager.ReleasePipe(*this, user); }

bool PacketPipe::InUse() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return !_users.empty();
}

std::shared_ptr<PacketPipe> PacketPipeManager::GetPipe(const std::wstring& name,
                                                       unsigned long user) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto& pipe = _pipes[name];
  if (!pipe) pipe = std::make_shared<PacketPipe>(*this, name);
  // Done under the manager's mutex, so ReleasePipe cannot drop the pipe between its lookup and the
  // new user's entry.
  pipe->AddUser(user);
  return pipe;
}

void PacketPipeManager::ReleasePipe(PacketPipe& pipe, unsigned long user) {
  std::shared_ptr<PacketPipe> dropped;  // the pipe may die only after the lock is released
  std::lock_guard<std::mutex> lock(_mutex);
  pipe.DelUser(user);
  if (pipe.InUse()) return;
  auto it = _pipes.find(pipe.GetId());
  // The name may by now belong to a newer pipe, for example when a forgotten one is released
  // again; comparing addresses leaves the newer one in place.
  if (it != _pipes.end() && it->second.get() == &pipe) {
    dropped = std::move(it->second);
    _pipes.erase(it);
  }
}

}  // namespace Network
