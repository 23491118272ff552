/*
 * Runs the listener against real loopback connections. The tests cover spreading connections over
 * a pool, bursts from a full backlog, refusal by the owner, errors from Open, an owner that has
 * gone, and a Close during a running accept. Most use started managers and wait for counters,
 * since accepts happen on service threads; the storm test calls HandleSocketEvents itself to see
 * exactly what one event does. The last test links two managers through flags, so the order of its
 * steps matters.
 */
#include "net/tcp_listen_sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <fstream>

#include "base/testing/wait_until.h"
#include "net/net_factory.h"
#include "net/net_manager.h"
#include "net/tcp_sock.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

using net_testing::AcceptingOwner;
using testing_wait::WaitUntil;

TEST(TcpListenSockTest, SpreadsConnectionsOverThePool) {
  std::unique_ptr<NetManagerMulti> pool(new NetManagerMulti(L"P", true, 10, false));
  auto acceptor = std::make_shared<AcceptingOwner>();
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(*pool, acceptor, port);
  ASSERT_NE(0, port);
  std::vector<int> clients;
  for (int i = 0; i < 30; ++i) {
    clients.push_back(net_testing::ConnectClient(port));
    // The socket joins its manager before OnAccept is called, so once the count has risen the next
    // choice can see the new load. Connecting all at once would not give this order.
    ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == i + 1; }));
  }
  INetManagerImpl* home = &listener->GetNetManager();
  for (const auto& member : pool->Members()) {
    // The listener is itself a socket of its home manager and is taken off the count. That leaves
    // 30 connections over 10 managers, 3 each.
    const size_t own = member.get() == home ? 1 : 0;
    EXPECT_EQ(3u, member->GetNumSockets() - own) << std::string(member->Name().begin(), member->Name().end());
  }
  for (int fd : clients) close(fd);
  listener.reset();
  pool->Stop();
}

// A storm of connects (stations coming back after a failover): the backlog holds every one, so
// none waits for a SYN retry, and one readiness accepts a burst rather than one connection.
TEST(TcpListenSockTest, StormOfConnectsIsHeldByTheBacklogAndAcceptedInBursts) {
  // Client and server ends live in this one process, so 1,000 connections need 2,000 descriptors;
  // the other 200 are spare.
  ASSERT_GE(net_testing::RaiseDescriptorLimit(4096), 2200u) << "needs descriptors for 1,000 connections on both sides";
  constexpr int kClients = 1000;
  NetManager manager(L"S", false, false);  // not started: the test hands out the readiness itself
  auto acceptor = std::make_shared<AcceptingOwner>();
  auto listener = manager.CreateTcpListenSock();
  TcpListenSockInfo info;
  info.ListenManager = acceptor;
  const uint16_t port = net_testing::OpenOnFreePort(*listener, info);
  ASSERT_NE(0, port);
  std::vector<pollfd> clients;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kClients; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The result is not checked because a non-blocking connect normally returns before it is done;
    // the poll below tells when the socket becomes writable.
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    clients.push_back(pollfd{fd, POLLOUT, 0});
  }
  size_t connected = 0;
  WaitUntil(
      [&] {
        for (auto& c : clients) {
          if (c.events == 0) continue;
          if (poll(&c, 1, 0) == 1 && (c.revents & POLLOUT)) {
            // Clearing events marks this client as done, so later rounds skip it and count it
            // once.
            c.events = 0;
            ++connected;
          }
        }
        return connected == clients.size();
      },
      std::chrono::seconds(5));
  ASSERT_EQ(static_cast<size_t>(kClients), connected) << "connects left to SYN retries: the backlog overflowed";

  auto* sock = dynamic_cast<TcpListenSock*>(listener.get());
  ASSERT_NE(nullptr, sock);
  EXPECT_TRUE(sock->HandleSocketEvents(FD_ACCEPT | FD_READ));
  EXPECT_EQ(TcpListenSock::kAcceptsPerEvent, acceptor->accepts.load()) << "one readiness, one burst";
  // After the first 64, 936 remain: 14 full bursts and one of 40. The limit on calls ends the loop
  // even if the accepts stop coming.
  for (int calls = 0; calls < kClients && acceptor->accepts < kClients; ++calls) {
    sock->HandleSocketEvents(FD_ACCEPT | FD_READ);
  }
  EXPECT_EQ(kClients, acceptor->accepts.load());
  EXPECT_FALSE(sock->HandleSocketEvents(FD_ACCEPT | FD_READ)) << "nothing left to accept";
  for (auto& c : clients) close(c.fd);
  listener->Close();
  manager.Stop();
}

TEST(TcpListenSockTest, EmptyAnswerClosesTheConnection) {
  NetManager manager(L"E", true, false);
  auto acceptor = std::make_shared<AcceptingOwner>();
  acceptor->refuse = true;
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(manager, acceptor, port);
  const int client = net_testing::ConnectClient(port);
  // The kernel completes the connection before the owner is asked, so connect succeeds and the
  // refusal shows only as end of file.
  EXPECT_TRUE(net_testing::WaitForEof(client));
  EXPECT_EQ(1, acceptor->accepts);
  close(client);
  manager.Stop();
}

