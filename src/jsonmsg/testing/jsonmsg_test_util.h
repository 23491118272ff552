// Helpers of the JSON messaging tests: a stub socket, a driven clock, a recording exchange owner.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "jsonmsg/json_message_xchange.h"
#include "net/testing/net_test_util.h"

namespace jsonmsg_testing {

// A socket that records what is sent and reports a queue length the test sets.
class StubSock : public Network::ITcpSock {
 public:
  Network::INetManagerImpl& GetNetManager() const override { std::abort(); }
  ErrInfo Open(const Network::TcpSockInfo& info) override {
    _info = info;
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  void Close() override { ++closes; }
  ErrInfo Send(const void* data, unsigned long size) override {
    std::lock_guard<std::mutex> lock(_mutex);
    sent.append(static_cast<const char*>(data), size);
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  ErrInfo Send(std::shared_ptr<Network::Packet>* packets, unsigned long count) override {
    for (unsigned long i = 0; i < count; ++i) Send(packets[i]->GetDataPtr(), packets[i]->GetDataSize());
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  ErrInfo Send(std::shared_ptr<Network::Packet> packet) override {
    return Send(packet->GetDataPtr(), packet->GetDataSize());
  }
  const Network::TcpSockInfo& GetTcpSockInfo() const override { return _info; }
  int GetConnectState() const override { return state; }
  void LogRecord(const wchar_t*) override {}
  unsigned long GetQueueSize() const override { return queue; }
  bool IsHandleValid() const override { return true; }
  std::string Sent() {
    std::lock_guard<std::mutex> lock(_mutex);
    return sent;
  }

  std::atomic<int> state{2};
  std::atomic<unsigned long> queue{0};
  std::atomic<int> closes{0};

 private:
  std::mutex _mutex;
  std::string sent;
  Network::TcpSockInfo _info;
};

// Monotonic ticks the test moves.
struct DrivenClock {
  std::atomic<uint64_t> now{1'000'000'000'000};
  std::function<uint64_t()> Fn() { return [this] { return now.load(); }; }
  void AdvanceMs(uint64_t ms) { now += ms * 1'000'000; }
};

// What an exchange told its owner, in order.
class Recorder {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(event);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.clear();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _events;
};

std::string Narrow(const std::wstring& text);
std::string Z(const std::string& text);
using net_testing::FreePort;

}  // namespace jsonmsg_testing
