// The exchange against a raw socket peer: what goes on the wire, what a peer's bytes make of it.
#include "redundancy/redundancy_message_xchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/testing/wait_until.h"
#include "net/testing/loopback.h"
#include "redundancy/redundancy_msg.h"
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

// The peer closed the socket (or reset it): its reads end before their time-out.
bool ClosedByPeer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// A socket on `ip` (port 0: any), listening when `port` is given and `to` is empty, else
// connected to to:port; -1 on failure. Reads time out after 20 s.
int RawSocket(const char* ip, uint32_t port, const char* to = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(static_cast<uint16_t>(to ? 0 : port));
  inet_pton(AF_INET, ip, &own.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0;
  if (ok && to) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &peer.sin_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
  } else if (ok) {
    ok = listen(fd, 4) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// One frame, up to and with its zero byte; what came before the time-out otherwise.
std::string ReadFrame(int fd) {
  std::string frame;
  char c = 1;
  while (c != '\0' && recv(fd, &c, 1, 0) == 1) frame.push_back(c);
  return frame;
}

// A with both links up to a B played by raw sockets: a client on B's outgoing address holds A's
// main link and a listener on B's server address takes A's reserve link.
class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(Up(a).IsOk());
    main = RawSocket("127.0.0.2", port, "127.0.0.1");
    ASSERT_GE(main, 0);
    ASSERT_TRUE(WaitUntil([&] {
      a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
      return a.Links() == 2;
    })) << "A's links did not come up";
    reserve = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(reserve, 0);
    timeval tv{20, 0};
    setsockopt(reserve, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  void TearDown() override {
    for (int fd : {main, reserve, listener}) {
      if (fd >= 0) close(fd);
    }
  }

  const uint32_t port = net_testing::FreePort();
  int listener = RawSocket("127.0.0.4", port);
  LinkNode a{RedundancyRole::A, port};
  int main = -1, reserve = -1;
};

// Both links carry every message as the same bytes, the msg_id the peer's sequence check
// needs included.
TEST_F(RawPeerTest, BothLinksCarryTheSameBytes) {
  std::vector<Storage::NotifyStruct> items(3);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].typeId = L"TestConfig";
    items[i].key = L"settings/" + std::to_wstring(i);  // deletions: no value needed
  }
  a.OnBrain([&] {
    a.xchange->SendStorage(items, 9, Random::UUIDdata(), true);
    a.xchange->SendRedundancy(Redundancy::ServerRunningState::Active, Random::UUIDdata(), 9);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  const std::string storage = ReadFrame(main), redundancy = ReadFrame(main);
  EXPECT_EQ(storage, ReadFrame(reserve));
  EXPECT_EQ(redundancy, ReadFrame(reserve));
  ASSERT_FALSE(storage.empty());
  JSON::Value value;
  ASSERT_TRUE(JSON::Value::Parse(storage.substr(0, storage.size() - 1), value)) << storage;
  std::unique_ptr<Network::JsonMsg> read(
      Network::JsonMsg::Create(value, &Network::RedundancyMsg::_globalJsonMsgFactory, nullptr));
  auto* copy = dynamic_cast<Network::RedundancyMsg::JsonMsgStorage*>(read.get());
  ASSERT_TRUE(copy) << storage;
  EXPECT_EQ(items.size(), copy->GetStorageData().size());
  EXPECT_NE(std::string::npos, redundancy.find("\"msg\":\"redundancy\"")) << redundancy;
}

bool WriteAll(int fd, const std::string& bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

std::string Frame(uint32_t id, const std::string& attachment = "") {
  const std::string att = attachment.empty() ? "" : "\"att\":" + std::to_string(attachment.size()) + ",";
  return "{" + att + "\"msg\":\"go_standby\",\"msg_id\":" + std::to_string(id) + "}" + std::string(1, '\0') + attachment;
}

// The peer's state, which identifies it on an incoming connection; `guid` empty: no data set;
// `run` 0: names no run.
std::string StateFrame(uint32_t id, const std::string& guid = "", const char* state = "Standby", uint64_t run = 0) {
  const std::string named = run == 0 ? "" : ",\"sender-run\":" + std::to_string(run);
  return "{\"msg\":\"redundancy\",\"msg_id\":" + std::to_string(id) + named + ",\"server-state\":\"" + state +
         "\",\"storage-generation\":1,\"storage-guid\":\"" + guid + "\"}" + std::string(1, '\0');
}

// The second copy of a frame is not parsed again, whichever link brings it first: the first's
// message stands in for it and the sequence check drops it. A frame lost on one link arrives
// once; one with an attachment is never stood in for (its bytes follow it on the stream, so the
// next frame on that link would be lost).
TEST_F(RawPeerTest, SecondCopyIsNotParsedAndEveryMessageArrivesOnce) {
  const auto taken = [&] { return Redundancy::XchangeTestAccess::TwinsTaken(*a.xchange); };
  const auto arrived = [&](size_t n) { return WaitUntil([&] { return a.MessageCount() >= n; }); };
  // The peer identifies itself on the main link first: until then nothing there is a twin.
  ASSERT_TRUE(WriteAll(main, StateFrame(100)));
  ASSERT_TRUE(arrived(1));
  ASSERT_TRUE(WriteAll(main, Frame(101)));
  ASSERT_TRUE(arrived(2));
  ASSERT_TRUE(WriteAll(reserve, Frame(101)));
  ASSERT_TRUE(WaitUntil([&] { return taken() == 1; })) << "the main link's twin was parsed";
  ASSERT_TRUE(WriteAll(reserve, Frame(102)));
  ASSERT_TRUE(arrived(3));
  ASSERT_TRUE(WriteAll(main, Frame(102)));
  ASSERT_TRUE(WaitUntil([&] { return taken() == 2; })) << "the reserve link's twin was parsed";
  ASSERT_TRUE(WriteAll(main, Frame(103)));  // lost on the reserve link
  ASSERT_TRUE(arrived(4));
  ASSERT_TRUE(WriteAll(main, Frame(104, "ab")));
  ASSERT_TRUE(arrived(5));
  ASSERT_TRUE(WriteAll(reserve, Frame(104, "ab") + Frame(105)));  // 105 lost on the main link
  ASSERT_TRUE(arrived(6)) << "the frame after the attachment's twin was lost";
  a.OnBrain([] { return ErrInfo(__func__, __FILE__, __LINE__); });  // a late twin's turn has passed
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    for (const auto& m : a.messages) ids.push_back(m->MsgId);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(taken(), 2u);
}

// A link that held its bytes back releases them after newer messages came on the other link:
// none reaches the controller again, however many came meanwhile.
TEST_F(RawPeerTest, MessagesHeldBackOnOneLinkAreNotTakenAgain) {
  ASSERT_TRUE(WriteAll(main, StateFrame(100)));
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 1; }));
  std::string held;
  for (uint32_t id = 101; id <= 130; ++id) {
    ASSERT_TRUE(WriteAll(reserve, Frame(id)));
    held += Frame(id);
  }
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 31; }));
  ASSERT_TRUE(WriteAll(main, held + Frame(131)));
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 32; }));
  a.OnBrain([] { return ErrInfo(__func__, __FILE__, __LINE__); });  // whatever was posted has run
  std::vector<uint32_t> ids, expected;
  for (uint32_t id = 100; id <= 131; ++id) expected.push_back(id);
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    for (const auto& m : a.messages) ids.push_back(m->MsgId);
  }
  EXPECT_EQ(expected, ids);
}

