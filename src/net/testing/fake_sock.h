// fake_sock.h
//
// A socket of the tests' own: a real descriptor (an unconnected UDP socket by default), a
// chosen type and load factor, and counters of what the manager hands it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "net/base_sock.h"

namespace net_testing {

class FakeSock : public Network::BaseSock, public std::enable_shared_from_this<FakeSock> {
 public:
  explicit FakeSock(Network::INetManagerImpl& manager, uint32_t load = 1000, int type = 0)
      : BaseSock(manager, L"FakeSock"), load(load), _type(type) {}
  ~FakeSock() override { Close(); }

  void OpenDescriptor() { _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
  void Close() override { doClose(); }
  int GetType() const override { return _type; }
  unsigned int GetHandlerEventMask() const override { return mask; }
  bool HandleSocketEvents(unsigned int events) override {
    lastEvents = events;
    ++handled;
    return true;
  }
  uint32_t GetLoadFactor() const override { return load; }
  void OnTimerEvent() override { ++timerEvents; }

  unsigned int mask = Network::FD_READ;
  std::atomic<unsigned> lastEvents{0};
  std::atomic<int> handled{0};
  std::atomic<int> timerEvents{0};
  std::atomic<uint32_t> load;

 protected:
  void implOnError(const ErrInfo&) override {}
  void implOnClose(const ErrInfo&) override {}

 private:
  int _type;
};

}  // namespace net_testing
