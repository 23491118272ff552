#include "redundancy/redundancy_message_xchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>

#include "net/net_factory.h"
#include "net/tls_context.h"
#include "net/testing/loopback.h"
#include "redundancy/testing/redundancy_test_support.h"

namespace Redundancy {

// The links' connections, for tests that cut one of them.
struct XchangeTestAccess {
  static std::shared_ptr<Network::IJsonTcpConnect> Link(IRedundancyMessageXchange& x, int index) {
    return static_cast<RedundancyMessageXchange&>(x)._links[index].connection;
  }
};

}  // namespace Redundancy

namespace {

using Redundancy::RedundancyRole;
using Conn = Redundancy::RedundancyConnectionState;

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One server with its exchange on a started brain, recording 110013 and 110014.
struct LinkNode {
  LinkNode(RedundancyRole role, uint32_t port, bool secure = false, uint64_t textCap = 256ull << 20,
           std::shared_ptr<Network::INetManager> shared = nullptr) {
    Core::BaseBrainInfo info;
    info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    brain = std::make_unique<Core::BaseBrain>(info);
    EXPECT_TRUE(brain->Init().IsOk());
    auto config = redundancy_test::PairConfig(role);
    config.RedundancyServerPort = port;
    config.RedundancySecureTCP = secure;
    brain->SetWholeRedundancyStruct(config);
    net = shared ? shared : std::shared_ptr<Network::INetManager>(Network::NetFactory::CreateNetManager(L"Redundancy-Link", true, 1, false));
    Redundancy::RedundancyTune tune;
    tune.peerTextCapBytes = textCap;
    xchange = Redundancy::CreateRedundancyMessageXchange(*brain, net, tune);
    brain->AddEventHandler(Sync::EvRedundancyLinkState, [this](const Sync::Event& e) {
      const auto& link = static_cast<const Redundancy::RedundancyTcpConnectionStateEvent&>(e);
      std::lock_guard<std::mutex> lock(mutex);
      linkEvents.push_back(link.connected);
    });
    brain->AddEventHandler(Sync::EvRedundancyMessage, [this](const Sync::Event& e) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(static_cast<const Redundancy::RedundancyTcpMessageEvent&>(e).msg);
    });
    EXPECT_TRUE(brain->Start().IsOk());
  }
  ~LinkNode() {
    brain->DoVoidFuncSync([this] { xchange->StopCleanup(); });
    brain->Stop();
    xchange.reset();
    brain->Deinit();
  }
  ErrInfo OnBrain(const std::function<ErrInfo()>& call) {
    ErrInfo result(__func__, __FILE__, __LINE__);
    brain->DoVoidFuncSync([&] { result = call(); });
    return result;
  }
  std::vector<bool> LinkEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return linkEvents;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  unsigned Links() {
    unsigned n = 0;
    brain->DoVoidFuncSync([&] { n = xchange->GetNumActConnections(); });
    return n;
  }

  testing_fs::TempFolder tmp;
  std::unique_ptr<Core::BaseBrain> brain;
  std::shared_ptr<Network::INetManager> net;
  std::shared_ptr<Redundancy::IRedundancyMessageXchange> xchange;
  std::mutex mutex;
  std::vector<bool> linkEvents;
  std::vector<std::shared_ptr<Network::JsonMsg>> messages;
};

ErrInfo Up(LinkNode& node) {
  return node.OnBrain([&] {
    ErrInfo err = node.xchange->InitStart();
    if (!err) return err;
    return node.xchange->Connect();
  });
}

TEST(RedundancyXchangeTest, PortZeroFailsForServerAndConnection) {
  LinkNode a(RedundancyRole::A, 0);
  ErrInfo err = Up(a);
  ASSERT_FALSE(err.IsOk());
  std::vector<std::wstring> lines;
  err.GetErrorsStrList(lines);
  const std::wstring text = L"RedundancyMessageXchange::Connect() failure: Invalid self IP-address or port at \"127.0.0.1:0\"";
  size_t found = 0;
  for (const auto& l : lines) found += l.find(text) != std::wstring::npos;
  EXPECT_EQ(2u, found) << err.GetErrorText();
  err.Silent();
  EXPECT_EQ(Conn::StateDisconnected, a.xchange->GetMainLinkState());
}

class LinkedPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Up(a).IsOk());
    ASSERT_TRUE(Up(b).IsOk());
    // Each side dials until its outgoing link is up, as the controller's reconnect timer does.
    ASSERT_TRUE(WaitFor([&] {
      a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
      b.OnBrain([&] { return b.xchange->Connect(); }).Silent();
      return a.Links() == 2 && b.Links() == 2;
    })) << "the links did not come up";
    EXPECT_EQ(std::vector<bool>{true}, a.LinkEvents());
    EXPECT_EQ(std::vector<bool>{true}, b.LinkEvents());
  }

  uint32_t port = net_testing::FreePort();
  LinkNode a{RedundancyRole::A, port, false, 4096};  // a small text cap for the oversized copy
  LinkNode b{RedundancyRole::B, port};
};

