#include "net/tcp_sock.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <random>
#include <thread>

#include "base/testing/wait_until.h"
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using net_testing::AcceptingOwner;
using net_testing::RecordingOwner;
using testing_wait::WaitUntil;

std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  return bytes;
}

// A manager with an echoing or recording listener on a free loopback port.
class TcpSockTest : public ::testing::Test {
 protected:
  void Listen(TcpListenSockInfo info = {}) {
    listener = manager->CreateTcpListenSock();
    info.ListenManager = acceptor;
    port = net_testing::OpenOnFreePort(*listener, info);
    ASSERT_NE(0, port);
  }
  std::shared_ptr<ITcpSock> Connect(const std::shared_ptr<RecordingOwner>& owner) {
    auto sock = manager->CreateTcpSock();
    TcpSockInfo info;
    info.RemoteAddr.Set(L"127.0.0.1", port);
    info.SockManager = owner;
    EXPECT_TRUE(sock->Open(info).IsOk());
    EXPECT_TRUE(WaitUntil([&] { return owner->connects == 1; }));
    return sock;
  }
  void TearDown() override {
    listener.reset();
    manager->Stop();
  }

  std::unique_ptr<NetManager> manager = std::make_unique<NetManager>(L"N", true, false);
  std::shared_ptr<AcceptingOwner> acceptor = std::make_shared<AcceptingOwner>();
  std::shared_ptr<ITcpListenSock> listener;
  uint16_t port = 0;
};

TEST_F(TcpSockTest, EchoesTenMegabytesIntoASmallReceiveBuffer) {
  acceptor->echo = true;
  Listen();
  const int client = net_testing::ConnectClient(port, 4096);
  ASSERT_GE(client, 0);
  const std::string sent = RandomBytes(10 << 20);
  std::thread writer([&] { net_testing::WriteAll(client, sent); });
  const std::string back = net_testing::ReadBytes(client, sent.size());
  writer.join();
  EXPECT_EQ(sent.size(), back.size());
  EXPECT_TRUE(sent == back);
  close(client);
}

TEST_F(TcpSockTest, SendNeedsAConnection) {
  NetManager idle(L"Idle", false, false);  // the connect never completes
  Listen();
  auto sock = idle.CreateTcpSock();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  ASSERT_TRUE(sock->Open(info).IsOk());
  EXPECT_EQ(TcpSock::Connecting, sock->GetConnectState());
  ErrInfo early = sock->Send("x", 1);
  EXPECT_EQ(L"TCP send failure : Socket is not connected yet", early.GetErrorStr());
  sock->Close();
  ErrInfo late = sock->Send("x", 1);
  EXPECT_EQ(L"TCP send failure : Socket is not open", late.GetErrorStr());
  EXPECT_EQ(0, sock->GetConnectState());
  EXPECT_EQ(0u, sock->GetQueueSize());

  TcpSockInfo unset;
  ErrInfo noAddress = sock->Open(unset);
  EXPECT_EQ(L"outgoing TCP connection: undefined address", noAddress.GetErrorStr());
  EXPECT_FALSE(sock->IsHandleValid());
}

TEST_F(TcpSockTest, RawSendIsCutIntoSendPacketSizes) {
  Listen();
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = Connect(owner);
  ASSERT_TRUE(WaitUntil([&] { return acceptor->Owners().size() == 1; }));
  net_testing::LogSettings logging(4, {L"NetManager"});
  // Logging is fixed when a manager is made: a second one carries the switched-on log.
  NetManager logged(L"LOG", true, false);
  auto sender = logged.CreateTcpSock();
  auto senderOwner = std::make_shared<RecordingOwner>();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = senderOwner;
  ASSERT_TRUE(sender->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return senderOwner->connects == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return acceptor->Owners().size() == 2; }));
  const std::string bytes = RandomBytes(8192 * 2 + 4096);
  ASSERT_TRUE(sender->Send(bytes.data(), bytes.size()).IsOk());
  auto peer = acceptor->Owners()[1];
  ASSERT_TRUE(WaitUntil([&] { return peer->received == bytes.size(); }));
  EXPECT_EQ(bytes, peer->Bytes());
  std::vector<std::wstring> sends;
  for (const auto& r : net_testing::RecordsWith(L"LOG: TCP socket")) {
    const size_t at = r.find(L"): send ");
    if (at != std::wstring::npos) sends.push_back(r.substr(at + 3));
  }
  EXPECT_EQ((std::vector<std::wstring>{L"send 8192 bytes", L"send 8192 bytes", L"send 4096 bytes"}), sends);
  EXPECT_TRUE(sender->Send("", 0).IsOk());
  sender->Close();
  logged.Stop();
}

