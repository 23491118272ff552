// JSON messaging over loopback against plain sockets moving the same frame bytes in the same run:
//  - round trips, 1 and 100 connections: a JSON Send answered by a Post, against a raw
//    send/recv ping-pong per connection (counter "ratio" = JSON round trips / raw ones);
//  - one-way posts of a 2 KB message, against raw writes of the same frames that the reader
//    splits with memchr (counter "ratio" = JSON messages / raw ones);
//  - a server under load: 200 plain clients, 1,000 request/reply round trips each, against a
//    JSON server with one manager or a pool of 4, and against a plain epoll ping-pong server
//    on one thread in the same run (counters: "ratio" and "p99_ratio" of one manager to the
//    anchor, "pool_vs_one" of the pool's rate to one manager's; medians of three rounds).
// Client and server have a network manager each, as two processes would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/percentile.h"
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

// ---- A server under load ---------------------------------------------------------------------

struct Load {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

constexpr int kLoadClients = 200;
constexpr int kLoadTrips = 1000;

// `clients` blocking clients, a thread each, `count` round trips each of `request` (a frame
// ending in its zero byte), each answered by one frame.
Load RunClients(uint16_t port, int clients, int count, const std::string& request) {
  std::vector<std::vector<float>> latencies(clients);
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(net_testing::ConnectLoopback(port));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int on = 1;
      setsockopt(fds[c], IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      latencies[c].reserve(count);
      char buf[4096];
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        if (write(fds[c], request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
        for (;;) {
          const ssize_t n = read(fds[c], buf, sizeof(buf));
          if (n <= 0) return;
          if (buf[n - 1] == '\0') break;
        }
        latencies[c].push_back(std::chrono::duration<float, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = Seconds(start);
  for (int fd : fds) close(fd);
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load load;
  if (all.empty()) return load;
  load.perSecond = static_cast<double>(all.size()) / seconds;
  load.p50us = testing_stats::Percentile(all, 50);
  load.p99us = testing_stats::Percentile(all, 99);
  return load;
}

// The anchor: one thread, level-triggered epoll, each frame answered by a fixed reply.
class EpollPingPong {
 public:
  explicit EpollPingPong(std::string reply) : _reply(std::move(reply)) {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    listen(_listener, SOMAXCONN);
    _epoll = epoll_create1(0);
    epoll_event event{EPOLLIN, {}};
    event.data.fd = _listener;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, _listener, &event);
    _thread = std::thread([this] { _Run(); });
  }
  ~EpollPingPong() {
    _stop = true;
    _thread.join();
    close(_epoll);
    close(_listener);
  }
  uint16_t port = 0;

 private:
  void _Run() {
    epoll_event events[256];
    char buf[65536];
    while (!_stop) {
      const int n = epoll_wait(_epoll, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == _listener) {
          for (int client; (client = accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            epoll_event event{EPOLLIN, {}};
            event.data.fd = client;
            epoll_ctl(_epoll, EPOLL_CTL_ADD, client, &event);
          }
          continue;
        }
        const ssize_t got = read(fd, buf, sizeof(buf));
        if (got <= 0) {
          close(fd);
          continue;
        }
        for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, 0, static_cast<size_t>(buf + got - p))));
             ++p) {
          write(fd, _reply.data(), _reply.size());
        }
      }
    }
  }
  std::string _reply;
  int _listener = -1;
  int _epoll = -1;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// 200 clients x 1,000 round trips against a JSON server on `managers` managers.
Load RunJsonServer(unsigned managers, const std::string& request) {
  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"L", true, managers, false));
  std::unique_ptr<Network::IJsonMessageXchange> server(Network::CreateJsonMessageXchange(L"L", 0));
  Network::JsonMessageXchangeInfo info;
  info.onMessage = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  server->Init(*net, info);
  const uint16_t port = net_testing::FreePort();
  server->StartJsonServer(L"127.0.0.1", port, false);
  Load load = RunClients(port, kLoadClients, kLoadTrips, request);
  server->Stop();
  return load;
}

// Anchor, one manager and a pool of 4 in turn, three rounds; the counters are the medians of
// the rounds, each ratio taken within its round so that the machine's drift cancels.
void BM_ServerUnderLoad(benchmark::State& state) {
  constexpr int kRounds = 3;
  Network::SetRealtimePriorityEnabled(false);
  Network::Packet request(0);
  Network::JsonMsgPing().ToPacket(request, true);
  Network::JsonMsgOk answer;
  answer.AckMsgId = 1;
  Network::Packet reply(0);
  answer.ToPacket(reply, false);
  const std::string requestBytes(request.GetDataPtr(), request.GetDataSize());
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      Load anchor;
      {
        EpollPingPong plain(std::string(reply.GetDataPtr(), reply.GetDataSize()));
        anchor = RunClients(plain.port, kLoadClients, kLoadTrips, requestBytes);
      }
      const Load one = RunJsonServer(1, requestBytes);
      const Load pool = RunJsonServer(4, requestBytes);
      figures["epoll_per_s"].push_back(anchor.perSecond);
      figures["epoll_p99_us"].push_back(anchor.p99us);
      figures["one_per_s"].push_back(one.perSecond);
      figures["one_p50_us"].push_back(one.p50us);
      figures["one_p99_us"].push_back(one.p99us);
      figures["pool_per_s"].push_back(pool.perSecond);
      figures["pool_p99_us"].push_back(pool.p99us);
      figures["ratio"].push_back(anchor.perSecond > 0 ? one.perSecond / anchor.perSecond : 0);
      figures["p99_ratio"].push_back(anchor.p99us > 0 ? one.p99us / anchor.p99us : 0);
      figures["pool_vs_one"].push_back(one.perSecond > 0 ? pool.perSecond / one.perSecond : 0);
      figures["pool_ratio"].push_back(anchor.perSecond > 0 ? pool.perSecond / anchor.perSecond : 0);
    }
    state.SetIterationTime(Seconds(start));
  }
  for (const auto& [name, values] : figures) state.counters[name] = testing_stats::Percentile(values, 50);
}
BENCHMARK(BM_ServerUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