TEST_F(LinkedPairTest, MessageOnBothLinksArrivesOnce) {
  a.OnBrain([&] {
    a.xchange->SendRedundancy(Redundancy::ServerRunningState::Active, Random::UUIDdata(), 4);
    a.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.MessageCount() >= 2; }));
  // Both copies of both messages have crossed once this round trip is back.
  a.OnBrain([&] {
    a.xchange->SendOk(1);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.MessageCount() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(3u, b.MessageCount());
  std::lock_guard<std::mutex> lock(b.mutex);
  EXPECT_EQ(L"redundancy", b.messages[0]->Name);
  EXPECT_EQ(L"go_standby", b.messages[1]->Name);
}

TEST_F(LinkedPairTest, OnlyTheLastLostLinkIsReported) {
  // A cuts its outgoing connection: B loses its main link but keeps its reserve link.
  a.OnBrain([&] {
    Redundancy::XchangeTestAccess::Link(*a.xchange, 1)->Disconnect();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.Links() == 1; }));
  EXPECT_EQ(Conn::WaitConnect, b.xchange->GetMainLinkState());
  EXPECT_EQ(std::vector<bool>{true}, b.LinkEvents());
  a.OnBrain([&] {
    Redundancy::XchangeTestAccess::Link(*a.xchange, 0)->Disconnect();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.LinkEvents().size() == 2; }));
  EXPECT_EQ((std::vector<bool>{true, false}), b.LinkEvents());
  EXPECT_EQ(0u, b.Links());
}

// A connection to the main port from any address but the peer's outgoing one is closed and
// nothing it sends reaches the controller.
TEST_F(LinkedPairTest, StrangerOnTheMainPortIsRefused) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  const char frame[] = "{\"msg\":\"go_standby\",\"msg_id\":77}";
  ASSERT_EQ(static_cast<ssize_t>(sizeof(frame)), send(fd, frame, sizeof(frame), MSG_NOSIGNAL));
  // The server closes it: the read ends.
  char buffer[64];
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(0, recv(fd, buffer, sizeof(buffer), 0)) << "the stranger was not closed";
  close(fd);
  // The real peer's link is untouched and still carries messages.
  b.OnBrain([&] {
    b.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return a.MessageCount() >= 1; }));
  EXPECT_EQ(2u, a.Links());
  std::lock_guard<std::mutex> lock(a.mutex);
  for (const auto& m : a.messages) EXPECT_NE(77u, m->MsgId);
}

TEST_F(LinkedPairTest, ReconnectAndRestart) {
  // Both links up: Connect changes nothing.
  ASSERT_TRUE(a.OnBrain([&] { return a.xchange->Connect(); }).IsOk());
  EXPECT_EQ(2u, a.Links());
  // A new exchange after StopCleanup listens again and the peer's dialling finds it.
  ASSERT_TRUE(Up(a).IsOk());
  ASSERT_TRUE(WaitFor([&] {
    a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
    b.OnBrain([&] { return b.xchange->Connect(); }).Silent();
    return a.Links() == 2 && b.Links() == 2;
  })) << "the links did not come back";
}

// A copy whose text the peer would refuse is not sent: the links stay and smaller messages flow.
TEST_F(LinkedPairTest, CopyAboveTheTextCapIsNotSent) {
  std::vector<Storage::NotifyStruct> items(1);
  items[0].typeId = L"TestConfig";
  items[0].key = std::wstring(5000, L'k');
  a.OnBrain([&] {
    a.xchange->SendStorage(items, 1, Random::UUIDdata(), true);
    a.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.MessageCount() >= 1; }));
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_EQ(L"go_standby", b.messages[0]->Name);
  }
  EXPECT_EQ(2u, b.Links());
  size_t logged = 0;
  for (const auto& r : redundancy_test::ProcessLog()->Records()) logged += r.find(L"exceed the peer links' cap") != std::wstring::npos;
  EXPECT_EQ(1u, logged);
}

// A CA and one certificate naming both servers' addresses, made by the openssl tool.
struct PairCertificates {
  PairCertificates() {
    std::ofstream(tmp.Path("make.sh")) << R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.4,IP:127.0.0.2,IP:127.0.0.3\n' > san.ext
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Pair CA" 2>/dev/null
key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=pair" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null
)";
    made = std::system(("/bin/sh " + tmp.Path("make.sh") + " " + tmp.Root()).c_str()) == 0;
  }
  testing_fs::TempFolder tmp;
  bool made = false;
};

// The default: TLS on both links, each end verifying the other against the pair's CA.
TEST(RedundancyTlsTest, LinksComeUpOverTls) {
  PairCertificates certs;
  ASSERT_TRUE(certs.made) << "openssl could not make certificates";
  Network::TlsSettings settings;
  settings.CertFolder = certs.tmp.Root();
  settings.CaFile = certs.tmp.Path("ca.pem");
  Network::SetTlsSettings(settings);
  const uint32_t port = net_testing::FreePort();
  // One network thread for both ends, as a server has for its links: two threads handshaking
  // over the process's one TLS context at once is the network layer's concern, not this test's.
  std::shared_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"Redundancy-Links", true, 1, false));
  LinkNode a{RedundancyRole::A, port, true, 256ull << 20, net};
  LinkNode b{RedundancyRole::B, port, true, 256ull << 20, net};
  ASSERT_TRUE(Up(a).IsOk());
  ASSERT_TRUE(Up(b).IsOk());
  ASSERT_TRUE(WaitFor([&] {
    a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
    b.OnBrain([&] { return b.xchange->Connect(); }).Silent();
    return a.Links() == 2 && b.Links() == 2;
  })) << "the TLS links did not come up";
  a.OnBrain([&] {
    a.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitFor([&] { return b.MessageCount() == 1; }));
}

}  // namespace
