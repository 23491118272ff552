// Reliability of the service under hostile peers: running out of descriptors, urgent data,
// peers killed mid-transfer or resetting, and thousands of connections at stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/testing/wait_until.h"
#include "net/net_manager.h"
#include "net/tcp_sock.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using net_testing::AcceptingOwner;
using testing_wait::WaitUntil;

// The parent sets this variable for the process it spawns. In an ordinary run it is absent, and
// the child test skips itself.
constexpr const char* kEmfileChild = "VELMAR_NET_EMFILE_CHILD";

// utime + stime of one thread, in clock ticks.
long ThreadTicks(pid_t pid, long tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the thread name in parentheses, which may itself contain spaces or a ')'.
  // Only the last ')' surely ends it, and two characters further on field 3 begins.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 to keep the kernel's field numbers: 14 is utime and 15 is stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Share of one core the thread used over `span`, in per cent.
double CpuPercent(pid_t pid, long tid, std::chrono::milliseconds span) {
  const long before = ThreadTicks(pid, tid);
  std::this_thread::sleep_for(span);
  const long after = ThreadTicks(pid, tid);
  // Ticks become seconds, then a share of the span. At 100 ticks per second, 10 ticks over 2000 ms
  // give 100 * 10 / 100 / 2 = 5 per cent.
  return 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         (static_cast<double>(span.count()) / 1000.0);
}

// The thread's share of a core over `span`, measured again until it is below `limit` or a minute
// has passed: a loop that spins never gets there, while a slow machine that is still serving the
// work before only takes longer.
double SettledCpuPercent(pid_t pid, long tid, std::chrono::milliseconds span, double limit) {
  // Infinity lets the first measurement replace it. If the limit is never reached, the lowest
  // share seen is returned and the caller's own comparison fails with that number.
  double lowest = std::numeric_limits<double>::infinity();
  // Each look measures over `span`: no sleep between them.
  WaitUntil([&] { return (lowest = std::min(lowest, CpuPercent(pid, tid, span))) < limit; }, testing_wait::kPatience,
            0us);
  return lowest;
}

// The child side of the killed-peer test: 100 connections that keep sending until killed.
TEST(NetChild, FloodingClient) {
  const char* port = std::getenv("VELMAR_NET_FLOOD_PORT");
  if (!port) GTEST_SKIP() << "runs inside the child of NetReliabilityTest.KilledPeers";
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    fds.push_back(net_testing::ConnectClient(static_cast<uint16_t>(std::atoi(port))));
    ASSERT_GE(fds.back(), 0);
  }
  const char block[1024] = {};
  // This never returns; SIGKILL from the parent ends it, so the connections break in the middle of
  // sending.
  for (;;) {
    // MSG_DONTWAIT keeps one full connection from holding up the other 99, and MSG_NOSIGNAL turns
    // a broken connection into an error return where SIGPIPE would end the process.
    for (int fd : fds) send(fd, block, sizeof(block), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(20ms);
  }
}

// An echoing listener on a free port. Declare it after its manager, so that it is destroyed first.
// The member initialisers run before the constructor body, which is why `acceptor` can already be
// used there.
struct EchoServer {
  explicit EchoServer(NetManager& manager) {
    acceptor->echo = true;
    listener = manager.CreateTcpListenSock();
    TcpListenSockInfo info;
    info.ListenManager = acceptor;
    port = net_testing::OpenOnFreePort(*listener, info);
  }
  std::shared_ptr<AcceptingOwner> acceptor = std::make_shared<AcceptingOwner>();
  std::shared_ptr<ITcpListenSock> listener;
  uint16_t port = 0;
};

// The child side of the descriptor test: an echo server limited to 64 descriptors that
// prints its port and service thread id and serves until its standard input closes.
TEST(NetChild, EchoServerWithFewDescriptors) {
  if (!std::getenv(kEmfileChild)) GTEST_SKIP() << "runs inside the child of NetReliabilityTest.OutOfDescriptors";
  // Standard input, output and error stay open. Inherited descriptors would use up part of the 64,
  // and a copy of the write end of the input pipe would keep the read loop below from ever seeing
  // end of file.
  syscall(SYS_close_range, 3u, ~0u, 0u);  // descriptors inherited from the parent
  rlimit limit{64, 64};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  NetManager manager(L"Child", true, false);
  EchoServer server(manager);
  ASSERT_NE(0, server.port);
  ASSERT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
  std::printf("PORT %u TID %ld\n", server.port, manager.ServiceThreadId());
  // Standard output is a pipe here and so fully buffered; without the flush the parent would wait
  // for a line that is still in this process.
  std::fflush(stdout);
  char c;
  // The bytes do not matter. read returns 0 once the parent closes its end, and that is the signal
  // to stop.
  while (read(0, &c, 1) > 0) {
  }
  manager.Stop();
}

TEST(NetReliabilityTest, OutOfDescriptorsBacksOffAndResumes) {
  int in[2], out[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const pid_t pid = net_testing::SpawnChild("NetChild.EchoServerWithFewDescriptors", std::string(kEmfileChild) + "=1", &actions);
  ASSERT_GT(pid, 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held out[1] open, a child that died early
  // would leave the read below waiting instead of returning 0.
  close(in[0]);
  close(out[1]);

  std::string output;
  unsigned port = 0;
  long tid = 0;
  char buffer[1024];
  // The test framework prints to the same pipe and a read can end anywhere, so output is collected
  // until a newline follows "TID". Stopping earlier could cut the thread id short.
  while (output.find("TID") == std::string::npos || output.find('\n', output.find("TID")) == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 60000), 0) << output;
    const ssize_t n = read(out[0], buffer, sizeof(buffer));
    ASSERT_GT(n, 0) << output;
    output.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(2, std::sscanf(output.c_str() + output.find("PORT"), "PORT %u TID %ld", &port, &tid)) << output;

  // The kernel completes connections into the listen queue before they are accepted, so connecting
  // and writing can succeed even for clients the child has no descriptor for.
  std::vector<int> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(net_testing::ConnectClient(static_cast<uint16_t>(port)));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(net_testing::WriteAll(clients.back(), "ping"));
  }
  // Accepts that fail for want of descriptors must not keep the service thread busy once the
  // burst of accepted connections is served.
  EXPECT_LT(SettledCpuPercent(pid, tid, 2000ms, 5.0), 5.0);

  // The service thread has settled, so a look without waiting sorts the clients: an echo is
  // already there, or the connection was not served yet.
  std::vector<int> answered, waiting;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    (poll(&p, 1, 0) > 0 ? answered : waiting).push_back(fd);
  }
  ASSERT_FALSE(answered.empty());
  ASSERT_FALSE(waiting.empty()) << "the limit was never reached";
  for (int fd : answered) EXPECT_EQ("ping", net_testing::ReadBytes(fd, 4));
  // With 100 clients this means at least 50 answered and at most 50 waiting, so the 50 descriptors
  // released below are enough for those still queued.
  ASSERT_GE(answered.size(), waiting.size());
  for (size_t i = 0; i < 50 && i < answered.size(); ++i) close(answered[i]);

  // One deadline covers the whole group, so a stuck server costs a minute in total and not a
  // minute per client.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t served = 0;
  for (int fd : waiting) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is held at zero or above, because a negative timeout makes poll wait
    // without end.
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0 && net_testing::ReadBytes(fd, 4) == "ping") ++served;
  }
  EXPECT_EQ(waiting.size(), served);

  // End of file on its standard input lets the child stop its manager and exit with status 0,
  // which is checked next.
  close(in[1]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (size_t i = 50; i < answered.size(); ++i) close(answered[i]);
  for (int fd : waiting) close(fd);
  close(out[0]);
}