TEST_F(TcpSockTest, RefusedConnectIsReportedAndNeverConnects) {
  net_testing::LogSettings logging(5, {L"NetManager"});  // for the cycle lines
  manager->Stop();
  manager = std::make_unique<NetManager>(L"N", true, false);
  Listen();
  listener->Close();  // nobody listens on the port any more
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSock();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = owner;
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return owner->errors == 1; }));
  EXPECT_NE(std::wstring::npos, owner->Errors()[0].find(L"NetManager: non-blocking connect() failure"));
  // A later cycle must not report it connected.
  ASSERT_TRUE(net_testing::AwaitServiceCycle(*manager)) << "the service thread ran no cycle";
  EXPECT_EQ(0, owner->connects);
  EXPECT_EQ(1, owner->errors);
  EXPECT_TRUE(sock->IsHandleValid());  // the owner decides when to close
  EXPECT_EQ(TcpSock::Disconnected, sock->GetConnectState());
  sock->Close();
}

// Every byte that arrived with the peer's close reaches the owner before one OnClose, also
// when it takes more than one readiness's read budget (small packets: 16 reads of 1 KiB).
TEST_F(TcpSockTest, DataArrivingWithTheCloseIsReadFirst) {
  for (const unsigned long packetSize : {0ul, 1024ul}) {
    NetManager stopped(L"D", false, false);
    // A connected pair made by hand, so that data and FIN wait together for the first cycle.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    SockAddr any(L"127.0.0.1", 0);
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(any)), sizeof(sockaddr_in)));
    ASSERT_EQ(0, listen(server, 1));
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length);
    const int client = net_testing::ConnectClient(ntohs(bound.sin_port));
    const int accepted = accept(server, nullptr, nullptr);
    close(server);
    const std::string request = RandomBytes(100000);
    ASSERT_TRUE(net_testing::WriteAll(client, request));
    shutdown(client, SHUT_WR);

    auto owner = std::make_shared<RecordingOwner>();
    TcpSockInfo info;
    info.SockManager = owner;
    info.RecvPacketSize = packetSize;
    auto sock = std::make_shared<TcpSock>(stopped, accepted, info);
    stopped.AddSocketToService(sock);
    ASSERT_TRUE(stopped.NotifySocketOpened(*sock));
    stopped.Start();
    ASSERT_TRUE(WaitUntil([&] { return owner->closes == 1; })) << packetSize;
    EXPECT_TRUE(request == owner->Bytes()) << packetSize << ": " << owner->Bytes().size() << " bytes delivered";
    EXPECT_EQ((std::vector<std::wstring>{L"TCP socket disconnected; read shutdown detected"}), owner->Closes());
    EXPECT_EQ(0, owner->errors);
    close(client);
    stopped.Stop();
  }
}

// The read packet is reused from one read to the next only when the owner did not keep it.
TEST_F(TcpSockTest, PacketsTheOwnerKeepsAreNeverReadIntoAgain) {
  acceptor->keep = true;
  Listen();
  const int client = net_testing::ConnectClient(port);
  ASSERT_GE(client, 0);
  const std::string sent = RandomBytes(1 << 20);
  ASSERT_TRUE(net_testing::WriteAll(client, sent));
  ASSERT_TRUE(WaitUntil([&] {
    auto owners = acceptor->Owners();
    return !owners.empty() && owners[0]->received == sent.size();
  }));
  EXPECT_TRUE(sent == acceptor->Owners()[0]->KeptBytes());
  close(client);
}

