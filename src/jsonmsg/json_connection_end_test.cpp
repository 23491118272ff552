// How JSON connections end: from any thread or callback without deadlock, exactly once, waking
// waiting requests and freeing what they buffered; the login deadline and the bounds a peer
// meets before and after login.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "base/testing/wait_until.h"
#include "jsonmsg/json_tcp_connect.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/base_sock.h"

namespace {

using namespace jsonmsg_testing;
using net_testing::WriteAll;
using testing_wait::WaitUntil;

std::string ReadFrame(int fd) {
  std::string frame;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1) {
    frame.push_back(c);
    if (c == '\0') break;
  }
  return frame;
}

// A client connected to 127.0.0.1:port from the loopback address `from`; -1 on failure.
int ConnectFrom(uint16_t port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A hung service thread would hang the teardown too: end the run with the reason instead.
void FailHard(const char* what) {
  std::fprintf(stderr, "FATAL: %s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// What the connection has buffered, read under its socket's lock (the network thread's side).
template <typename Fn>
auto UnderSocketLock(const std::shared_ptr<Network::IJsonTcpConnect>& connection, Fn fn) {
  auto* base = dynamic_cast<Network::BaseSock*>(connection->GetTcpSocket().get());
  std::lock_guard<Network::SockMutex> lock(base->Mutex());
  return fn(*dynamic_cast<Network::JsonTcpConnect*>(connection.get()));
}

// Pairs of connections on two service threads, each disconnecting the other from inside its
// own message callback while the other's callback runs too: waiting for each other's socket
// lock there would stop both threads for ever.
TEST_F(XchangeFixture, ConnectionsDisconnectingEachOtherFromCallbacksNeverDeadlock) {
  net.reset(Network::NetFactory::CreateNetManager(L"J", true, 2, false));
  constexpr int kRounds = 1000;
  std::mutex rendezvousMutex;
  std::condition_variable rendezvous;
  std::map<size_t, int> arrived;  // callbacks come, per pair (2k, 2k + 1)
  int oneThread = 0;              // pairs whose two connections shared a service thread
  answer = [&](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>&) {
    // The pair is found from the connection itself: the test thread's round is not ours to read.
    size_t index = 0;
    while (Connection(index) != c) ++index;
    auto other = Connection(index ^ 1);
    std::unique_lock<std::mutex> lock(rendezvousMutex);
    // Both on one service thread (the pool placed them so): the other's callback cannot run
    // while this one does, and it never runs once this one has ended the other.
    if (&c->GetTcpSocket()->GetNetManager() == &other->GetTcpSocket()->GetNetManager()) {
      ++oneThread;
      lock.unlock();
      other->Disconnect();
      c->Disconnect();
      return;
    }
    ++arrived[index / 2];
    rendezvous.notify_all();
    // Both callbacks are running: then each ends the other. A loaded machine may take long to
    // run the other thread; it comes, since nothing ends its connection first.
    if (!rendezvous.wait_for(lock, std::chrono::seconds(60), [&] { return arrived[index / 2] == 2; })) {
      FailHard("the other connection's callback never came");
    }
    lock.unlock();
    other->Disconnect();
  };
  Start(0, 0, false);
  for (int round = 0; round < kRounds; ++round) {
    const int a = Client();
    const int b = Client();
    ASSERT_TRUE(WriteAll(a, Z("{\"msg\":\"a\",\"msg_id\":1}")));
    ASSERT_TRUE(WriteAll(b, Z("{\"msg\":\"b\",\"msg_id\":1}")));
    if (!WaitUntil([&] { return events.Count("end") == static_cast<size_t>(2 * round + 2); },
                   std::chrono::seconds(60))) {
      FailHard(("two connections disconnecting each other from their callbacks never ended, round " +
                std::to_string(round)).c_str());
    }
    EXPECT_TRUE(net_testing::WaitForEof(a));
    EXPECT_TRUE(net_testing::WaitForEof(b));
    close(a);
    close(b);
  }
  std::printf("rounds with both connections on one service thread: %d of %d\n", oneThread, kRounds);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ends.size(), static_cast<size_t>(2 * kRounds));
  for (const auto& [connection, calls] : ends) EXPECT_EQ(calls, 1);
}

// The owner's thread holds no socket lock: it waits for the running callback, which then
// delivers nothing more.
TEST_F(XchangeFixture, OwnerDisconnectsAConnectionWhoseCallbackRuns) {
  std::atomic<bool> entered{false};
  answer = [&](std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<Network::JsonMsg>& m) {
    if (m->Name != L"hold") return;
    entered = true;
    // Held until Disconnect has ended the connection (its end is reported before it waits for
    // this callback): released any earlier, the callback could return before Disconnect began,
    // and the next message would rightly be delivered.
    WaitUntil([&] { return events.Count("end") == 1; });
  };
  Start(0, 0, false);
  const int fd = Client();
  ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"hold\",\"msg_id\":1}") + Z("{\"msg\":\"after\",\"msg_id\":2}")));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  auto done = std::async(std::launch::async, [&] { Connection(0)->Disconnect(); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) FailHard("Disconnect never returned");
  EXPECT_TRUE(net_testing::WaitForEof(fd));
  EXPECT_EQ(events.Count("message after"), 0u) << "a message delivered after Disconnect";
  EXPECT_EQ(events.Count("end"), 1u);
  close(fd);
}

