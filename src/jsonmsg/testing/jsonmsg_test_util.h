// Helpers of the JSON messaging tests: a stub socket, a driven clock, a recording exchange owner.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/testing/wait_until.h"
#include "jsonmsg/json_message_xchange.h"

#include "net/net_factory.h"
#include "net/testing/net_test_util.h"

namespace jsonmsg_testing {

// A socket that records what is sent and reports a queue length the test sets.
class StubSock : public Network::ITcpSock {
 public:
  // Aborts because the stub has no manager to refer to; a code path that asks for one ends the
  // test process.
  Network::INetManagerImpl& GetNetManager() const override { std::abort(); }
  ErrInfo Open(const Network::TcpSockInfo& info) override {
    _info = info;
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  void Close() override { ++closes; }
  // Bytes of successive calls are joined into one string, so a test sees the stream and not where
  // one send ended. The stub leaves queue alone; the test sets it.
  ErrInfo Send(const void* data, unsigned long size) override {
    std::lock_guard<std::mutex> lock(_mutex);
    sent.append(static_cast<const char*>(data), size);
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  ErrInfo Send(std::shared_ptr<Network::Packet>* packets, unsigned long count) override {
    // Takes the lock once per packet through the raw Send, so bytes from another thread can land
    // between two packets of one call.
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
  // Returns a copy made under the lock, so the test can examine it while other threads still send.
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
  // Counted in nanoseconds, starting at 1000 seconds, so subtracting a shorter interval from it
  // does not wrap below zero.
  std::atomic<uint64_t> now{1'000'000'000'000};
  // The returned function points back at this clock, so the clock must outlive whoever holds the
  // function.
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
  // Matches at position 0 only, so "end" counts both a plain "end" and "end" followed by an error
  // text. It works on the copy from Events, without holding the lock during the loop.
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

// A JSON server on loopback with a driven clock; raw clients speak to it.
class XchangeFixture : public ::testing::Test {
 protected:
  // Set answer, tune, onEnd and sendQueueLimit before calling this. A failed ASSERT leaves only
  // Start, not the test that called it.
  void Start(uint32_t timeoutMs, uint32_t intervalMs, bool withLogin) {
    Network::JsonMessageXchangeInfo info;
    // The connection is stored before "begin" is recorded, so once Client sees the event,
    // Connection can return it.
    info.onBegin = [this](std::shared_ptr<Network::IJsonTcpConnect>& c, uint64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      connections.push_back(c);
      events.Add("begin");
    };
    if (withLogin) {
      // Records every login attempt, then answers with a client name for a message named "login"
      // and with an empty string for others.
      info.onLogin = [this](std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<const Network::JsonMsg>& m,
                            uint64_t) -> std::wstring {
        events.Add("login " + Narrow(m->Name));
        return m->Name == L"login" ? L"client" : L"";
      };
    }
    info.onMessage = [this](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
      events.Add("message " + Narrow(m->Name));
      if (answer) answer(c, m);
    };
    info.onDisconnect = [this](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::wstring* error) {
      {
        // The lock ends before onEnd runs, so that callback may call Connection or ConnectionCount
        // without locking the mutex twice.
        std::lock_guard<std::mutex> lock(mutex);
        ++ends[c.get()];
      }
      events.Add(error ? "end " + Narrow(*error) : "end");
      if (onEnd) onEnd(c, error);
    };
    info.factory = &factory;
    info.recvTimeoutMs = timeoutMs;
    info.sendIntervalMs = intervalMs;
    info.replyTimeoutMs = 60000;  // a reply the test sends late on a busy machine still counts
    info.clock = clock.Fn();
    info.sendQueueLimit = sendQueueLimit;
    // Runs after the fields above are filled, so it can override each of them.
    if (tune) tune(info);
    ASSERT_TRUE(xchange->Init(*net, info).IsOk());
    port = FreePort();
    ASSERT_TRUE(xchange->StartJsonServer(L"127.0.0.1", port, false).IsOk());
  }
  // Counts the "begin" events first and waits for one more, so open clients one at a time to know
  // which connection belongs to which descriptor. The fixture keeps no copy of the descriptor.
  int Client(int receiveBuffer = 0) {
    const size_t before = events.Count("begin");
    const int fd = net_testing::ConnectClient(port, receiveBuffer);
    EXPECT_TRUE(testing_wait::WaitUntil([&] { return events.Count("begin") > before; })) << "no connection";
    return fd;
  }
  size_t ConnectionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
  }
  std::shared_ptr<Network::IJsonTcpConnect> Connection(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.at(i);
  }

  // Makes a message object for whatever name arrives, so tests need not register message types.
  struct AnyFactory : Network::IJsonMsgFactory {
    struct Named : Network::JsonMsg {
      explicit Named(const std::wstring& n) : JsonMsg(n) {}
    };
    Network::JsonMsg* CreateJsonMsg(const std::wstring& name) override { return new Named(name); }
  };

  std::unique_ptr<Network::INetManager> net{Network::NetFactory::CreateNetManager(L"J", true, 1, false)};
  AnyFactory factory;
  DrivenClock clock;
  Recorder events;
  std::mutex mutex;
  std::vector<std::shared_ptr<Network::IJsonTcpConnect>> connections;
  // The raw pointers stay unique as keys because connections holds a reference to each connection
  // that began.
  std::map<Network::IJsonTcpConnect*, int> ends;  // onDisconnect calls per connection
  // Set before Start: called for every message that reaches onMessage.
  std::function<void(std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<Network::JsonMsg>&)> answer;
  // Set before Start: changes the exchange's settings; called after each reported end.
  std::function<void(Network::JsonMessageXchangeInfo&)> tune;
  std::function<void(std::shared_ptr<Network::IJsonTcpConnect>&, const std::wstring*)> onEnd;
  // Declared after the clock, factory, recorder and callbacks, so it is destroyed before them and
  // its callbacks do not outlive what they use.
  std::unique_ptr<Network::IJsonMessageXchange> xchange{Network::CreateJsonMessageXchange(L"Test", 0)};
  uint16_t port = 0;
  uint64_t sendQueueLimit = 64ull << 20;
};

}  // namespace jsonmsg_testing