TEST_F(TcpSockTest, OpenOnAnOpenSocketChangesNothing) {
  Listen();
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = Connect(owner);
  ASSERT_TRUE(WaitUntil([&] { return acceptor->Owners().size() == 1; }));
  auto other = std::make_shared<RecordingOwner>();
  TcpSockInfo second;
  second.RemoteAddr.Set(L"127.0.0.1", 9);
  second.SockManager = other;
  ErrInfo err = sock->Open(second);
  EXPECT_EQ(L"outgoing TCP connection: can not open socket", err.GetErrorStr());
  EXPECT_EQ(port, sock->GetTcpSockInfo().RemoteAddr.GetPort());
  EXPECT_EQ(owner, sock->GetTcpSockInfo().SockManager.lock());
  ASSERT_TRUE(sock->Send("still here", 10).IsOk());
  auto peer = acceptor->Owners()[0];
  EXPECT_TRUE(WaitUntil([&] { return peer->Bytes() == "still here"; }));
}

// An outgoing connection bound to a local address: a loopback one connects from there; one this
// host does not have fails at bind, leaves the socket closed and lets it open again.
TEST_F(TcpSockTest, OpenBindsTheLocalAddressOrFailsClosed) {
  Listen();
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSock();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.LocalAddr.Set(L"192.0.2.1", 0);  // a documentation address, on no host
  info.SockManager = owner;
  ErrInfo err = sock->Open(info);
  EXPECT_NE(std::wstring::npos, err.GetErrorStr().find(L"bind() has failed : host = \"192.0.2.1")) << err.GetErrorStr();
  EXPECT_FALSE(sock->IsHandleValid());
  EXPECT_EQ(0, sock->GetConnectState());

  info.LocalAddr.Set(L"127.0.0.1", 0);
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return owner->connects == 1; }));
  EXPECT_EQ(0, owner->errors);
}

TEST_F(TcpSockTest, ReopenAfterCloseIsServedAgain) {
  acceptor->echo = true;
  Listen();
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = Connect(owner);
  auto& base = dynamic_cast<BaseSock&>(*sock);
  sock->Close();
  EXPECT_EQ(BaseSock::kNoIndex, base._serviceIndex.load());
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = owner;
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return owner->connects == 2; }));
  EXPECT_EQ(sock.get(), dynamic_cast<ITcpSock*>(manager->GetServicedSocket(base._serviceIndex.load()).get()));
  ASSERT_TRUE(sock->Send("again", 5).IsOk());
  EXPECT_TRUE(WaitUntil([&] { return owner->Bytes() == "again"; }));
}

TEST_F(TcpSockTest, NonReaderHitsTheQueueLimitAndIsClosedOnce) {
  TcpListenSockInfo info;
  info.SendQueueLimit = 1 << 20;
  Listen(info);
  const int lazy = net_testing::ConnectClient(port, 4096);  // never reads
  ASSERT_TRUE(WaitUntil([&] { return acceptor->Sockets().size() == 1; }));
  auto sock = acceptor->Sockets()[0];
  auto owner = acceptor->Owners()[0];
  auto& tcp = dynamic_cast<TcpSock&>(*sock);
  const std::string chunk(64 << 10, 'z');
  ErrInfo refused(__func__, __FILE__, __LINE__);
  uint64_t most = 0;
  for (int i = 0; i < 160 && refused.IsOk(); ++i) {
    refused = sock->Send(chunk.data(), chunk.size());
    most = std::max(most, tcp.GetQueuedBytes());
  }
  EXPECT_EQ(L"TCP send failure : send queue limit exceeded", refused.GetErrorStr());
  EXPECT_LE(most, 1u << 20);
  ASSERT_TRUE(WaitUntil([&] { return !sock->IsHandleValid(); }));
  EXPECT_EQ(1, owner->errors);
  EXPECT_EQ(0, owner->closes);

  acceptor->echo = true;  // another connection goes on working
  const int client = net_testing::ConnectClient(port);
  ASSERT_TRUE(net_testing::WriteAll(client, "ping"));
  EXPECT_EQ("ping", net_testing::ReadBytes(client, 4));
  close(client);
  close(lazy);
}


// ---- Writing from the sending thread ----------------------------------------------------------

