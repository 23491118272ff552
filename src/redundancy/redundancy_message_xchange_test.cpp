#include "redundancy/redundancy_message_xchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/testing/wait_until.h"
#include "net/net_factory.h"
#include "net/testing/loopback.h"
#include "redundancy/redundancy_msg.h"
#include "redundancy/testing/pair_certificates.h"
#include "redundancy/testing/redundancy_test_support.h"
#include "redundancy/testing/xchange_link_node.h"

namespace {

using Redundancy::RedundancyRole;
using Conn = Redundancy::RedundancyConnectionState;
using redundancy_test::BothLinksUp;
using redundancy_test::LinkNode;
using redundancy_test::LogLines;
using redundancy_test::Up;
using testing_wait::WaitUntil;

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
    ASSERT_TRUE(BothLinksUp(a, b)) << "the links did not come up";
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
    a.xchange->SendOk(1);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  // A probe on one link alone arrives after everything that link brought before it: once one
  // has come over each link, both copies of the three have been read.
  const auto arrived = [&](uint32_t id) {
    std::lock_guard<std::mutex> lock(b.mutex);
    return std::any_of(b.messages.begin(), b.messages.end(), [id](const auto& m) { return m->MsgId == id; });
  };
  for (int link : {0, 1}) {
    uint32_t probeId = 0;
    a.OnBrain([&] {
      Network::JsonMsgOk probe;
      probeId = probe.MsgId;
      return Redundancy::XchangeTestAccess::Link(*a.xchange, link)->Post(probe);
    });
    ASSERT_TRUE(WaitUntil([&] { return arrived(probeId); })) << "no probe over link " << link;
  }
  std::lock_guard<std::mutex> lock(b.mutex);
  ASSERT_EQ(5u, b.messages.size()) << "a second copy was handed over";
  EXPECT_EQ(L"redundancy", b.messages[0]->Name);
  EXPECT_EQ(L"go_standby", b.messages[1]->Name);
  EXPECT_EQ(L"ok", b.messages[2]->Name);
}

TEST_F(LinkedPairTest, OnlyTheLastLostLinkIsReported) {
  // A cuts its outgoing connection: B loses its main link but keeps its reserve link.
  a.OnBrain([&] {
    Redundancy::XchangeTestAccess::Link(*a.xchange, 1)->Disconnect();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitUntil([&] { return b.Links() == 1; }));
  EXPECT_EQ(Conn::WaitConnect, b.xchange->GetMainLinkState());
  EXPECT_EQ(std::vector<bool>{true}, b.LinkEvents());
  a.OnBrain([&] {
    Redundancy::XchangeTestAccess::Link(*a.xchange, 0)->Disconnect();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitUntil([&] { return b.LinkEvents().size() == 2; }));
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
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(0, recv(fd, buffer, sizeof(buffer), 0)) << "the stranger was not closed";
  close(fd);
  // The real peer's link is untouched and still carries messages.
  b.OnBrain([&] {
    b.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 1; }));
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
  ASSERT_TRUE(WaitUntil([&] {
    a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
    b.OnBrain([&] { return b.xchange->Connect(); }).Silent();
    return a.Links() == 2 && b.Links() == 2;
  })) << "the links did not come back";
}

const wchar_t kPlainWarning[] = L"WARNING: the peer links are plain TCP";

// Each start of plain links says that anyone at the peer's address can drive the pair.
TEST_F(LinkedPairTest, PlainLinksAreWarnedOfAtEveryStart) {
  const size_t before = LogLines(kPlainWarning);  // the process log outlives a test
  ASSERT_TRUE(Up(a).IsOk());
  ASSERT_TRUE(Up(a).IsOk());
  EXPECT_EQ(before + 2, LogLines(kPlainWarning));
}

// A copy whose text the peer would refuse is not sent: the links stay and smaller messages flow.
TEST_F(LinkedPairTest, CopyAboveTheTextCapIsNotSent) {
  const auto capLines = [] {
    size_t n = 0;
    for (const auto& r : redundancy_test::ProcessLog()->Records()) n += r.find(L"exceed the peer links' cap") != std::wstring::npos;
    return n;
  };
  const size_t before = capLines();  // the process log outlives a test (--gtest_repeat)
  std::vector<Storage::NotifyStruct> items(1);
  items[0].typeId = L"TestConfig";
  items[0].key = std::wstring(5000, L'k');
  a.OnBrain([&] {
    a.xchange->SendStorage(items, 1, Random::UUIDdata(), true);
    a.xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitUntil([&] { return b.MessageCount() >= 1; }));
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_EQ(L"go_standby", b.messages[0]->Name);
  }
  EXPECT_EQ(2u, b.Links());
  EXPECT_EQ(before + 1, capLines());
}

// A copy above the JSON layer's usual 16 MiB but below the peer cap crosses the links.
TEST(RedundancyXchangeTest, CopyAboveTheClientCapIsReceived) {
  const uint32_t port = net_testing::FreePort();
  LinkNode a{RedundancyRole::A, port};
  LinkNode b{RedundancyRole::B, port};
  ASSERT_TRUE(Up(a).IsOk());
  ASSERT_TRUE(Up(b).IsOk());
  ASSERT_TRUE(BothLinksUp(a, b)) << "the links did not come up";
  std::vector<Storage::NotifyStruct> items(17);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].typeId = L"TestConfig";
    items[i].key = std::wstring(1u << 20, static_cast<wchar_t>(L'a' + i));  // 17 MiB of keys in all, above the usual 16
  }
  a.OnBrain([&] {
    // The peer speaks first with its state, as the controller does when a link comes up.
    a.xchange->SendRedundancy(Redundancy::ServerRunningState::Active, Random::UUIDdata(), 3);
    a.xchange->SendStorage(items, 3, Random::UUIDdata(), true);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  // Tens of MiB written and parsed: generous for sanitizer builds on a small machine.
  ASSERT_TRUE(WaitUntil([&] { return b.MessageCount() >= 2; }, std::chrono::seconds(120))) << "the large copy did not arrive";
  std::lock_guard<std::mutex> lock(b.mutex);
  auto storage = std::dynamic_pointer_cast<Network::RedundancyMsg::JsonMsgStorage>(b.messages[1]);
  ASSERT_TRUE(storage) << "second message: " << std::string(b.messages[1]->Name.begin(), b.messages[1]->Name.end());
  EXPECT_EQ(items.size(), storage->GetStorageData().size());
  EXPECT_EQ(2u, b.Links());
}

// The default: TLS on both links, each node with its own certificate from the pair's CA and
// each end checking that the other's certificate names the address it knows it by.
class RedundancyTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs.Made()) << "openssl could not make the test CA"; }
  // One network thread for both ends, as a server has for its links: two threads handshaking
  // at once inside OpenSSL is the network layer's concern, not this test's.
  std::unique_ptr<LinkNode> Node(RedundancyRole role, const std::vector<std::string>& addresses) {
    const std::string folder = certs.Node(role == RedundancyRole::A ? "a" : "b", addresses);
    EXPECT_FALSE(folder.empty()) << "openssl could not make a node certificate";
    return std::make_unique<LinkNode>(role, port, true, 256ull << 20, net, certs.Settings(folder),
                                      [this] { return now.load(); });
  }

  redundancy_test::PairCertificates certs;
  uint32_t port = net_testing::FreePort();
  std::shared_ptr<Network::INetManager> net{Network::NetFactory::CreateNetManager(L"Redundancy-Links", true, 1, false)};
  std::atomic<uint64_t> now{1000000};  // the nodes' back-off clock
};

