// JSON messaging over loopback against plain sockets moving the same frame bytes in the same run:
//  - round trips, 1 and 100 connections: a JSON Send answered by a Post, against a raw
//    send/recv ping-pong per connection (counter "ratio" = JSON round trips / raw ones);
//  - one-way posts of a 2 KB message, against raw writes of the same frames that the reader
//    splits with memchr (counter "ratio" = JSON messages / raw ones).
// Client and server have a network manager each, as two processes would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "jsonmsg/json_message_xchange.h"
#include "net/net_factory.h"
#include "net/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connected TCP loopback pair with TCP_NODELAY, as the JSON side uses.
void LoopbackPair(int pair[2]) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  listen(listener, 1);
  pair[0] = socket(AF_INET, SOCK_STREAM, 0);
  connect(pair[0], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  pair[1] = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  for (int i = 0; i < 2; ++i) setsockopt(pair[i], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

bool ReadExactly(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Raw ping-pong of one frame of `size` bytes on each of `connections` pairs, `count` round trips
// each, a thread per side of every pair; round trips per second over all of them.
double RawRoundTrips(size_t size, int connections, int count) {
  std::vector<std::array<int, 2>> pairs(connections);
  for (auto& pair : pairs) LoopbackPair(pair.data());
  std::vector<std::thread> threads;
  for (auto& pair : pairs) {
    threads.emplace_back([&pair, size, count] {
      std::string buf(size, 0);
      for (int i = 0; i < count && ReadExactly(pair[1], buf.data(), size); ++i) write(pair[1], buf.data(), size);
    });
  }
  const auto start = Clock::now();
  for (auto& pair : pairs) {
    threads.emplace_back([&pair, size, count] {
      std::string frame(size, 'a');
      for (int i = 0; i < count; ++i) {
        write(pair[0], frame.data(), size);
        if (!ReadExactly(pair[0], frame.data(), size)) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = Seconds(start);
  for (auto& pair : pairs) {
    close(pair[0]);
    close(pair[1]);
  }
  return static_cast<double>(connections) * count / seconds;
}

// Raw one-way writes of `count` copies of `frame`; the reader finds each frame's end with memchr
// as the JSON side does. Frames per second.
double RawOneWay(const std::string& frame, int count) {
  int pair[2];
  LoopbackPair(pair);
  std::thread reader([&] {
    std::vector<char> buf(64 << 10);
    int frames = 0;
    while (frames < count) {
      const ssize_t n = read(pair[1], buf.data(), buf.size());
      if (n <= 0) break;
      const char* p = buf.data();
      const char* end = p + n;
      while (const char* zero = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(end - p)))) {
        ++frames;
        p = zero + 1;
      }
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) write(pair[0], frame.data(), frame.size());
  reader.join();
  const double seconds = Seconds(start);
  close(pair[0]);
  close(pair[1]);
  return count / seconds;
}

// A JSON server and a client with `connections` connections to it.
struct Setup {
  explicit Setup(int connections, std::function<void(std::shared_ptr<Network::IJsonTcpConnect>&,
                                                     const std::shared_ptr<Network::JsonMsg>&)> onMessage) {
    Network::SetRealtimePriorityEnabled(false);
    Network::JsonMessageXchangeInfo info;
    info.onMessage = std::move(onMessage);
    server->Init(*serverNet, info);
    const uint16_t port = net_testing::FreePort();
    server->StartJsonServer(L"127.0.0.1", port, false);
    client->Init(*clientNet, {});
    for (int i = 0; i < connections; ++i) {
      std::shared_ptr<Network::IJsonTcpConnect> conn;
      client->ConnectToJsonServer(conn, L"127.0.0.1", port, L"s", false);
      conns.push_back(conn);
    }
    for (auto& conn : conns) {
      while (conn->GetConnectState() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Setup() {
    client->Stop();
    server->Stop();
  }
  std::unique_ptr<Network::INetManager> serverNet{Network::NetFactory::CreateNetManager(L"S", true, 1, false)};
  std::unique_ptr<Network::INetManager> clientNet{Network::NetFactory::CreateNetManager(L"C", true, 1, false)};
  std::unique_ptr<Network::IJsonMessageXchange> server{Network::CreateJsonMessageXchange(L"S", 0)};
  std::unique_ptr<Network::IJsonMessageXchange> client{Network::CreateJsonMessageXchange(L"C", 1)};
  std::vector<std::shared_ptr<Network::IJsonTcpConnect>> conns;
};

void BM_JsonRoundTrip(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int perConnection = static_cast<int>(state.range(1));
  Setup setup(connections, [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  });
  Network::Packet frame(0);
  Network::JsonMsgPing().ToPacket(frame, true);
  double json = 0;
  double raw = 0;
  for (auto _ : state) {
    std::atomic<int64_t> trips{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (auto& conn : setup.conns) {
      threads.emplace_back([&conn, &trips, perConnection] {
        for (int i = 0; i < perConnection; ++i) {
          Network::JsonMsgPing request;
          std::shared_ptr<Network::JsonMsg> reply;
          if (conn->Send(request, reply).IsOk()) ++trips;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    json += trips / seconds;
    raw += RawRoundTrips(frame.GetDataSize(), connections, perConnection);
  }
  state.counters["json_per_s"] = json / state.iterations();
  state.counters["raw_per_s"] = raw / state.iterations();
  state.counters["ratio"] = json / raw;
}
BENCHMARK(BM_JsonRoundTrip)->Args({1, 20000})->Args({100, 200})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 2 KB notice.
struct News : Network::JsonMsgError {
  News() { Text = std::wstring(2000, L'n'); }
};

void BM_JsonPostOneWay(benchmark::State& state) {
  constexpr int kCount = 20000;
  std::atomic<int> received{0};
  Setup setup(1, [&](std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<Network::JsonMsg>&) {
    ++received;
  });
  Network::Packet frame(0);
  News().ToPacket(frame, false);
  double json = 0;
  double raw = 0;
  for (auto _ : state) {
    received = 0;
    const auto start = Clock::now();
    // 40 MB in all: within the send queue's bound, so every post is taken.
    for (int i = 0; i < kCount; ++i) setup.conns[0]->Post(News());
    while (received < kCount) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    json += kCount / seconds;
    raw += RawOneWay(std::string(frame.GetDataPtr(), frame.GetDataSize()), kCount);
  }
  state.counters["json_per_s"] = json / state.iterations();
  state.counters["raw_per_s"] = raw / state.iterations();
  state.counters["ratio"] = json / raw;
}
BENCHMARK(BM_JsonPostOneWay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