// The accepted side of a raw loopback client with small buffers, so that sends soon fill them.
class DirectSendTest : public TcpSockTest {
 protected:
  std::shared_ptr<ITcpSock> AcceptSmall() {
    Listen();
    client = net_testing::ConnectClient(port, 4096);
    EXPECT_GE(client, 0);
    EXPECT_TRUE(WaitUntil([&] { return acceptor->Sockets().size() == 1; }));
    auto sock = acceptor->Sockets()[0];
    const int small = 4096;
    setsockopt(dynamic_cast<BaseSock&>(*sock).GetSystemHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return sock;
  }
  void TearDown() override {
    if (client >= 0) close(client);
    TcpSockTest::TearDown();
  }
  int client = -1;
};

// A record: thread, sequence number, payload length, then the payload (the thread's byte).
std::string Record(uint8_t thread, uint32_t seq) {
  const uint16_t length = static_cast<uint16_t>((seq * 37 + thread * 11) % 300);
  std::string record(7 + length, static_cast<char>(thread));
  std::memcpy(&record[1], &seq, 4);
  std::memcpy(&record[5], &length, 2);
  return record;
}

std::shared_ptr<Packet> ToPacket(const std::string& bytes) {
  auto packet = std::make_shared<Packet>(bytes.size());
  packet->Append(bytes.data(), bytes.size());
  return packet;
}

TEST_F(DirectSendTest, ConcurrentSendersKeepTheirOrderWhileTheQueueFillsAndDrains) {
  auto sock = AcceptSmall();
  constexpr int kThreads = 4;
  constexpr uint32_t kRecords = 400;
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (uint32_t i = 0; i < kRecords; ++i) total += Record(static_cast<uint8_t>(t), i).size();
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < kRecords; ++i) {
        const std::string record = Record(static_cast<uint8_t>(t), i);
        ErrInfo err(__func__, __FILE__, __LINE__);
        if (i % 3 == 0) {  // every Send form
          err = sock->Send(record.data(), record.size());
        } else if (i % 3 == 1) {
          err = sock->Send(ToPacket(record));
        } else {
          std::shared_ptr<Packet> halves[2] = {ToPacket(record.substr(0, 3)), ToPacket(record.substr(3))};
          err = sock->Send(halves, 2);
        }
        if (!err.IsOk()) ++failures;
      }
    });
  }
  // Read once the queue holds something, so that it drains while the senders go on.
  WaitUntil([&] { return sock->GetQueueSize() > 0; }, std::chrono::seconds(5));
  const std::string got = net_testing::ReadBytes(client, total);
  for (auto& t : senders) t.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_EQ(total, got.size());
  uint32_t next[kThreads] = {};
  for (size_t at = 0; at < got.size();) {
    const uint8_t thread = static_cast<uint8_t>(got[at]);
    ASSERT_LT(thread, kThreads) << "at byte " << at;
    const std::string expected = Record(thread, next[thread]++);
    ASSERT_EQ(expected, got.substr(at, expected.size())) << "thread " << int(thread) << " at byte " << at;
    at += expected.size();
  }
  for (uint32_t n : next) EXPECT_EQ(kRecords, n);
  EXPECT_EQ(0, acceptor->Owners()[0]->errors.load());
}

TEST_F(DirectSendTest, DirectSendMeetingAFullBufferQueuesTheRestInOrder) {
  auto sock = AcceptSmall();
  const std::string first = RandomBytes(1 << 20);
  const std::string second = "after the first";
  const std::string third(20000, 't');
  ASSERT_TRUE(sock->Send(first.data(), first.size()).IsOk());
  // Far more than both buffers hold: the rest waits, and what follows waits behind it.
  EXPECT_GT(sock->GetQueueSize(), 0u);
  ASSERT_TRUE(sock->Send(ToPacket(second)).IsOk());
  ASSERT_TRUE(sock->Send(third.data(), third.size()).IsOk());
  const std::string got = net_testing::ReadBytes(client, first.size() + second.size() + third.size());
  EXPECT_TRUE(got == first + second + third);
  // Counted off once written: the queue empties just before the last bytes are.
  EXPECT_TRUE(WaitUntil([&] { return dynamic_cast<TcpSock&>(*sock).GetQueuedBytes() == 0; }));
  EXPECT_EQ(0u, sock->GetQueueSize());
}