// A request waiting for its reply ends with the connection, not at the reply time-out.
TEST_F(XchangeFixture, EndOfTheConnectionEndsAWaitingSendAtOnce) {
  tune = [](Network::JsonMessageXchangeInfo& info) { info.replyTimeoutMs = 15000; };
  Start(0, 0, false);
  for (const bool ownerEnds : {true, false}) {
    const size_t index = ConnectionCount();
    const int fd = Client();
    auto connection = Connection(index);
    auto pending = std::async(std::launch::async, [connection] {
      Network::JsonMsgPing ping;
      std::shared_ptr<Network::JsonMsg> reply;
      ErrInfo err = connection->Send(ping, reply);
      std::wstring text = err.GetErrorStr();
      err.Silent();
      return text;
    });
    EXPECT_NE(ReadFrame(fd).find("\"ping\""), std::string::npos) << "the request never came";
    if (ownerEnds) {
      connection->Disconnect();
    } else {
      close(fd);
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << (ownerEnds ? "Disconnect" : "the peer's close") << " left Send waiting";
    EXPECT_NE(pending.get().find(L"Connection closed"), std::wstring::npos);
    if (ownerEnds) close(fd);
  }
}

// An idle pass that runs while the end of a connection is being reported finds nothing more
// to end: the connection has left the table before anyone hears of its end.
TEST_F(XchangeFixture, IdlePassDuringAnEndReportAddsNoSecondEnd) {
  std::atomic<bool> passDone{false};
  onEnd = [&](std::shared_ptr<Network::IJsonTcpConnect>&, const std::wstring* error) {
    if (!error || passDone) return;
    clock.AdvanceMs(5001);
    xchange->IdleBackground();
    passDone = true;
  };
  Start(5000, 0, true);
  const int fd = Client();
  ASSERT_TRUE(WriteAll(fd, std::string((64u << 10) + 10, 'x')));  // past the bound before login
  ASSERT_TRUE(WaitUntil([&] { return passDone.load(); }));
  EXPECT_EQ(events.Count("end"), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [connection, calls] : ends) EXPECT_EQ(calls, 1);
}

// A closed connection stays on the retired list for a while; the half-received attachment does not.
TEST_F(XchangeFixture, EndedConnectionKeepsNoBufferOfAHalfReceivedMessage) {
  Start(0, 0, false);
  const int fd = Client();
  auto connection = Connection(0);
  constexpr size_t kSent = 8u << 20;
  ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"big\",\"msg_id\":1,\"att\":100000000}") + std::string(kSent, 'a')));
  ASSERT_TRUE(WaitUntil([&] {
    return UnderSocketLock(connection, [](Network::JsonTcpConnect& c) { return c.BufferedBytes(); }) >= kSent;
  }));
  close(fd);
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 1; }));
  EXPECT_EQ(0u, UnderSocketLock(connection, [](Network::JsonTcpConnect& c) { return c.BufferedBytes(); }));
  // At most what a string keeps in place.
  EXPECT_GE(sizeof(std::string), UnderSocketLock(connection, [](Network::JsonTcpConnect& c) { return c.RetainedBytes(); }));
}

