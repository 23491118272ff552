// The network manager against hand-written single-thread epoll loops, on 127.0.0.1 with
// realtime priority off and one load client: echo rate and p99 of 64-byte messages at 1, 100
// and 5,000 connections, accept churn, and the wake-up of a Send from a foreign thread.
// Counters ending in _ratio compare the manager with the plain loop (above 1: the manager is
// ahead for rates; below 1: for p99).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/percentile.h"
#include "base/testing/recording_debug_log.h"
#include "diag/environment.h"
#include "net/net_manager.h"
#include "net/tcp_sock.h"
#include "net/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
// TCP keeps no message boundaries, so both ends of a round trip count bytes up to this size.
constexpr size_t kMsg = 64;

// Initialised before main, so the log factory and the priority switch are set before a benchmark
// builds a manager.
[[maybe_unused]] const bool g_setup = [] {
  Environment::SetDebugLogFactory([] { return std::make_shared<testing_log::RecordingDebugLog>(); });
  Network::SetRealtimePriorityEnabled(false);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Clients and servers share this process, so 5,000 connections take over 10,000 descriptors. A
  // process may raise its soft limit as far as the hard limit without privileges.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return true;
}();

// Binds to port 0, lets the kernel choose, and reads the choice back with getsockname. The socket
// is non-blocking so that an accept loop ends with EAGAIN when nobody is waiting. The caller owns
// the descriptor.
int ListenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, 128);
  socklen_t length = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