// Reads n bytes in pieces of `piece`, as a slow reader would; short when the peer stops.
std::string ReadInPieces(int fd, size_t n, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;  // a deadline, not a hang
    const ssize_t got = recv(fd, buffer.data(), std::min(piece, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return out;
}

// One large packet, shared by two connections whose readers take small pieces: each gets it
// whole, after what was queued before it and before what follows, and the packet is untouched.
TEST_F(DirectSendTest, LargeSharedPacketReachesSlowReadersWholeAndInOrder) {
  auto first = AcceptSmall();
  const int second = net_testing::ConnectClient(port, 4096);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return acceptor->Sockets().size() == 2; }));
  const std::vector<std::shared_ptr<ITcpSock>> socks = {first, acceptor->Sockets()[1]};
  const int small = 16384;
  setsockopt(dynamic_cast<BaseSock&>(*socks[1]).GetSystemHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

  const std::string lead = RandomBytes(1 << 20);
  const std::string large = RandomBytes(32 << 20) + "end";
  const std::string after = "after the large one";
  const std::string last(20000, 't');
  const auto packet = ToPacket(large);
  for (const auto& sock : socks) {
    ASSERT_TRUE(sock->Send(lead.data(), lead.size()).IsOk());
    EXPECT_GT(sock->GetQueueSize(), 0u);  // the large packet waits in the queue as it is
    ASSERT_TRUE(sock->Send(packet).IsOk());
    ASSERT_TRUE(sock->Send(ToPacket(after)).IsOk());
    ASSERT_TRUE(sock->Send(last.data(), last.size()).IsOk());
  }
  const size_t total = lead.size() + large.size() + after.size() + last.size();
  std::string got[2];
  std::thread reader([&] { got[1] = ReadInPieces(second, total, 1000); });
  got[0] = ReadInPieces(client, total, 1000);
  reader.join();
  close(second);
  for (const std::string& bytes : got) {
    ASSERT_EQ(total, bytes.size());
    EXPECT_TRUE(bytes.compare(0, lead.size(), lead) == 0) << "the bytes queued before";
    EXPECT_TRUE(bytes.compare(lead.size(), large.size(), large) == 0) << "the large packet";
    EXPECT_EQ(after + last, bytes.substr(lead.size() + large.size()));
  }
  EXPECT_EQ(large.size(), packet->GetDataSize());
  EXPECT_TRUE(std::memcmp(packet->GetDataPtr(), large.data(), large.size()) == 0);
  for (const auto& sock : socks) {
    EXPECT_TRUE(WaitUntil([&] { return dynamic_cast<TcpSock&>(*sock).GetQueuedBytes() == 0; }));
    EXPECT_EQ(0u, sock->GetQueueSize());
  }
  for (const auto& owner : acceptor->Owners()) EXPECT_EQ(0, owner->errors.load());
}

// A socket the service thread serves only for its queue (it is not watched for events): a
// reset can only be met by a send from the test's thread.
TEST_F(DirectSendTest, PeerResetMetByADirectSendIsReportedOnce) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t length = sizeof(addr);
  getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &length);
  ASSERT_EQ(0, listen(listening, 1));
  client = net_testing::ConnectClient(ntohs(addr.sin_port));
  const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  close(listening);
  ASSERT_GE(fd, 0);
  auto owner = std::make_shared<RecordingOwner>();
  TcpSockInfo info;
  info.SockManager = owner;
  auto sock = std::make_shared<TcpSock>(*manager, fd, info);
  manager->AddSocketToService(sock);
  // A wake-up before the service thread runs is left to its one-second wait.
  ASSERT_TRUE(WaitUntil([&] { return manager->ServiceThreadId() != 0; }));
  ASSERT_TRUE(sock->Send("hello", 5).IsOk());
  EXPECT_EQ("hello", net_testing::ReadBytes(client, 5));

  const linger reset{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(client);
  client = -1;
  pollfd hangup{fd, POLLOUT, 0};
  ASSERT_EQ(1, poll(&hangup, 1, 10000));
  // The first meets the reset; the second finds the failure pending and only queues, or the
  // socket already closed.
  EXPECT_TRUE(sock->Send("x", 1).IsOk());
  sock->Send(ToPacket("y"));
  ASSERT_TRUE(WaitUntil([&] { return !sock->IsHandleValid(); })) << "the reset was never reported";
  EXPECT_EQ(1, owner->closes.load());
  EXPECT_EQ(0, owner->errors.load());
  EXPECT_EQ((std::vector<std::wstring>{L"TCP socket disconnected; connection reset by peer"}), owner->Closes());
  EXPECT_EQ(L"TCP send failure : Socket is not open", sock->Send("z", 1).GetErrorStr());
}

}  // namespace
}  // namespace Network