// The urgent byte stays unread in the socket, and that pending condition must not wake the loop
// repeatedly. The limit allows less than 50 ms of processor time in one second.
TEST(NetReliabilityTest, UrgentByteDoesNotSpinAndLaterDataArrives) {
  NetManager manager(L"OOB", true, false);
  EchoServer server(manager);
  ASSERT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
  const int client = net_testing::ConnectClient(server.port);
  ASSERT_TRUE(net_testing::WriteAll(client, "a"));
  EXPECT_EQ("a", net_testing::ReadBytes(client, 1));
  ASSERT_EQ(1, send(client, "!", 1, MSG_OOB));
  EXPECT_LT(SettledCpuPercent(getpid(), manager.ServiceThreadId(), 1000ms, 5.0), 5.0);
  ASSERT_TRUE(net_testing::WriteAll(client, "later"));
  // Were the urgent byte delivered in line, the first five bytes would read "!late".
  EXPECT_EQ("later", net_testing::ReadBytes(client, 5));  // the urgent byte is not delivered
  close(client);
  manager.Stop();
}

TEST(NetReliabilityTest, ConnectedOutgoingSocketWithNothingToSendDoesNotSpin) {
  NetManager manager(L"Out", true, false);
  EchoServer server(manager);
  ASSERT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
  auto owner = std::make_shared<net_testing::RecordingOwner>();
  auto socket = manager.CreateTcpSock();
  TcpSockInfo info;
  info.RemoteAddr = SockAddr(L"127.0.0.1", server.port);
  info.SockManager = owner;
  ASSERT_TRUE(socket->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return owner->connects == 1; }));
  // The connect was watched as writability; a writable socket must not keep waking the loop.
  EXPECT_LT(SettledCpuPercent(getpid(), manager.ServiceThreadId(), 300ms, 20.0), 20.0);
  ASSERT_TRUE(socket->Send("ab", 2).IsOk());
  EXPECT_TRUE(WaitUntil([&] { return owner->Bytes() == "ab"; }));
  socket->Close();
  manager.Stop();
}