// Benchmarks measure latency, so the client never waits on Nagle.
int Connect(uint16_t port) {
  const int fd = net_testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// recv may deliver part of a message, for example 40 bytes and then 24, so the loop adds up until
// n. It expects a blocking socket: on a non-blocking one an empty buffer would return false just
// like a closed peer.
bool ReadExactly(int fd, char* buffer, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = recv(fd, buffer + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The anchor: one thread, one epoll set, level-triggered, echoing whatever it reads.
class PlainEchoLoop {
 public:
  PlainEchoLoop() {
    _listen = ListenLoopback(port);
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    pipe2(_stop, O_CLOEXEC);
    _Watch(_listen);
    _Watch(_stop[0]);
    // Started last, because the thread uses the descriptors set above without a lock.
    _thread = std::thread([this] { _Run(); });
  }
  ~PlainEchoLoop() {
    char c = 0;
    // The byte makes the stop pipe readable, which ends the unlimited epoll_wait. The join has to
    // come before the closes, or the loop could still be using a descriptor that is already
    // closed.
    [[maybe_unused]] ssize_t n = write(_stop[1], &c, 1);
    _thread.join();
    close(_listen);
    close(_epoll);
    close(_stop[0]);
    close(_stop[1]);
  }
  uint16_t port = 0;
  // Raised on the loop thread and read by Churn on the benchmark thread.
  std::atomic<int> closed{0};

 private:
  void _Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  void _Run() {
    epoll_event events[512];
    char buffer[8192];
    for (;;) {
      const int n = epoll_wait(_epoll, events, 512, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == _stop[0]) return;
        if (fd == _listen) {
          // Takes every pending connection until accept4 fails, so one wake-up can serve a whole
          // batch of connects.
          for (int c; (c = accept4(_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) _Watch(c);
          continue;
        }
        // Reads until the socket is empty, then goes back to epoll_wait. EAGAIN is the normal way
        // out and leaves the connection open.
        for (;;) {
          const ssize_t r = recv(fd, buffer, sizeof(buffer), 0);
          if (r > 0) {
            send(fd, buffer, static_cast<size_t>(r), MSG_NOSIGNAL);
            continue;
          }
          // A return of 0 means the peer closed and leaves errno untouched, so it is tested before
          // errno. Closing the descriptor also takes it out of the epoll set.
          if (r == 0 || errno != EAGAIN) {
            close(fd);
            ++closed;
          }
          break;
        }
      }
    }
  }
  int _listen = -1, _epoll = -1, _stop[2] = {-1, -1};
  std::thread _thread;
};

// One object serves as manager of the listener and of each accepted socket: OnAccept returns
// `self`, and data arriving on those sockets then comes back here to be echoed.
class EchoOwner : public Network::ITcpSockManager, public Network::ITcpListenSockManager {
 public:
  void OnDataReceived(Network::ITcpSock* socket, const std::shared_ptr<Network::Packet>& packet) override {
    socket->Send(packet);
  }
  void OnClose(Network::ITcpSock*, const ErrInfo&) override { ++closed; }
  std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                  const std::shared_ptr<Network::ITcpSock>& socket) override {
    // BM_SendWakeUpManagerVsPipeLoop polls `last` from the benchmark thread, hence the lock.
    std::lock_guard<std::mutex> lock(mutex);
    last = socket;
    return self;
  }
  // Weak, because a shared_ptr to itself would keep the object alive forever.
  std::weak_ptr<EchoOwner> self;
  std::atomic<int> closed{0};
  std::mutex mutex;
  std::shared_ptr<Network::ITcpSock> last;
};

// The manager with an echoing listener.
class ManagerEcho {
 public:
  ManagerEcho() {
    // Has to be set before Open, since OnAccept hands it out for the first connection.
    owner->self = owner;
    listener = manager.CreateTcpListenSock();
    Network::TcpListenSockInfo info;
    info.LocalAddr.Set(L"127.0.0.1", 0);
    info.ListenManager = owner;
    info.SockManager = owner;
    listener->Open(info);
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    // The listener was opened on port 0, so the real port is read from the system handle. The
    // reference cast throws if the socket is not a BaseSock.
    getsockname(dynamic_cast<Network::BaseSock&>(*listener).GetSystemHandle(), reinterpret_cast<sockaddr*>(&addr),
                &length);
    port = ntohs(addr.sin_port);
  }
  ~ManagerEcho() {
    listener.reset();
    owner->last.reset();
    manager.Stop();
  }
  // Declared first and therefore destroyed last, after the listener and the owner.
  Network::NetManager manager{L"Bench", true, false};
  std::shared_ptr<EchoOwner> owner = std::make_shared<EchoOwner>();
  std::shared_ptr<Network::ITcpListenSock> listener;
  uint16_t port = 0;
};

// Connects in steps of 64 with one round trip each, so the backlog never overflows.
std::vector<int> ConnectMany(uint16_t port, int count) {
  std::vector<int> fds;
  char buffer[kMsg] = {};
  while (static_cast<int>(fds.size()) < count) {
    const size_t first = fds.size();
    for (int i = 0; i < 64 && static_cast<int>(fds.size()) < count; ++i) fds.push_back(Connect(port));
    // An echo can only come from an accepted connection, so the replies show that the whole batch
    // has left the backlog. 5,000 connections make 78 batches of 64 and one of 8. They also keep
    // connection setup out of the time RunEcho measures.
    for (size_t i = first; i < fds.size(); ++i) {
      send(fds[i], buffer, kMsg, MSG_NOSIGNAL);
      ReadExactly(fds[i], buffer, kMsg);
    }
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

struct EchoResult {
  double seconds = 0;
  double p99us = 0;
};

// Every connection keeps one 64-byte message in flight until `messages` have come back.
EchoResult RunEcho(std::vector<int>& fds, size_t messages) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  // Both vectors are indexed by position in `fds`: when the current message was sent, and how many
  // of its bytes have come back.
  std::vector<Clock::time_point> sentAt(fds.size());
  std::vector<size_t> got(fds.size(), 0);
  std::vector<double> latencies;
  // Reserved up front so that growing the vector does not disturb the timed loop.
  latencies.reserve(messages);
  char payload[kMsg];
  std::memset(payload, 'm', kMsg);
  size_t sent = 0;
  const auto start = Clock::now();
  // Puts the first message on each connection, stopping early when there are fewer messages than
  // connections. The rest are then neither watched nor used.
  for (size_t i = 0; i < fds.size() && sent < messages; ++i, ++sent) {
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index is stored instead of the descriptor, so that an event leads straight to sentAt and
    // got.
    ev.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &ev);
    sentAt[i] = Clock::now();
    send(fds[i], payload, kMsg, MSG_NOSIGNAL);
  }
  epoll_event events[512];
  char buffer[kMsg];
  while (latencies.size() < messages) {
    const int n = epoll_wait(epoll, events, 512, 5000);
    if (n <= 0) break;  // a lost message ends the run rather than hanging it
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      // Asks only for what the current message still lacks. After 40 bytes the next recv takes at
      // most 24; level triggering reports anything left over again.
      const ssize_t r = recv(fds[i], buffer, kMsg - got[i], 0);
      if (r <= 0) continue;
      got[i] += static_cast<size_t>(r);
      if (got[i] < kMsg) continue;
      got[i] = 0;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[i]).count());
      // `sent` never passes `messages`, and the loop ends once that many replies are in, so a
      // complete run leaves nothing in flight.
      if (sent < messages) {
        ++sent;
        sentAt[i] = Clock::now();
        send(fds[i], payload, kMsg, MSG_NOSIGNAL);
      }
    }
  }
  EchoResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(epoll);
  // Puts the sockets back into blocking mode, which ReadExactly depends on.
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  result.p99us = testing_stats::Percentile(latencies, 99);
  return result;
}