// The peer started again, a run of its own, and counts from 1 on its new connection: that is
// taken, and the link still speaking for the previous run is closed.
TEST_F(RawPeerTest, RestartedPeerIsHeardFromItsFirstMessage) {
  ASSERT_TRUE(WriteAll(main, StateFrame(500, "", "Standby", 7)));
  ASSERT_TRUE(WriteAll(reserve, StateFrame(500, "", "Standby", 7)));
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 1; }));
  const int fresh = RawSocket("127.0.0.2", port, "127.0.0.1");
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(ClosedByPeer(main)) << "the replaced main link stayed open";
  ASSERT_TRUE(WriteAll(fresh, StateFrame(1, "", "Standby", 8) + StateFrame(2, "", "Standby", 8)));
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 3; })) << "the restarted peer was not heard";
  EXPECT_TRUE(ClosedByPeer(reserve)) << "the previous run's link stayed open";
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    EXPECT_EQ(1u, a.messages[1]->MsgId);
    EXPECT_EQ(2u, a.messages[2]->MsgId);
  }
  close(fresh);
}

// Until the peer has identified itself an incoming connection may send 64 KiB, in one text or
// in many; then it is closed, and nothing it sent reaches the controller.
TEST_F(RawPeerTest, IncomingConnectionIsClosedAtTheCapBeforeThePeerIdentifiesItself) {
  for (const bool oneText : {true, false}) {
    SCOPED_TRACE(oneText ? "one long text" : "many short texts");
    const int fd = RawSocket("127.0.0.2", port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    std::string bytes;
    if (oneText) {
      bytes = "{\"msg\":\"redundancy\",\"msg_id\":1,\"pad\":\"" + std::string(4u << 20, 'x');
    } else {
      for (uint32_t id = 1; bytes.size() < (4u << 20); ++id) bytes += Frame(id);
    }
    // Refused part-way: the send may fail, the read must end.
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByPeer(fd)) << "the connection was not closed at the cap";
    close(fd);
  }
  EXPECT_EQ(0u, a.MessageCount());
}