// A Disconnect from a thread inside another connection's callback, while this connection's socket
// lock is busy (a sender writing to it), leaves the close to the service thread: the buffers go
// when that close runs, not with the connection object.
TEST_F(XchangeFixture, CloseLeftToTheServiceThreadFreesTheBuffersWhenItRuns) {
  Start(0, 0, false);
  const int fd = Client();
  const int other = Client();
  auto connection = Connection(0);
  auto* base = dynamic_cast<Network::BaseSock*>(connection->GetTcpSocket().get());
  auto* otherBase = dynamic_cast<Network::BaseSock*>(Connection(1)->GetTcpSocket().get());
  constexpr size_t kSent = 8u << 20;
  ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"big\",\"msg_id\":1,\"att\":100000000}") + std::string(kSent, 'a')));
  ASSERT_TRUE(WaitUntil([&] {
    return UnderSocketLock(connection, [](Network::JsonTcpConnect& c) { return c.BufferedBytes(); }) >= kSent;
  }));
  std::promise<void> held;
  std::promise<void> letGo;
  std::thread sender([&] {
    std::lock_guard<Network::SockMutex> lock(base->Mutex());
    held.set_value();
    letGo.get_future().wait();
  });
  held.get_future().wait();
  {
    std::lock_guard<Network::SockMutex> callback(otherBase->Mutex());
    connection->Disconnect();
  }
  EXPECT_TRUE(connection->GetTcpSocket()->IsHandleValid()) << "the close did not wait for the busy lock";
  EXPECT_EQ(events.Count("end"), 1u);
  letGo.set_value();
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return !connection->GetTcpSocket()->IsHandleValid(); })) << "the close never ran";
  EXPECT_GE(sizeof(std::string), UnderSocketLock(connection, [](Network::JsonTcpConnect& c) { return c.RetainedBytes(); }));
  close(fd);
  close(other);
}

// The text and attachment bounds are settings, before login and after.
TEST_F(XchangeFixture, TextBoundsAreSettingsBeforeAndAfterLogin) {
  tune = [](Network::JsonMessageXchangeInfo& info) {
    info.limits.MaxTextBeforeLogin = 1000;
    info.limits.MaxText = 4000;
    info.limits.MaxAttachment = 10;
  };
  Start(0, 0, true);
  auto text = [](size_t size) {
    const std::string head = "{\"msg\":\"work\",\"msg_id\":3,\"pad\":\"";
    return Z(head + std::string(size - head.size() - 2, 'p') + "\"}");
  };
  struct Case {
    bool login;
    std::string bytes;
    bool ends;
    const char* reason;
  };
  const Case cases[] = {
      {false, text(1500), true, "JSON text is too long"},  // the default would take 64 KiB
      {true, text(3000), false, ""},                        // above the bound before login
      {true, text(5000), true, "JSON text is too long"},
      {true, Z("{\"msg\":\"work\",\"msg_id\":4,\"att\":11}"), true, "Attachment size is too big"},
  };
  for (const auto& c : cases) {
    const size_t endsBefore = events.Count("end");
    const size_t workBefore = events.Count("message work");
    const int fd = Client();
    if (c.login) {
      ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"login\",\"msg_id\":1}")));
      ASSERT_TRUE(WaitUntil([&] { return events.Count("login login") > 0 && ConnectionCount() > 0; }));
    }
    ASSERT_TRUE(WriteAll(fd, c.bytes + Z("{\"msg\":\"work\",\"msg_id\":5}")));
    if (c.ends) {
      ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == endsBefore + 1; })) << c.bytes.size();
      EXPECT_NE(events.Events().back().find(c.reason), std::string::npos) << c.bytes.size() << events.Events().back();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == workBefore + 2; })) << c.bytes.size();
    }
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == endsBefore + 1; }));
  }
}

