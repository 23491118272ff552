// TLS sockets under traffic: sends from callbacks, garbage, key policies, close-notify, peer
// identity and many handshakes at once.
#include "net/tcp_secure_sock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/testing/wait_until.h"
#include "base/utfconv.h"
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/testing/net_test_util.h"
#include "net/testing/tls_fixture.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using namespace tls_test;
using net_testing::AcceptingOwner;
using net_testing::RecordingOwner;
using testing_wait::WaitUntil;

class SendingOwner : public RecordingOwner {
 public:
  void OnDataReceived(ITcpSock* socket, const std::shared_ptr<Packet>& packet) override {
    RecordingOwner::OnDataReceived(socket, packet);
    if (sent.exchange(true)) return;
    // Far more than the ring holds, from the service thread: must not wait for ever.
    for (int i = 0; i < 3000; ++i) {
      const std::string line = std::to_string(i) + "\n";
      if (!socket->Send(line.data(), line.size()).IsOk()) ++failures;
    }
    std::vector<std::shared_ptr<Packet>> batch(1001);
    for (auto& p : batch) p = std::shared_ptr<Packet>(AllocateUdpPacket(1));
    batchRefused = !socket->Send(batch.data(), batch.size()).IsOk();
  }
  std::atomic<bool> sent{false};
  std::atomic<int> failures{0};
  std::atomic<bool> batchRefused{false};
};

class SendingAcceptor : public AcceptingOwner {
 public:
  std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& socket) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Before the handshake nothing can be sent; here it has completed.
    sockets.push_back(socket);
    return owner;
  }
  std::shared_ptr<SendingOwner> owner = std::make_shared<SendingOwner>();
  std::mutex mutex;
  std::vector<std::shared_ptr<ITcpSock>> sockets;
};

TEST_F(TlsTest, ThreeThousandPacketsSentInsideACallbackArriveInOrder) {
  auto sender = std::make_shared<SendingAcceptor>();
  listener = manager->CreateTcpListenSock();
  TcpListenSockInfo info;
  info.Secure = true;
  info.ListenManager = sender;
  port = net_testing::OpenOnFreePort(*listener, info);
  Process client(SClient(port, WithClientCert({"-quiet"})));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(sender->mutex);
    return !sender->sockets.empty();
  }));
  net_testing::WriteAll(client.in, "go\n");
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + "\n";
  const std::string got = net_testing::ReadBytes(client.out, expected.size());
  EXPECT_TRUE(got == expected) << got.substr(0, 200);
  EXPECT_EQ(0, sender->owner->failures);
  EXPECT_TRUE(sender->owner->batchRefused) << "a batch of 1001 must fail at once";
}

TEST_F(TlsTest, SendingBeforeTheHandshakeIsRefused) {
  // A peer that accepts TCP and never answers keeps the handshake pending.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(silent, 4));
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length);
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSecureSock();
  auto& secure = dynamic_cast<TcpSecureSock&>(*sock);
  EXPECT_EQ(L"TCP send failure : Socket is not open", sock->Send(std::shared_ptr<Packet>()).GetErrorStr());
  EXPECT_EQ(L"Secure socket can't send data - SSL/TLS session is not initialized", sock->Send("x", 1).GetErrorStr());
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", ntohs(addr.sin_port));
  info.SockManager = owner;
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return secure.Session().GetSSLState() == 2; }));
  EXPECT_EQ(1, sock->GetConnectState());
  EXPECT_EQ(L"Secure socket can't send data - SSL/TLS handshake is not completed.", sock->Send("x", 1).GetErrorStr());
  std::shared_ptr<Packet> packet(AllocateUdpPacket(1));
  EXPECT_EQ(L"TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet",
            sock->Send(packet).GetErrorStr());
  EXPECT_EQ(secure.TcpSock::GetQueueSize(), sock->GetQueueSize()) << "a refused send queued something";
  ErrInfo empty = secure.ProcessInboundData(nullptr, 0);
  EXPECT_EQ(L"Trying to process empty packet", empty.GetErrorStr());
  empty.Silent();
  sock->Close();
  sock->Close();  // harmless
  close(silent);

  Listen();
  auto established = manager->CreateTcpSecureSock();
  info.RemoteAddr.Set(L"127.0.0.1", port);
  auto second = std::make_shared<RecordingOwner>();
  info.SockManager = second;
  ASSERT_TRUE(established->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return second->connects == 1; }));
  {
    // With the service thread kept out, the ring shows how the bytes were cut.
    SockLock lock(dynamic_cast<TcpSecureSock&>(*established).Mutex(), L"", 5);
    const unsigned long before = established->GetQueueSize();
    const std::string bytes(20000, 'z');
    EXPECT_TRUE(established->Send(bytes.data(), 0).IsOk());
    EXPECT_EQ(before, established->GetQueueSize());
    EXPECT_TRUE(established->Send(bytes.data(), bytes.size()).IsOk());
    EXPECT_EQ(before + 3, established->GetQueueSize());  // 8192, 8192, 3616
  }
  established->Close();
}