// A message of another pair's data set is no message of the peer: dropped and logged, whether
// it would identify a connection or comes on a link already speaking.
TEST_F(RawPeerTest, MessageOfAnotherPairIsDropped) {
  Random::UUIDdata own, other;
  const std::wstring ownText = Random::UUIDdata::MakeNewUuid(&own);
  const std::wstring otherText = Random::UUIDdata::MakeNewUuid(&other);
  a.OnBrain([&] {
    a.xchange->SendRedundancy(Redundancy::ServerRunningState::Active, own, 5);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  const size_t before = LogLines(L"of another pair's data set");
  const std::string ownGuid(ownText.begin(), ownText.end()), otherGuid(otherText.begin(), otherText.end());
  ASSERT_TRUE(WriteAll(main, StateFrame(10, otherGuid, "Active")));
  ASSERT_TRUE(WriteAll(reserve, StateFrame(11, otherGuid, "Active")));
  ASSERT_TRUE(WaitUntil([&] { return LogLines(L"of another pair's data set") > before; })) << "nothing was logged";
  ASSERT_TRUE(WriteAll(main, StateFrame(12, ownGuid)));
  ASSERT_TRUE(WriteAll(reserve, StateFrame(13)));  // no data set yet
  ASSERT_TRUE(WaitUntil([&] { return a.MessageCount() >= 2; }));
  a.OnBrain([] { return ErrInfo(__func__, __FILE__, __LINE__); });
  std::lock_guard<std::mutex> lock(a.mutex);
  ASSERT_EQ(2u, a.messages.size());
  EXPECT_EQ(12u, a.messages[0]->MsgId);
  EXPECT_EQ(13u, a.messages[1]->MsgId);
}

// A peer that refuses the link, speaking only for another pair's data set before it closes, is
// dialled again after 0.5 s, then 1, 2, 4 ... up to 30 s of the driven clock; a connection on
// which the peer speaks ends that. One that closes before any word (whatever accepts and closes
// on the way) is no refusal: it is dialled again at once. Refusals are logged once a minute,
// with the peer's address.
TEST(RedundancyXchangeTest, RefusingPeerIsDialledLessAndLessOften) {
  const uint32_t port = net_testing::FreePort();
  const int listener = RawSocket("127.0.0.4", port);
  ASSERT_GE(listener, 0);
  std::atomic<uint64_t> now{1000000};
  LinkNode a{RedundancyRole::A, port, false, 256ull << 20, nullptr, nullptr, [&] { return now.load(); }};
  Random::UUIDdata own, other;
  const std::wstring ownText = Random::UUIDdata::MakeNewUuid(&own);
  const std::wstring otherText = Random::UUIDdata::MakeNewUuid(&other);
  const std::string ownState = StateFrame(1, std::string(ownText.begin(), ownText.end()));
  const std::string foreign = StateFrame(2, std::string(otherText.begin(), otherText.end()), "Active");
  // The data set this server holds, as the controller stores it.
  a.OnBrain([&] {
    auto state = std::make_shared<Redundancy::ServerOperationStateValue>();
    state->ConfigGUID = own;
    a.brain->GetStorage()->SetAnyTypeValue(Redundancy::GetServerOperationStateStorageKey(), state, nullptr);
    return ErrInfo(__func__, __FILE__, __LINE__);
  });
  const size_t before = LogLines(L"Redundancy peer refused: 127.0.0.4");
  ASSERT_TRUE(Up(a).IsOk());
  const auto dialled = [&] {
    a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
    return a.Reserve() != Conn::StateDisconnected;
  };
  // Takes A's connection; it ends after `say` was taken in (nothing: closed before any word).
  const auto answer = [&](const std::string& say) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WaitUntil([&] { return a.Reserve() == Conn::StateConnected; });
    if (ok && !say.empty()) {
      const size_t heard = a.MessageCount();
      ok = WriteAll(fd, say) && WaitUntil([&] {
             return a.MessageCount() > heard || Redundancy::XchangeTestAccess::Foreign(*a.xchange, *a.brain, 1);
           });
    }
    close(fd);
    return ok && WaitUntil([&] { return a.Reserve() == Conn::StateDisconnected; });
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(answer("")) << i;
    ASSERT_TRUE(dialled()) << "a connection closed before any word was not dialled again at once: " << i;
  }
  ASSERT_TRUE(answer(foreign));
  for (const uint64_t gap : {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    now += gap - 1;
    EXPECT_FALSE(dialled()) << "dialled again within " << gap << " ms";
    now += 1;
    ASSERT_TRUE(dialled()) << "not dialled again after " << gap << " ms";
    ASSERT_TRUE(answer(foreign));
  }
  now += 30000;
  ASSERT_TRUE(dialled());
  ASSERT_TRUE(answer(ownState));
  ASSERT_TRUE(dialled()) << "a peer that spoke is dialled again at once";
  ASSERT_TRUE(answer(foreign));
  now += 499;
  EXPECT_FALSE(dialled());
  now += 1;
  EXPECT_TRUE(dialled()) << "the back-off did not start again from 0.5 s";
  // Refusals at 0, 0.5, 1.5 ... 91.5 s and 121.5 s: lines at 0, 61.5 and 121.5 s.
  EXPECT_EQ(before + 3, LogLines(L"Redundancy peer refused: 127.0.0.4"));
  close(listener);
}

}  // namespace