// A connection that has not logged in by the deadline is closed; the log names its address once
// a minute, however many of its connections are closed.
TEST_F(XchangeFixture, LoginDeadlineClosesConnectionsThatNeverLogIn) {
  net_testing::LogSettings logging(0, {});
  tune = [](Network::JsonMessageXchangeInfo& info) { info.loginTimeoutMs = 30000; };
  Start(0, 0, true);
  const int a = Client();
  const int b = Client();
  const int member = Client();
  ASSERT_TRUE(WriteAll(member, Z("{\"msg\":\"login\",\"msg_id\":1}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("login login") == 1; }));
  clock.AdvanceMs(30000);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 0u);
  clock.AdvanceMs(1);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 2u);
  EXPECT_TRUE(net_testing::WaitForEof(a));
  EXPECT_TRUE(net_testing::WaitForEof(b));
  const std::wstring line = L"127.0.0.1:";
  auto lines = [] { return net_testing::CountRecords(L"Disconnect peer. No login within 30000 ms"); };
  EXPECT_EQ(lines(), 1u);
  const int c = Client();
  clock.AdvanceMs(30001);  // 30,001 ms after the line: the minute has not passed
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 3u);
  EXPECT_EQ(lines(), 1u);
  const int d = Client();
  clock.AdvanceMs(30001);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 4u);
  EXPECT_EQ(lines(), 2u);
  ASSERT_TRUE(WriteAll(member, Z("{\"msg\":\"work\",\"msg_id\":2}")));
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == 1; })) << "the logged-in member was closed";
  for (int fd : {a, b, c, d, member}) close(fd);
}

// What all connections hold of unfinished messages is bounded: the read that passes the bound
// ends the connection holding the most (not the one that read last), and the others go on.
TEST_F(XchangeFixture, PassingTheBoundOfUnfinishedBytesEndsTheLargestHolder) {
  net_testing::LogSettings logging(0, {});
  tune = [](Network::JsonMessageXchangeInfo& info) { info.maxPendingBytes = 10000; };
  Start(0, 0, false);
  const auto held = [this](size_t i) {
    return dynamic_cast<Network::JsonTcpConnect*>(Connection(i).get())->PendingBytes();
  };
  // Unfinished texts of 4,000, 3,000 and 3,000 bytes: exactly the bound, nobody ends.
  const std::string head = "{\"msg\":\"work\",\"msg_id\":7,\"pad\":\"";
  const size_t sizes[] = {4000, 3000, 3000};
  int fds[3];
  for (size_t i = 0; i < 3; ++i) {
    fds[i] = Client();
    ASSERT_TRUE(WriteAll(fds[i], head + std::string(sizes[i] - head.size(), 'p')));
    ASSERT_TRUE(WaitUntil([&] { return held(i) == sizes[i]; })) << i;
  }
  EXPECT_EQ(events.Count("end"), 0u);
  // One byte more, on the last connection: the first one goes.
  ASSERT_TRUE(WriteAll(fds[2], "p"));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 1; }));
  {
    Network::IJsonTcpConnect* first = Connection(0).get();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ends[first], 1);
  }
  EXPECT_NE(events.Events().back().find("over the bound of 10000"), std::string::npos) << events.Events().back();
  EXPECT_EQ(net_testing::CountRecords(L"Unfinished messages of all connections hold 10001 bytes, over the bound of "
                                      L"10000; this connection holds the most, 4000 bytes"),
            1u);
  EXPECT_TRUE(net_testing::WaitForEof(fds[0]));
  EXPECT_EQ(held(0), 0u);
  // The others finish their messages, and what they held is off the count again.
  for (size_t i = 1; i < 3; ++i) ASSERT_TRUE(WriteAll(fds[i], Z("\"}")));
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == 2; }));
  EXPECT_EQ(held(1) + held(2), 0u);
  ASSERT_TRUE(WriteAll(fds[1], head + std::string(9000, 'p')));
  EXPECT_TRUE(WaitUntil([&] { return held(1) == head.size() + 9000; })) << "room again after the others finished";
  EXPECT_EQ(events.Count("end"), 1u);
  for (int fd : fds) close(fd);
}