TEST(TcpListenSockTest, OpenErrorsNameTheHostAndChangeNothing) {
  NetManager manager(L"B", true, false);
  auto acceptor = std::make_shared<AcceptingOwner>();
  auto first = manager.CreateTcpListenSock();
  TcpListenSockInfo info;
  info.ListenManager = acceptor;
  const uint16_t port = net_testing::OpenOnFreePort(*first, info);
  ASSERT_NE(0, port);

  auto second = manager.CreateTcpListenSock();
  TcpListenSockInfo same = info;
  same.LocalAddr.Set(L"127.0.0.1", port);
  // SO_REUSEADDR does not help here: on Linux a port with a live listener can't be bound again.
  ErrInfo conflict = second->Open(same);
  const std::wstring host = L"127.0.0.1:" + std::to_wstring(port);
  EXPECT_NE(std::wstring::npos, conflict.GetErrorStr().find(L"bind() has failed; host = \"" + host + L"\""))
      << conflict.GetErrorStr();
  // The failed bind has closed the descriptor that Open had already created.
  EXPECT_FALSE(dynamic_cast<BaseSock&>(*second).IsHandleValid());
  second->Close();

  TcpListenSockInfo unset;
  EXPECT_EQ(L"server socket: undefined local address for listening", second->Open(unset).GetErrorStr());
  // Opening an open listener would leak its descriptor: refused.
  EXPECT_EQ(L"server socket: can not open socket; already open", first->Open(same).GetErrorStr());
  // The first listener must still accept after its second Open was refused.
  const int client = net_testing::ConnectClient(port);
  EXPECT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; }));
  close(client);
  manager.Stop();
}

TEST(TcpListenSockTest, ListenerWithoutOwnerStopsBeingWatched) {
  NetManager manager(L"G", true, false);
  auto acceptor = std::make_shared<AcceptingOwner>();
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(manager, acceptor, port);
  // The listener holds its owner only weakly, so this ends the owner. The next connection event
  // then finds it expired and pauses watching.
  acceptor.reset();
  const int client = net_testing::ConnectClient(port);  // waits in the backlog
  const int fd = dynamic_cast<BaseSock&>(*listener).GetSystemHandle();
  auto watched = [&] {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(manager.EpollHandle()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("tfd: " + std::to_string(fd) + " ", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return !watched(); }));
  close(client);
  manager.Stop();
}

// A callback of a connection on another manager closes a listener whose OnAccept is running:
// the Close returns at once (the accepting thread may be waiting for that callback), the
// listener closes when the accept ends, and the connection waiting in the backlog is not taken.
TEST(TcpListenSockTest, CallbackClosesAListenerWhoseAcceptIsRunning) {
  struct HoldingAcceptor : ITcpListenSockManager {
    std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>&) override {
      ++accepts;
      entered = true;
      // Stands for an accept that needs the closing callback to finish first.
      closeSeenInTime = WaitUntil([&] { return closeReturned.load(); });
      return {};
    }
    std::atomic<int> accepts{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> closeSeenInTime{false};
  };
  struct ClosingOwner : ITcpSockManager {
    void OnDataReceived(ITcpSock*, const std::shared_ptr<Packet>&) override {
      // Runs on the other manager's thread while the accept holds the listener's mutex, so Close
      // can only leave its work to the listener's service thread.
      target->Close();  // under this connection's socket lock
      acceptor->closeReturned = true;
    }
    std::shared_ptr<ITcpListenSock> target;
    std::shared_ptr<HoldingAcceptor> acceptor;
  };
  struct Handing : ITcpListenSockManager {
    std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& socket) override {
      // Stored before the flag is set, so the test thread sees the pointer once it reads handed as
      // true.
      kept = socket;
      handed = true;
      return owner;
    }
    // OnAccept returns a weak pointer, so something must keep the owner alive; this member does.
    std::shared_ptr<ClosingOwner> owner = std::make_shared<ClosingOwner>();
    std::shared_ptr<ITcpSock> kept;  // read once handed
    std::atomic<bool> handed{false};
  };
  NetManager accepting(L"A", true, false);
  NetManager closing(L"C", true, false);
  auto listen = [](NetManager& manager, std::shared_ptr<ITcpListenSockManager> owner, uint16_t& port) {
    auto listener = manager.CreateTcpListenSock();
    TcpListenSockInfo info;
    info.ListenManager = owner;
    port = net_testing::OpenOnFreePort(*listener, info);
    return listener;
  };
  auto acceptor = std::make_shared<HoldingAcceptor>();
  uint16_t port = 0;
  auto listener = listen(accepting, acceptor, port);
  auto handing = std::make_shared<Handing>();
  // Both pointers are set before the closer connects, as its data callback uses them without a
  // check.
  handing->owner->target = listener;
  handing->owner->acceptor = acceptor;
  uint16_t closerPort = 0;
  auto closerListener = listen(closing, handing, closerPort);
  const int closer = net_testing::ConnectClient(closerPort);
  ASSERT_TRUE(WaitUntil([&] { return handing->handed.load(); }));

  const int first = net_testing::ConnectClient(port);
  // The accept must be running before the second client connects and the byte is sent; otherwise
  // Close could get the free lock and the deferred path would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return acceptor->entered.load(); }));
  const int waiting = net_testing::ConnectClient(port);  // queued in the backlog meanwhile
  // This byte triggers OnDataReceived, which calls Close on the listener.
  ASSERT_TRUE(net_testing::WriteAll(closer, "x"));
  // Closed once the accept has ended: new connects are refused.
  EXPECT_TRUE(WaitUntil([&] {
    // Until the listener closes, a probe merely joins the backlog and is closed again; a refused
    // connect shows that the descriptor has gone.
    const int probe = net_testing::ConnectClient(port);
    if (probe != -1) close(probe);
    return probe == -1;
  })) << "the listener was never closed";
  EXPECT_TRUE(acceptor->closeSeenInTime) << "Close waited for the listener's lock held by the running accept";
  // The accept loop checks the pending close before each turn, so neither the waiting client nor a
  // probe reaches OnAccept.
  EXPECT_EQ(1, acceptor->accepts) << "an accept after Close";
  for (int fd : {closer, first, waiting}) close(fd);
  closerListener->Close();
  handing->kept->Close();
  closing.Stop();
  accepting.Stop();
}

}  // namespace
}  // namespace Network