TEST(NetReliabilityTest, KilledPeersAndResetsCloseEachConnectionOnce) {
  NetManager manager(L"K", true, false);
  auto acceptor = std::make_shared<AcceptingOwner>();
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(manager, acceptor, port);
  // Both baselines are taken with the listener open and before any peer connects, so returning to
  // them shows that each accepted connection gave back its descriptor and its slot.
  const size_t baseDescriptors = net_testing::OpenDescriptors();
  const size_t baseSockets = manager.GetNumSockets();

  const pid_t pid = net_testing::SpawnChild("NetChild.FloodingClient", "VELMAR_NET_FLOOD_PORT=" + std::to_string(port));
  ASSERT_GT(pid, 0);
  struct KillOnExit {
    pid_t pid;
    // An ASSERT leaves the test early, and this still ends the child. A second SIGKILL after the
    // one below is harmless: the process has not been waited for, so its id cannot have been
    // reused.
    ~KillOnExit() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } guard{pid};
  ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == 100; }));
  // Each connection must have delivered data first; otherwise the kill could hit some before any
  // transfer had begun.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& owner : acceptor->Owners()) {
      if (owner->received == 0) return false;
    }
    return true;
  }));
  kill(pid, SIGKILL);

  // And one peer that resets its connection.
  const int resetter = net_testing::ConnectClient(port);
  ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == 101; }));
  ASSERT_TRUE(net_testing::WriteAll(resetter, "bye"));
  // Lingering with a timeout of zero makes close send a reset instead of the orderly end of
  // stream, so the server meets the error path.
  linger hard{1, 0};
  setsockopt(resetter, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(resetter);

  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& owner : acceptor->Owners()) {
      if (owner->closes == 0) return false;
    }
    return true;
  }));
  // Closed sockets call nobody: once every one is closed, no second OnClose can come.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& sock : acceptor->Sockets()) {
      if (sock->IsHandleValid()) return false;
    }
    return true;
  }));
  for (const auto& owner : acceptor->Owners()) EXPECT_EQ(1, owner->closes);
  EXPECT_TRUE(WaitUntil([&] { return manager.GetNumSockets() == baseSockets; }));
  EXPECT_TRUE(WaitUntil([&] { return net_testing::OpenDescriptors() == baseDescriptors; }));
  manager.Stop();
}

// Checks that thousands of connections echo their own data and that one Stop closes them all. The
// times are printed for information and are not asserted.
TEST(NetReliabilityTest, FiveThousandEchoConnectionsThenStop) {
  // Both ends live in this process: 5,000 connections need 10,000 descriptors, and the rest is
  // room for everything else that is open.
  ASSERT_GE(net_testing::RaiseDescriptorLimit(20000), 11000u) << "needs descriptors for 5,000 connections on both sides";
  constexpr int kConnections = 5000;
  constexpr size_t kBytes = 1024;
  auto manager = std::make_unique<NetManager>(L"Many", true, false);
  EchoServer server(*manager);
  std::vector<int> clients;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(net_testing::ConnectClient(server.port));
    ASSERT_GE(clients.back(), 0) << i;
  }
  const auto connected = std::chrono::steady_clock::now();
  std::vector<std::string> payloads(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    payloads[i].resize(kBytes);
    // The pattern depends on the connection, so bytes sent to the wrong neighbour show up:
    // connection 0 starts with 0, 1 with 131 and 2 with 262 & 0xFF = 6. It repeats after 256
    // connections.
    for (size_t k = 0; k < kBytes; ++k) payloads[i][k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
    ASSERT_TRUE(net_testing::WriteAll(clients[i], payloads[i]));
  }
  // Reading begins after all payloads are written, so the server has the whole set of connections
  // busy at once.
  for (int i = 0; i < kConnections; ++i) ASSERT_EQ(payloads[i], net_testing::ReadBytes(clients[i], kBytes)) << i;

  const auto stopStart = std::chrono::steady_clock::now();
  std::printf("connected in %lld ms, echoed in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connected - begin).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopStart - connected).count()));
  manager->Stop();
  // Stop must close the server's side of each connection, which a client sees as end of file.
  for (int fd : clients) EXPECT_TRUE(net_testing::WaitForEof(fd));
  const auto elapsed = std::chrono::steady_clock::now() - stopStart;
  std::printf("5000 connections closed in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_EQ(0u, manager->GetNumSockets());
  for (int fd : clients) close(fd);
  server.listener.reset();
}

}  // namespace
}  // namespace Network