TEST_F(TlsTest, GarbageConnectionsAreClosedAtOnce) {
  Listen();
  const size_t baseline = net_testing::OpenDescriptors();
  std::atomic<int> leftOpen{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {  // 8 clients of 125 connections each
    clients.emplace_back([&, t] {
      std::mt19937 gen(11 + t);
      for (int i = 0; i < 125; ++i) {
        const int client = net_testing::ConnectClient(port);
        if (client < 0) {
          ++leftOpen;
          continue;
        }
        std::string garbage(1024 + gen() % 3072, '\0');
        for (auto& c : garbage) c = static_cast<char>(gen());
        if (i % 2) garbage[0] = 0x16;  // half of them look like a handshake record
        net_testing::WriteAll(client, garbage);
        if (!net_testing::WaitForEof(client)) ++leftOpen;
        close(client);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(0, leftOpen.load()) << "connections not closed at once";
  EXPECT_TRUE(WaitUntil([&] { return net_testing::OpenDescriptors() <= baseline; })) << "descriptors leaked";
  EXPECT_EQ(0, acceptor->accepts);
  Process client(SClient(port, WithClientCert()));
  client.CloseInput();
  client.Wait();
  EXPECT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; })) << "a real client after the garbage";
}

// ---- Policies of their own ------------------------------------------------------------------

std::shared_ptr<const TlsSettings> Policy(const std::string& folder, const std::string& passPhrase = "") {
  auto policy = std::make_shared<TlsSettings>();
  policy->CertFolder = folder;
  policy->CaFile = Certs()("ca.pem");
  policy->PassPhrase = passPhrase;
  return policy;
}

// A folder holding the given certificate and key as "server.pem" and "server.key".
std::string FolderWith(const std::string& name, const std::string& cert, const std::string& key) {
  const std::string folder = Certs()(name);
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(cert, folder + "/server.pem", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(key, folder + "/server.key", std::filesystem::copy_options::overwrite_existing);
  return folder;
}

// A client refused by a server of this project learns why from the alert, which must leave
// before the close drops what is queued.
TEST_F(TlsTest, RefusedClientHearsTheReasonFromTheAlert) {
  TcpListenSockInfo server;
  server.Tls = Policy(Certs().dir);  // requires a client certificate
  Listen(server);
  const std::string empty = Certs()("no-certificate");
  std::filesystem::create_directory(empty);
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSecureSock();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = owner;
  info.Tls = Policy(empty);  // trusts the server, has nothing to show it
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return owner->errors + owner->closes > 0; })) << "the refused client heard nothing";
  const std::vector<std::wstring> errors = owner->Errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::wstring::npos, errors[0].find(L"certificate required")) << errors[0];
  EXPECT_EQ(0, acceptor->accepts);
  sock->Close();
}

// An encrypted key opens with the pass phrase of the policy; without it (or with a wrong one)
// the listener fails at once, naming the file, and nothing asks on a terminal.
TEST_F(TlsTest, EncryptedKeyNeedsThePassPhraseSetting) {
  const std::string folder = FolderWith("encrypted", Certs()("server.pem"), Certs()("server.key"));
  ASSERT_EQ(0, std::system(("openssl pkey -in " + Certs()("server.key") + " -aes256 -passout pass:" + kPassPhrase +
                            " -out " + folder + "/server.key")
                               .c_str()));
  net_testing::LogSettings log(6, {L"NetManager"});
  struct Case {
    std::string passPhrase;
    const char* error;  // empty: the listener opens and serves
  };
  const Case cases[] = {
      {kPassPhrase, ""},
      {"", "the key is encrypted and no pass phrase is set"},
      {"not-the-pass-phrase", "the key is encrypted and the pass phrase does not open it"},
  };
  for (const auto& c : cases) {
    auto listenerSock = manager->CreateTcpListenSock();
    TcpListenSockInfo info;
    info.Secure = true;
    info.ListenManager = acceptor;
    info.Tls = Policy(folder, c.passPhrase);
    info.LocalAddr.Set(L"127.0.0.1", net_testing::FreePort());
    ErrInfo err = listenerSock->Open(info);
    const std::string text = text::UTF16_UTF8(err.GetErrorStr());
    err.Silent();
    if (*c.error) {
      EXPECT_NE(std::string::npos, text.find(c.error)) << text;
      EXPECT_NE(std::string::npos, text.find(folder + "/server.key")) << text;
      continue;
    }
    ASSERT_TRUE(text.empty()) << text;
    Process client(SClient(info.LocalAddr.GetPort(), WithClientCert()));
    EXPECT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
    listenerSock->Close();
  }
  for (const auto& record : net_testing::Log().Records()) {
    EXPECT_EQ(std::wstring::npos, record.find(L"pass-phrase-never")) << "the pass phrase was logged";
  }
}