TEST_F(XchangeFixture, CapOnConnectionsWaitingForLoginPerAddress) {
  tune = [](Network::JsonMessageXchangeInfo& info) { info.maxUnauthenticatedPerAddress = 2; };
  Start(0, 0, true);
  const int a = Client();
  const int b = Client();
  const int refused = net_testing::ConnectClient(port);
  EXPECT_TRUE(net_testing::WaitForEof(refused)) << "a third connection waiting for login";
  EXPECT_EQ(events.Count("begin"), 2u);
  ASSERT_TRUE(WriteAll(a, Z("{\"msg\":\"login\",\"msg_id\":1}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("login login") == 1; }));
  const int c = Client();  // a logged in: room for one more
  EXPECT_EQ(events.Count("begin"), 3u);
  for (int fd : {a, b, c, refused}) close(fd);
}

// Connections waiting for login are capped in all, whatever their addresses: past the cap a
// connection from the address holding the most is refused, and one from an address holding fewer
// closes that address's oldest instead (a station is not kept out by addresses that never log
// in). The admission that follows the caps is told how many wait from the address and in all.
TEST_F(XchangeFixture, CapOnConnectionsWaitingForLoginInAll) {
  net_testing::LogSettings logging(0, {});
  std::mutex toldMutex;
  std::vector<std::string> told;
  tune = [&](Network::JsonMessageXchangeInfo& info) {
    info.maxUnauthenticated = 3;
    info.admitConnection = [&](const Network::AcceptedPeer& peer) {
      std::lock_guard<std::mutex> lock(toldMutex);
      told.push_back(Narrow(peer.address.ToString().substr(0, 9)) + " " + std::to_string(peer.waitingFromAddress) +
                     "/" + std::to_string(peer.waiting));
      return true;
    };
  };
  Start(0, 0, true);
  auto connect = [&](const char* from) {
    const size_t before = events.Count("begin");
    const int fd = ConnectFrom(port, from);
    EXPECT_TRUE(WaitUntil([&] { return events.Count("begin") > before; })) << from;
    return fd;
  };
  std::vector<int> fds;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) fds.push_back(connect(from));
  const int refused = ConnectFrom(port, "127.0.0.2");
  EXPECT_TRUE(net_testing::WaitForEof(refused)) << "a fourth connection waiting for login";
  EXPECT_EQ(net_testing::CountRecords(L"Connection from 127.0.0.2:"), 1u);
  EXPECT_EQ(net_testing::CountRecords(L"refused: 3 connections wait for login, the most there may be"), 1u);
  fds.push_back(connect("127.0.0.4"));
  EXPECT_TRUE(net_testing::WaitForEof(fds[0])) << "the oldest of the address holding the most";
  EXPECT_EQ(net_testing::CountRecords(L"closed: 3 connections wait for login, the most there may be, 2 of them from "
                                      L"this address"),
            1u);
  EXPECT_EQ(events.Count("end"), 1u);
  ASSERT_TRUE(WriteAll(fds[1], Z("{\"msg\":\"login\",\"msg_id\":1}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("login login") == 1; }));
  fds.push_back(connect("127.0.0.2"));  // one logged in: room for one more
  {
    std::lock_guard<std::mutex> lock(toldMutex);
    EXPECT_EQ(told, (std::vector<std::string>{"127.0.0.2 0/0", "127.0.0.2 1/1", "127.0.0.3 0/2", "127.0.0.4 0/3",
                                              "127.0.0.2 0/2"}));
  }
  fds.push_back(refused);
  for (int fd : fds) close(fd);
}

}  // namespace