TEST_F(RedundancyTlsTest, LinksComeUpOverTls) {
  auto a = Node(RedundancyRole::A, {"127.0.0.1", "127.0.0.3"});
  auto b = Node(RedundancyRole::B, {"127.0.0.4", "127.0.0.2"});
  const size_t warnings = LogLines(kPlainWarning);
  ASSERT_TRUE(Up(*a).IsOk());
  ASSERT_TRUE(Up(*b).IsOk());
  EXPECT_EQ(warnings, LogLines(kPlainWarning)) << "TLS links were warned of";
  ASSERT_TRUE(BothLinksUp(*a, *b)) << "the TLS links did not come up";
  a->OnBrain([&] {
    a->xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  ASSERT_TRUE(WaitUntil([&] { return b->MessageCount() == 1; }));
}

// B's certificate comes from the pair's CA but names another address: A refuses it as server
// of the reserve link and as client on the main link, and no link comes up on either side.
TEST_F(RedundancyTlsTest, PeerCertificateNamingAnotherAddressIsRefused) {
  auto a = Node(RedundancyRole::A, {"127.0.0.1", "127.0.0.3"});
  auto b = Node(RedundancyRole::B, {"127.0.0.9"});
  ASSERT_TRUE(Up(*a).IsOk());
  ASSERT_TRUE(Up(*b).IsOk());
  // Each side's outgoing connection ends after its handshake, again and again; once refused, a
  // side dials again only when its back-off has passed.
  int endedA = 0, endedB = 0;
  const size_t refusedLines = LogLines(L"Redundancy peer refused");
  ASSERT_TRUE(WaitUntil([&] {
    now += 30000;
    for (const auto& side : {std::pair{a.get(), &endedA}, std::pair{b.get(), &endedB}}) {
      LinkNode* node = side.first;
      if (node->Reserve() != Conn::StateDisconnected) continue;
      node->OnBrain([node] { return node->xchange->Connect(); }).Silent();
      if (node->Reserve() == Conn::StateDisconnected) continue;
      ++*side.second;
      if (!WaitUntil([node] { return node->Reserve() == Conn::StateDisconnected; })) return false;
      node->OnBrain([node] { return node->xchange->Connect(); }).Silent();
      EXPECT_EQ(Conn::StateDisconnected, node->Reserve()) << "a refused peer was dialled again at once";
    }
    return endedA > 3 && endedB > 3;
  })) << "attempts ended: A " << endedA << ", B " << endedB;
  // Both sides logged their refusals, each at most once a minute of its clock.
  EXPECT_LE(refusedLines + 2, LogLines(L"Redundancy peer refused"));
  // With TLS 1.3 B's client may count its handshake done before A has checked B's certificate,
  // so B can see its link come and go; A never takes a link and nothing of B's reaches it.
  b->OnBrain([&] {
    b->xchange->SendGoStandby();
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  EXPECT_EQ(0u, a->Links());
  EXPECT_TRUE(a->LinkEvents().empty());
  EXPECT_EQ(0u, a->MessageCount());
  EXPECT_EQ(Conn::WaitConnect, a->xchange->GetMainLinkState());
}

}  // namespace