void BM_EchoManagerVsPlainLoop(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // A single connection has one message in flight at a time, so each waits for the round trip
  // before it; this case uses fewer messages.
  const size_t messages = connections == 1 ? 20000 : 50000;
  ManagerEcho net;
  PlainEchoLoop plain;
  double netSeconds = 0, plainSeconds = 0, netP99 = 0, plainP99 = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Interleaved rounds: both sides see the same load on the busy machine.
    std::vector<int> fds = ConnectMany(net.port, connections);
    const EchoResult n = RunEcho(fds, messages);
    CloseAll(fds);
    fds = ConnectMany(plain.port, connections);
    const EchoResult p = RunEcho(fds, messages);
    CloseAll(fds);
    // Only the manager's time goes to the framework; the plain loop shows up in the counters
    // alone.
    state.SetIterationTime(n.seconds);
    netSeconds += n.seconds;
    plainSeconds += p.seconds;
    netP99 += n.p99us;
    plainP99 += p.p99us;
    ++rounds;
  }
  const double total = static_cast<double>(messages) * rounds;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["net_msgs_per_s"] = total / netSeconds;
  state.counters["plain_msgs_per_s"] = total / plainSeconds;
  // Both sides moved the same number of messages, so the ratio of rates reduces to inverse times:
  // 1 s for the manager against 2 s for the plain loop gives 2.
  state.counters["rate_ratio"] = plainSeconds / netSeconds;
  // This is the mean of the p99 of each round, not the p99 of all latencies pooled.
  state.counters["net_p99_us"] = netP99 / rounds;
  state.counters["plain_p99_us"] = plainP99 / rounds;
  state.counters["p99_ratio"] = netP99 / plainP99;
}
BENCHMARK(BM_EchoManagerVsPlainLoop)->Arg(1)->Arg(100)->Arg(5000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Connects and closes `count` times; seconds until the server has closed them all.
template <typename Counter>
double Churn(uint16_t port, int count, Counter closedByServer) {
  // The server's counter keeps growing across iterations, so progress is measured as the
  // difference from this starting value.
  const int before = closedByServer();
  const auto start = Clock::now();
  // Index i minus the closes seen so far is the lag. At i = 100, 36 closes give 64 and the loop
  // goes on, while 35 give 65 and it yields.
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) close(fd);
    while (i - (closedByServer() - before) > 64) std::this_thread::yield();  // keep the backlog short
  }
  // The 30 seconds count from the start of the churn. If they run out, the elapsed time is
  // returned all the same.
  while (closedByServer() - before < count && Clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AcceptChurnManagerVsPlainLoop(benchmark::State& state) {
  constexpr int kCount = 1000;
  ManagerEcho net;
  PlainEchoLoop plain;
  double netSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    const double n = Churn(net.port, kCount, [&] { return net.owner->closed.load(); });
    const double p = Churn(plain.port, kCount, [&] { return plain.closed.load(); });
    state.SetIterationTime(n);
    netSeconds += n;
    plainSeconds += p;
  }
  const double total = static_cast<double>(kCount) * static_cast<double>(state.iterations());
  state.counters["net_conns_per_s"] = total / netSeconds;
  state.counters["plain_conns_per_s"] = total / plainSeconds;
  state.counters["rate_ratio"] = plainSeconds / netSeconds;
}
BENCHMARK(BM_AcceptChurnManagerVsPlainLoop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The anchor of the wake-up: a loop that sleeps in epoll_wait on a pipe and sends what a
// foreign thread queued.
class PipeWokenSender {
 public:
  explicit PipeWokenSender(int fd) : _fd(fd) {
    // Non-blocking, so that the drain loop in _Run ends when the pipe is empty and Post never
    // blocks on a full one.
    pipe2(_pipe, O_CLOEXEC | O_NONBLOCK);
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, _pipe[0], &ev);
    _thread = std::thread([this] { _Run(); });
  }
  ~PipeWokenSender() {
    // Set before the wake-up, so the thread finds the flag when Post rouses it. `_fd` is left open
    // because it belongs to the caller.
    _stop = true;
    Post(std::string());
    _thread.join();
    close(_epoll);
    close(_pipe[0]);
    close(_pipe[1]);
  }
  void Post(std::string bytes) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Queued before the byte is written. The other way round, the thread could wake, find
      // nothing, and sleep again with the item still waiting.
      _queue.push_back(std::move(bytes));
    }
    char c = 0;
    // The result may be ignored: if the pipe is full it is already readable, and the thread will
    // wake anyway.
    [[maybe_unused]] ssize_t n = write(_pipe[1], &c, 1);
  }

 private:
  void _Run() {
    epoll_event ev;
    char drain[64];
    while (!_stop) {
      if (epoll_wait(_epoll, &ev, 1, 1000) <= 0) continue;
      // Drained before the queue is taken. An item posted after the swap then leaves its byte in
      // the pipe and causes another wake-up; draining after the swap could swallow that byte.
      while (read(_pipe[0], drain, sizeof(drain)) > 0) {
      }
      std::deque<std::string> items;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // Takes all queued items at once under the lock and sends them outside it, so Post does
        // not wait for send.
        items.swap(_queue);
      }
      for (const auto& item : items) send(_fd, item.data(), item.size(), MSG_NOSIGNAL);
    }
  }
  int _fd, _epoll = -1, _pipe[2] = {-1, -1};
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::deque<std::string> _queue;
  std::thread _thread;
};