// Bytes that arrive together with the peer's close_notify all reach the owner, then one close.
TEST_F(TlsTest, DataArrivingWithCloseNotifyIsAllDelivered) {
  Listen();
  Process client(SClient(port, WithClientCert()));
  ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
  std::string sent(100000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('0' + i % 10);  // no s_client command letters
  net_testing::WriteAll(client.in, sent);
  client.CloseInput();  // s_client then sends close_notify
  auto owner = acceptor->Owners().front();
  ASSERT_TRUE(WaitUntil([&] { return owner->closes + owner->errors > 0; })) << "no end after close_notify";
  EXPECT_TRUE(owner->Bytes() == sent) << owner->Bytes().size() << " of " << sent.size() << " bytes delivered";
  EXPECT_EQ(1, owner->closes + owner->errors);
}

// The verified peer is readable from the connection: its subject and its certificate's names.
TEST_F(TlsTest, VerifiedPeerSubjectAndAddressesAreReadable) {
  TcpListenSockInfo server;
  auto policy = std::make_shared<TlsSettings>(*Policy(Certs().dir));
  policy->ExpectedPeer = "client.test";  // a listener may expect its peer too
  server.Tls = policy;
  Listen(server);
  const std::string clientFolder = FolderWith("client-side", Certs()("client.pem"), Certs()("client.key"));
  struct Case {
    std::string folder;
    bool accepted;
  };
  const Case cases[] = {{clientFolder, true}, {Certs().dir, false}};  // the second shows "CN=server"
  int expected = 0;
  for (const auto& c : cases) {
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = manager->CreateTcpSecureSock();
    TcpSockInfo info;
    info.RemoteAddr.Set(L"127.0.0.1", port);
    info.SockManager = owner;
    info.Tls = Policy(c.folder);
    ASSERT_TRUE(sock->Open(info).IsOk());
    expected += c.accepted;
    if (c.accepted) {
      ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == expected; })) << c.folder;
      const TlsPeer peer = acceptor->Sockets().back()->GetTlsPeer();
      EXPECT_EQ("CN=client", peer.Subject);
      EXPECT_EQ(std::vector<std::string>{"client.test"}, peer.Addresses);
      ASSERT_TRUE(WaitUntil([&] { return owner->connects == 1; }));
      EXPECT_EQ("CN=server", sock->GetTlsPeer().Subject);
      EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, sock->GetTlsPeer().Addresses);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return owner->errors + owner->closes > 0; })) << "an unexpected peer was let in";
      EXPECT_EQ(expected, acceptor->accepts.load());
    }
    sock->Close();
  }
}

// Two managers' network threads handshake at the same time, each as server and as client
// checking the expected peer. Every round uses a policy of its own, so its contexts are new
// and their first handshakes, which fill OpenSSL's caches, run on both threads at once.
TEST_F(TlsTest, TwoManagersHandshakeAtOnceManyTimes) {
  NetManager other(L"M", true, false);
  NetManager* managers[] = {manager.get(), &other};
  constexpr int kRounds = 20;
  constexpr int kPerSide = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder =
        FolderWith("round-" + std::to_string(round), Certs()("server.pem"), Certs()("server.key"));
    auto policy = std::make_shared<TlsSettings>(*Policy(folder));
    policy->ExpectedPeer = "127.0.0.1";
    std::shared_ptr<AcceptingOwner> acceptors[2];
    std::shared_ptr<ITcpListenSock> listeners[2];
    uint16_t ports[2] = {};
    for (int side = 0; side < 2; ++side) {
      TcpListenSockInfo info;
      info.Secure = true;
      info.Tls = policy;
      info.ListenManager = acceptors[side] = std::make_shared<AcceptingOwner>();
      listeners[side] = managers[side]->CreateTcpListenSock();
      ports[side] = net_testing::OpenOnFreePort(*listeners[side], info);
      ASSERT_NE(0, ports[side]);
    }
    std::vector<std::shared_ptr<ITcpSock>> sockets;
    std::vector<std::shared_ptr<RecordingOwner>> owners;
    for (int i = 0; i < 2 * kPerSide; ++i) {
      const int side = i % 2;  // each manager dials the other's listener
      auto owner = std::make_shared<RecordingOwner>();
      auto sock = managers[side]->CreateTcpSecureSock();
      TcpSockInfo client;
      client.RemoteAddr.Set(L"127.0.0.1", ports[1 - side]);
      client.SockManager = owner;
      client.Tls = policy;
      ASSERT_TRUE(sock->Open(client).IsOk());
      sockets.push_back(sock);
      owners.push_back(owner);
    }
    for (const auto& owner : owners) {
      ASSERT_TRUE(WaitUntil([&] { return owner->connects + owner->errors + owner->closes > 0; }))
          << "round " << round << ": a handshake never ended";
      ASSERT_EQ(1, owner->connects.load()) << "round " << round << ": " << owner->Errors().size() << " errors";
    }
    // Both ends done before closing: a close with unread bytes resets, losing the last flight.
    ASSERT_TRUE(WaitUntil([&] { return acceptors[0]->accepts == kPerSide && acceptors[1]->accepts == kPerSide; }))
        << "round " << round << ": accepted " << acceptors[0]->accepts << " and " << acceptors[1]->accepts;
    for (auto& sock : sockets) sock->Close();
    for (auto& l : listeners) l->Close();
  }
  other.Stop();
}

}  // namespace
}  // namespace Network