void BM_SendWakeUpManagerVsPipeLoop(benchmark::State& state) {
  constexpr int kRounds = 5000;
  ManagerEcho net;
  const int netClient = Connect(net.port);
  while (true) {
    // The lock is released at the end of each turn, which lets OnAccept in to store the socket.
    std::lock_guard<std::mutex> lock(net.owner->mutex);
    if (net.owner->last) break;
  }
  std::shared_ptr<Network::ITcpSock> served = net.owner->last;
  uint16_t port = 0;
  const int listener = ListenLoopback(port);
  const int plainClient = Connect(port);
  pollfd p{listener, POLLIN, 0};
  // The listener is non-blocking, so accept4 could fail if it ran before the connection was
  // queued.
  poll(&p, 1, 5000);
  const int plainServed = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  PipeWokenSender plain(plainServed);
  const std::string message(kMsg, 'w');
  char buffer[kMsg];
  double netSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      served->Send(message.data(), kMsg);
      // Waiting for the message before the next Send keeps one in flight, so several sends cannot
      // share a wake-up. The plain side below follows the same pattern.
      ReadExactly(netClient, buffer, kMsg);
    }
    const double n = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      plain.Post(message);
      ReadExactly(plainClient, buffer, kMsg);
    }
    const double q = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(n);
    netSeconds += n;
    plainSeconds += q;
  }
  const double total = static_cast<double>(kRounds) * static_cast<double>(state.iterations());
  state.counters["net_wakeups_per_s"] = total / netSeconds;
  state.counters["plain_wakeups_per_s"] = total / plainSeconds;
  state.counters["rate_ratio"] = plainSeconds / netSeconds;
  served.reset();
  close(netClient);
  close(plainClient);
  close(plainServed);
  close(listener);
}
BENCHMARK(BM_SendWakeUpManagerVsPipeLoop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
